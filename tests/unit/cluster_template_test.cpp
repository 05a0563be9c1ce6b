// The scaffold's template engine: fields, nested if/else blocks, trim
// markers, and the parse and execution errors that keep it strict.
#include <gtest/gtest.h>

#include "cluster/template.h"

namespace brask::cluster {
namespace {

// One text field and two booleans: text may be printed but not tested by if, while a boolean may
// be both, as the true/false case below shows.
const TemplateField kData[] = {
    {"Name", std::string_view("my-app")},
    {"On", true},
    {"Off", false},
};

// Parse and execution errors leave through the same Result, so a caller sees one message whichever
// stage failed. Parsing takes no data; kData comes in only at execute.
Result<std::string> render(std::string_view text) {
  auto t = Template::parse("t.tmpl", text);
  if (!t) return std::unexpected(t.error());
  return t->execute(kData);
}

TEST(ClusterTemplate, Renders) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"no actions { } }} here\n", "no actions { } }} here\n"},
      {"hello {{.Name}}, {{ .Name }}!", "hello my-app, my-app!"},
      {"<h1>{{.Name}}</h1><p>{message}</p>", "<h1>my-app</h1><p>{message}</p>"},
      {"{{.On}}/{{.Off}}", "true/false"},
      {"{{if .On}}a{{else}}b{{end}}", "a"},
      {"{{if .Off}}a{{else}}b{{end}}", "b"},
      {"[{{if .Off}}a{{end}}]", "[]"},
      {"{{if  .On}}x{{if .Off}}y{{else}}z{{if .On}}!{{end}}{{end}}w{{end}}", "xz!w"},
      {"{{if .Off}}x{{if .On}}y{{end}}{{else}}z{{end}}", "z"},
      // Trim markers eat every space, tab and line break on their side.
      {"a \t\n {{- .Name -}} \r\n b", "amy-appb"},
      {"a {{- .Name}} b", "amy-app b"},
      {"a {{.Name -}} \n b", "a my-appb"},
      {"a\n\n{{- if .On -}}\n\n  b  \n{{- end}}\nc", "ab\nc"},
      // The shape the scaffold's lists use: an optional first entry.
      {"deps = [\n{{- if .On}}\n    \"x\",\n{{- end}}\n    \"y\",\n]", "deps = [\n    \"x\",\n    \"y\",\n]"},
      {"deps = [\n{{- if .Off}}\n    \"x\",\n{{- end}}\n    \"y\",\n]", "deps = [\n    \"y\",\n]"},
  };
  // In the nested case .On is true, giving x; .Off is false, so its else branch gives z and then
  // !; w follows the inner end, hence xz!w. In the deps cases the marker before if eats the line
  // break after the bracket and the one before end eats the break after "x",. Neither outcome
  // leaves a blank line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = render(c.text);
    // Fatal, because the next line dereferences r. It also ends the loop, so later cases do not
    // run after a parse or execution error.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ClusterTemplate, ParseErrorsNameTemplateAndLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\n{{.Name", "template: t.tmpl:2: unclosed action"},
      {"a\n{{.Name}\n}", "template: t.tmpl:2: unclosed action"},
      {"{{ }}", "template: t.tmpl:1: empty action"},
      {"x\n\n{{end}}", "template: t.tmpl:3: unexpected {{end}}"},
      {"{{if .On}}{{end}}{{else}}", "template: t.tmpl:1: unexpected {{else}}"},
      {"{{if .On}}a\n{{else}}b\n{{else}}c{{end}}", "template: t.tmpl:3: {{else}} after {{else}}"},
      {"{{if .On}}\n{{if .Off}}\n{{end}}\n", "template: t.tmpl:1: unclosed {{if .On}}: missing {{end}}"},
      {"{{if .On}}\n{{if .Off}}\n", "template: t.tmpl:2: unclosed {{if .Off}}: missing {{end}}"},
      // A hyphen is a trim marker only with white space beside it.
      {"{{-.Name}}", "template: t.tmpl:1: bad action {{-.Name}}: expected a field such as {{.Name}}"},
      {"{{.Name-}}", "template: t.tmpl:1: bad action {{.Name-}}: expected a field such as {{.Name}}"},
      {"{{.}}", "template: t.tmpl:1: bad action {{.}}: expected a field such as {{.Name}}"},
      {"{{.Name | printf}}", "template: t.tmpl:1: bad action {{.Name | printf}}: expected a field such as {{.Name}}"},
      {"{{/* note */}}", "template: t.tmpl:1: bad action {{/* note */}}: expected a field such as {{.Name}}"},
      {"{{if}}{{end}}", "template: t.tmpl:1: bad action {{if}}: if takes one field, as in {{if .Flag}}"},
      {"{{if .On .Off}}{{end}}",
       "template: t.tmpl:1: bad action {{if .On .Off}}: if takes one field, as in {{if .Flag}}"},
      {"{{else if .On}}", "template: t.tmpl:1: bad action {{else if .On}}: expected a field such as {{.Name}}"},
      // Lines inside a multi-line action count too.
      {"{{.Name\n}}\n{{end}}", "template: t.tmpl:3: unexpected {{end}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Template::parse("t.tmpl", c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ClusterTemplate, ExecutionIsStrict) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a {{.Nmae}}", "template: t.tmpl:1: no field .Nmae in the data"},
      // A field in a branch the data does not take is still an error.
      {"{{if .Off}}\n{{.Bogus}}{{end}}", "template: t.tmpl:2: no field .Bogus in the data"},
      {"{{if .On}}{{else}}\n\n{{if .Nope}}{{end}}{{end}}", "template: t.tmpl:3: no field .Nope in the data"},
      {"{{if .Name}}x{{end}}", "template: t.tmpl:1: {{if .Name}} needs a boolean field, .Name is text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = render(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

}  // namespace
}  // namespace brask::cluster
