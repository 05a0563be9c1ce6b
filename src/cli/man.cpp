// Man pages made from the command tree: one per runnable command and one
// for the root, written by hand in groff with the man macros.
//
// Every text of the tree goes through escape(), which leaves nothing that
// groff could read as a request, an escape, a hyphen or a typographic quote,
// and spells non-ASCII characters as \[uXXXX] so that the page reads the
// same whatever input encoding the formatter assumes.
#include <fmt/format.h>

#include <algorithm>

#include "cli/command.h"
#include "core/text.h"

namespace brask::cli {

namespace {

std::string escape(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto [r, width] = text::decodeRune(s);
    s.remove_prefix(width);
    switch (r) {
      case '\\': out += "\\e"; break;
      case '-': out += "\\-"; break;
      case '\'': out += "\\(aq"; break;
      case '`': out += "\\(ga"; break;
      case '^': out += "\\(ha"; break;
      case '~': out += "\\(ti"; break;
      case '"': out += "\\(dq"; break;
      default:
        if (r < 0x20 || r == 0x7f)
          out += ' ';
        else if (r < 0x80)
          out += static_cast<char>(r);
        else
          out += fmt::format("\\[u{:04X}]", static_cast<std::uint32_t>(r));
    }
  }
  return out;
}

// One input line of text; a leading "." would make it a request.
std::string textLine(std::string_view line) {
  std::string e = escape(line);
  if (!e.empty() && e[0] == '.') e.insert(0, "\\&");
  return e + "\n";
}

std::string bold(std::string_view s) { return "\\fB" + escape(s) + "\\fR"; }

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines = text::split(s, "\n");
  for (auto& l : lines) {
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.pop_back();
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  return lines;
}

std::string expandTabs(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (c == '\t')
      out.append(8 - out.size() % 8, ' ');
    else
      out += c;
  }
  return out;
}

bool indented(const std::string& line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Lines shown as they are (commands, numbered steps), indented under the
// text, their common indentation removed.
std::string literalBlock(std::vector<std::string> lines) {
  std::size_t common = std::string::npos;
  for (auto& l : lines) {
    l = expandTabs(l);
    if (!l.empty()) common = std::min(common, l.find_first_not_of(' '));
  }
  std::string out = ".RS 4\n.nf\n";
  for (const auto& l : lines) {
    std::string_view rest = l.size() > common ? std::string_view(l).substr(common) : std::string_view();
    // An empty input line would be a blank-line request; \& keeps it text.
    out += rest.empty() ? "\\&\n" : textLine(rest);
  }
  return out + ".fi\n.RE\n";
}

// Help text as paragraphs: lines at the margin are filled, runs of indented
// lines are kept as they are, blank lines separate paragraphs.
std::string paragraphs(const std::vector<std::string>& lines) {
  std::string out;
  bool startParagraph = true;
  for (std::size_t i = 0; i < lines.size();) {
    if (lines[i].empty()) {
      startParagraph = true;
      ++i;
      continue;
    }
    if (startParagraph) out += ".PP\n";
    startParagraph = false;
    std::size_t j = i;
    if (indented(lines[i])) {
      while (j < lines.size() && indented(lines[j])) ++j;
      out += literalBlock(
          {lines.begin() + static_cast<std::ptrdiff_t>(i), lines.begin() + static_cast<std::ptrdiff_t>(j)});
    } else {
      for (; j < lines.size() && !lines[j].empty() && !indented(lines[j]); ++j) out += textLine(lines[j]);
    }
    i = j;
  }
  return out;
}

// The long help split at its closing "Examples:" block (also "Example:" and
// "Example (what it shows):"), which runs to the end of the text.
struct HelpParts {
  std::vector<std::string> description;
  std::string examplesIntro;  // the heading's words in parentheses, if any
  std::vector<std::string> examples;
};

// True for "Examples:", "Example:" and "Example (what it shows):"; the
// words in parentheses, if any, go to `intro`.
bool examplesHeading(std::string_view line, std::string& intro) {
  for (std::string_view word : {"Examples", "Example"}) {
    if (!text::startsWith(line, word) || !text::endsWith(line, ":")) continue;
    std::string rest = text::trimSpace(line.substr(word.size(), line.size() - word.size() - 1));
    if (rest.empty()) {
      intro.clear();
      return true;
    }
    if (rest.size() > 2 && rest.front() == '(' && rest.back() == ')') {
      intro = rest.substr(1, rest.size() - 2);
      return true;
    }
  }
  return false;
}

HelpParts splitHelp(const Command& cmd) {
  HelpParts parts;
  parts.description = splitLines(cmd.longDesc.empty() ? cmd.shortDesc : cmd.longDesc);
  auto& lines = parts.description;
  for (std::size_t i = lines.size(); i-- > 0;) {
    std::string intro;
    if (!examplesHeading(lines[i], intro)) continue;
    if (!intro.empty()) {
      if (intro[0] >= 'a' && intro[0] <= 'z') intro[0] = static_cast<char>(intro[0] - 'a' + 'A');
      parts.examplesIntro = intro + ":";
    }
    parts.examples.assign(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end());
    lines.resize(i);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    break;
  }
  return parts;
}

std::string optionsList(const std::vector<const Flag*>& flags) {
  std::string out;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    FlagHelp h = describeFlag(*f);
    out += ".TP\n";
    std::string tag;
    if (f->shorthand) tag = bold(std::string("-") + f->shorthand) + ", ";
    tag += bold("--" + f->name);
    if (!h.varname.empty()) tag += " \\fI" + escape(h.varname) + "\\fR";
    out += tag + "\n";
    std::string usage = h.usage;
    if (!h.defaultNote.empty()) usage += " " + h.defaultNote;
    for (const auto& l : splitLines(usage))
      if (!l.empty()) out += textLine(text::trimSpace(l));
  }
  return out;
}

bool hasVisibleChildren(const Command& cmd) { return !cmd.listedChildren().empty(); }

std::string synopsis(Command& cmd) {
  std::string out = ".SH SYNOPSIS\n";
  std::vector<std::string> lines;
  std::string prefix = cmd.parent() ? cmd.parent()->commandPath() + " " : "";
  std::string args = cmd.use.substr(cmd.name().size());
  if (cmd.runnable()) {
    lines.push_back(bold(prefix + cmd.name()) + escape(args) + " [flags]");
    for (const auto& a : cmd.aliases) lines.push_back(bold(prefix + a) + escape(args) + " [flags]");
  }
  if (hasVisibleChildren(cmd)) lines.push_back(bold(cmd.commandPath()) + " [command]");
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? ".br\n" : "") + lines[i] + "\n";
  return out;
}

// The page's name without its section: the command path, words joined by "-".
std::string pageStem(const Command& cmd) {
  std::string name = cmd.commandPath();
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string pageRef(const Command& cmd, bool last) {
  return ".BR " + escape(pageStem(cmd)) + " (1)" + (last ? "" : ",") + "\n";
}

std::string seeAlso(const std::vector<const Command*>& refs) {
  if (refs.empty()) return "";
  std::string out = ".SH SEE ALSO\n";
  for (std::size_t i = 0; i < refs.size(); ++i) out += pageRef(*refs[i], i + 1 == refs.size());
  return out;
}

bool hasPage(const Command& c) { return !c.hidden && c.runnable(); }

void collect(Command& cmd, std::vector<Command*>& out) {
  for (auto& child : cmd.children()) {
    if (child->hidden) continue;
    if (child->runnable()) out.push_back(child.get());
    collect(*child, out);
  }
}

std::string header(Command& cmd, std::string_view date, std::string_view source) {
  const std::string title = text::toUpper(pageStem(cmd));
  return fmt::format(
      ".\\\" Generated from the command tree of {0}; edit the commands' help, not this page.\n"
      ".TH \"{1}\" \"1\" \"{2}\" \"{3}\" \"User Commands\"\n"
      ".nh\n"
      ".ad l\n",
      escape(cmd.root().name()), escape(title), escape(date), escape(source));
}

constexpr std::string_view kUsualExitStatus =
    "0 when the command succeeds; 1 when it fails, after the reason on standard error.";

std::string exitStatus(const Command& cmd) {
  const std::string_view text = cmd.exitStatus.empty() ? kUsualExitStatus : std::string_view(cmd.exitStatus);
  return ".SH \"EXIT STATUS\"\n" + paragraphs(splitLines(text));
}

// The variables of the command and of every command above it, by name.
std::string environment(const Command& cmd) {
  std::vector<std::pair<std::string, std::string>> vars;
  for (const Command* c = &cmd; c != nullptr; c = c->parent())
    vars.insert(vars.end(), c->environment.begin(), c->environment.end());
  if (vars.empty()) return "";
  std::stable_sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = ".SH ENVIRONMENT\n";
  for (const auto& [name, what] : vars) out += ".TP\n" + bold(name) + "\n" + textLine(what);
  return out;
}

std::string rootBody(Command& root) {
  std::vector<Command*> cmds = manPageCommands(root);
  cmds.erase(cmds.begin());
  std::sort(cmds.begin(), cmds.end(), [](auto* a, auto* b) { return a->commandPath() < b->commandPath(); });
  std::string out = ".SH DESCRIPTION\n" + paragraphs(splitHelp(root).description);
  if (!cmds.empty()) {
    out += ".PP\n" + textLine("Each command has a manual page of its own, named after its path:") +
           bold(pageStem(*cmds.front())) + "(1) describes " + bold(cmds.front()->commandPath()) + ".\n" +
           textLine(fmt::format("The same help is shown by {} help followed by the command's path.", root.name()));
    out += ".SH COMMANDS\n";
    for (Command* c : cmds) out += ".TP\n" + bold(c->commandPath()) + "\n" + textLine(c->shortDesc);
  }
  out += ".SH OPTIONS\n" + optionsList(root.localFlags());
  out += exitStatus(root) + environment(root);
  return out + seeAlso({cmds.begin(), cmds.end()});
}

std::string commandBody(Command& cmd) {
  HelpParts help = splitHelp(cmd);
  std::string out = ".SH DESCRIPTION\n" + paragraphs(help.description);
  out += ".SH OPTIONS\n" + optionsList(cmd.localFlags());
  std::vector<const Flag*> inherited = cmd.inheritedFlags();
  if (std::any_of(inherited.begin(), inherited.end(), [](const Flag* f) { return !f->hidden; }))
    out += ".SS \"Inherited options\"\n" + optionsList(inherited);
  out += exitStatus(cmd) + environment(cmd);
  if (!help.examples.empty()) {
    out += ".SH EXAMPLES\n";
    if (!help.examplesIntro.empty()) out += ".PP\n" + textLine(help.examplesIntro);
    out += paragraphs(help.examples);
  }
  // Commands of the same group are related; those directly under the root
  // are not, brask(1) lists them all.
  std::vector<const Command*> refs{&cmd.root()};
  if (Command* parent = cmd.parent(); parent != &cmd.root())
    for (auto& sibling : parent->children())
      if (sibling.get() != &cmd && hasPage(*sibling)) refs.push_back(sibling.get());
  for (auto& child : cmd.children())
    if (hasPage(*child)) refs.push_back(child.get());
  std::sort(refs.begin() + 1, refs.end(), [](auto* a, auto* b) { return a->commandPath() < b->commandPath(); });
  return out + seeAlso(refs);
}

}  // namespace

std::string manPageName(const Command& cmd) { return pageStem(cmd) + ".1"; }

std::vector<Command*> manPageCommands(Command& root) {
  std::vector<Command*> out{&root};
  collect(root, out);
  return out;
}

std::string manPage(Command& cmd, std::string_view date, std::string_view source) {
  std::string out = header(cmd, date, source);
  out += ".SH NAME\n" + escape(pageStem(cmd)) + " \\- " + escape(cmd.shortDesc) + "\n";
  out += synopsis(cmd);
  out += cmd.parent() == nullptr ? rootBody(cmd) : commandBody(cmd);
  return out;
}

}  // namespace brask::cli
