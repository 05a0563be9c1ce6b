// A small, strict text-template engine for the web-app scaffold.
//
// It speaks the subset of the double-brace template syntax the scaffold's
// templates use, and nothing more:
//
//   {{.Field}}                       the field's text (a boolean prints as true or false)
//   {{if .Flag}}…{{else}}…{{end}}    a block on a boolean field; else is optional; blocks nest
//   {{- …}}  {{… -}}                 trim markers: the white space (spaces, tabs, line
//                                    breaks) before or after the action is removed
//
// A trim marker is a hyphen with white space between it and the rest of the
// action ("{{- .Name -}}"); "{{-.Name}}" is an error, not a trim. Anything
// else inside the braces (other words, pipelines, functions, the dot alone,
// comments) is a parse error. Errors name the template and the line of the
// action: "template: backend/main.go.tmpl:12: unexpected {{end}}".
//
// Execution is strict too: every field the template names, in either branch
// of every block, must exist in the data, and `if` takes only a boolean, so a
// misspelt field never renders as empty text.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace brask::cluster {

// One named value a template can print or test.
struct TemplateField {
  std::string_view name;
  std::variant<std::string_view, bool> value;
};
using TemplateData = std::span<const TemplateField>;

class Template {
 public:
  // Parses `text`. `name` only labels errors. Errors:
  //   template: NAME:LINE: unclosed action        ("{{" without "}}")
  //   template: NAME:LINE: empty action
  //   template: NAME:LINE: unexpected {{end}}     (also {{else}}, outside a block)
  //   template: NAME:LINE: {{else}} after {{else}}
  //   template: NAME:LINE: unclosed {{if .X}}: missing {{end}}   (the line of the if)
  //   template: NAME:LINE: bad action {{…}}: …    (anything but a field, if, else, end)
  static Result<Template> parse(std::string name, std::string_view text);

  // Renders the template over `data`. Errors:
  //   template: NAME:LINE: no field .X in the data
  //   template: NAME:LINE: {{if .X}} needs a boolean field, .X is text
  Result<std::string> execute(TemplateData data) const;

  const std::string& name() const { return name_; }

  // One piece of a parsed template. Public so the parser can build the tree.
  struct Node {
    enum class Kind { text, field, ifBlock } kind = Kind::text;
    std::string text;  // the text, or the field's name (without the dot)
    int line = 0;      // line of the action in the source
    std::vector<Node> then, otherwise;
  };

 private:
  std::string name_;
  std::vector<Node> nodes_;
};

}  // namespace brask::cluster
