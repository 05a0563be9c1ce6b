/*
 * Turns template text into a tree of nodes, and the tree into output. parse scans once for "{{"
 * and "}}", adding nodes to the list of the innermost open block; a stack holds the open blocks,
 * an else switches the top one to its second list and an end pops it. execute walks the tree
 * twice: the first pass checks every named field against the data, and only then does the second
 * build the output.
 */
#include "cluster/template.h"

#include <fmt/format.h>

#include <algorithm>

namespace brask::cluster {

namespace {

using Node = Template::Node;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

int countLines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

// The words are views into s and last only as long as its text. " if .Flag " gives "if" and
// ".Flag"; blank input gives no words, which parse reports as an empty action.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    s = trimLeft(s);
    if (s.empty()) return out;
    std::size_t n = 0;
    while (n < s.size() && !isSpace(s[n])) ++n;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
}

// ".Name" → "Name"; "" when the word is not a field reference.
std::string_view fieldName(std::string_view word) {
  if (word.size() < 2 || word[0] != '.') return {};
  auto isStart = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!isStart(word[1])) return {};
  for (char c : word.substr(2))
    if (!isStart(c) && !(c >= '0' && c <= '9')) return {};
  return word.substr(1);
}

const TemplateField* lookup(TemplateData data, std::string_view name) {
  for (const auto& f : data)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace

Result<Template> Template::parse(std::string name, std::string_view text) {
  Template t;
  t.name_ = std::move(name);
  auto error = [&t](int line, std::string_view msg) {
    return fail(fmt::format("template: {}:{}: {}", t.name_, line, msg));
  };

  // The open blocks, innermost last, and whether each is past its else.
  struct Open {
    // This pointer into a node list stays valid because that list gets no more nodes until the
    // block is closed: while it is open, target() leads to the lists inside it.
    Node* node;
    bool inElse;
  };
  std::vector<Open> open;
  auto target = [&]() -> std::vector<Node>& {
    if (open.empty()) return t.nodes_;
    return open.back().inElse ? open.back().node->otherwise : open.back().node->then;
  };
  auto addText = [&](std::string_view s) {
    if (!s.empty()) target().push_back(Node{Node::Kind::text, std::string(s)});
  };

  std::size_t pos = 0;
  int line = 1;
  bool trimNext = false;  // the previous action ended with a trim marker
  for (;;) {
    const std::size_t start = text.find("{{", pos);
    std::string_view chunk = text.substr(pos, start == std::string_view::npos ? std::string_view::npos : start - pos);
    const int actionLine = line + countLines(chunk);
    if (trimNext) chunk = trimLeft(chunk);
    if (start == std::string_view::npos) {
      addText(chunk);
      break;
    }
    const std::size_t end = text.find("}}", start + 2);
    if (end == std::string_view::npos) return error(actionLine, "unclosed action");
    std::string_view inner = text.substr(start + 2, end - start - 2);
    // An action may span lines, so its own breaks count towards the line of what follows.
    line = actionLine + countLines(inner);
    pos = end + 2;

    // Trim markers: "{{- " and " -}}", the white space being part of the marker.
    const bool trimBefore = inner.size() >= 2 && inner[0] == '-' && isSpace(inner[1]);
    if (trimBefore) inner.remove_prefix(1);
    // "{{- -}}" trims on both sides and then fails as an empty action. In "{{.Name-}}" no white
    // space precedes the hyphen, so it stays in the word and makes a bad action.
    trimNext = inner.size() >= 2 && inner.back() == '-' && isSpace(inner[inner.size() - 2]);
    if (trimNext) inner.remove_suffix(1);
    // The text goes in before the action takes effect, so text ahead of an else or end still lands
    // in the branch that it closes.
    addText(trimBefore ? trimRight(chunk) : chunk);

    const auto w = words(inner);
    const std::string shown = fmt::format("{{{{{}}}}}", trimRight(trimLeft(inner)));
    if (w.empty()) return error(actionLine, "empty action");
    if (w.size() == 1 && w[0] == "end") {
      if (open.empty()) return error(actionLine, "unexpected {{end}}");
      open.pop_back();
    } else if (w.size() == 1 && w[0] == "else") {
      if (open.empty()) return error(actionLine, "unexpected {{else}}");
      if (open.back().inElse) return error(actionLine, "{{else}} after {{else}}");
      open.back().inElse = true;
    } else if (w[0] == "if") {
      // An empty field stands for a wrong number of words as well as a malformed name, so one test
      // refuses "{{if}}", "{{if .A .B}}" and "{{if Flag}}".
      const std::string_view field = w.size() == 2 ? fieldName(w[1]) : std::string_view{};
      if (field.empty())
        return error(actionLine, fmt::format("bad action {}: if takes one field, as in {{{{if .Flag}}}}", shown));
      auto& nodes = target();
      nodes.push_back(Node{Node::Kind::ifBlock, std::string(field), actionLine});
      open.push_back({&nodes.back(), false});
    } else {
      const std::string_view field = w.size() == 1 ? fieldName(w[0]) : std::string_view{};
      if (field.empty())
        return error(actionLine, fmt::format("bad action {}: expected a field such as {{{{.Name}}}}", shown));
      target().push_back(Node{Node::Kind::field, std::string(field), actionLine});
    }
  }
  if (!open.empty())
    return error(open.back().node->line,
                 fmt::format("unclosed {{{{if .{}}}}}: missing {{{{end}}}}", open.back().node->text));
  return t;
}

Result<std::string> Template::execute(TemplateData data) const {
  auto error = [this](int line, std::string_view msg) {
    return fail(fmt::format("template: {}:{}: {}", name_, line, msg));
  };

  // Every field named anywhere must exist, whichever branches this data
  // takes, and every block must test a boolean.
  struct Checker {
    TemplateData data;
    decltype(error)& report;
    Result<void> operator()(const std::vector<Node>& nodes) const {
      for (const auto& n : nodes) {
        if (n.kind == Node::Kind::text) continue;
        const TemplateField* f = lookup(data, n.text);
        if (f == nullptr) return report(n.line, fmt::format("no field .{} in the data", n.text));
        if (n.kind == Node::Kind::ifBlock) {
          if (!std::holds_alternative<bool>(f->value))
            return report(n.line, fmt::format("{{{{if .{0}}}}} needs a boolean field, .{0} is text", n.text));
          BRASK_TRY((*this)(n.then));
          BRASK_TRY((*this)(n.otherwise));
        }
      }
      return {};
    }
  };
  // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
  BRASK_TRY((Checker{data, error}(nodes_)));

  std::string out;
  // A lambda can't name itself, so render receives itself as an argument to descend into nested
  // blocks.
  auto render = [&](auto& self, const std::vector<Node>& nodes) -> void {
    for (const auto& n : nodes) {
      if (n.kind == Node::Kind::text) {
        out += n.text;
        continue;
      }
      // The check pass has already proved that the field exists and that an if block's field is a
      // boolean, so the pointer isn't null and std::get can't throw.
      const auto& value = lookup(data, n.text)->value;
      if (n.kind == Node::Kind::ifBlock) {
        self(self, std::get<bool>(value) ? n.then : n.otherwise);
      } else if (const auto* s = std::get_if<std::string_view>(&value)) {
        out += *s;
      } else {
        out += std::get<bool>(value) ? "true" : "false";
      }
    }
  };
  render(render, nodes_);
  return out;
}

}  // namespace brask::cluster
