// Man pages made from the command tree: the groff they are written in, what
// a reader sees once groff and man have formatted them, and one page for
// each runnable command of the live tree.
#include <brask/version.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "cli/command.h"
#include "core/text.h"
#include "support/command.h"
#include "support/golden.h"
#include "support/process.h"

namespace brask::cli {
namespace {

using testing::ProcessOptions;
using testing::runProcess;

// The text comes from groff alone, while the warnings are gathered from both programs, so an empty
// string means that neither complained.
struct Rendered {
  std::string text;      // what a reader sees, 80 columns wide
  std::string warnings;  // anything groff or man said
};

// Formats a page as man does for a terminal, and checks it the way lintian
// does, with every groff warning turned on.
Rendered render(const std::string& path) {
  ProcessOptions o;
  // Width and language are pinned, because the tests compare line breaks and non-ASCII characters.
  o.env = {{"PATH", "/usr/bin:/bin"}, {"MANWIDTH", "80"}, {"LANG", "C.UTF-8"}};
  Rendered r;
  // -ww turns on groff's warnings and -rLL=80n sets the line length. The options after -P go to
  // the terminal driver and switch off escape sequences and overstriking for bold and underline,
  // which leaves plain text that can be searched.
  auto groff = runProcess({"/usr/bin/groff", "-ww", "-man", "-Tutf8", "-P-cbou", "-rLL=80n", path}, o);
  EXPECT_EQ(groff.exitCode, 0) << path;
  r.text = groff.out;
  r.warnings = groff.err;
  // With -Z man stops before the final formatting for the terminal. Its output is not used; the
  // run is there for its exit code and its warnings.
  auto man = runProcess({"/usr/bin/man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path}, o);
  EXPECT_EQ(man.exitCode, 0) << path;
  r.warnings += man.err;
  return r;
}

Rendered renderText(const std::string& page) {
  std::string path = testing::makeTempDir("brask-man") + "/page.1";
  // The temporary stream is closed at the end of this statement, so the page is fully on disk
  // before render() reads it.
  std::ofstream(path) << page;
  return render(path);
}

// A small tree whose texts hold everything groff treats specially.
struct Tree {
  // The flags are bound to the addresses of the members below, so a Tree has to stay where it was
  // built while its commands are in use.
  std::unique_ptr<Command> root = std::make_unique<Command>("tool", "A test tool");
  std::string host, name, extra;
  int count = 0;
  bool verbose = false;
  std::chrono::nanoseconds wait{};
  std::vector<std::string> tags;
  // Does not own the command; the tree under root does.
  Command* leaf = nullptr;

  Tree() {
    // Having a run function is what makes a command runnable. grp and backstage get none, so they
    // have no page of their own.
    auto noop = [](Context&, Command&, const Args&) -> Result<void> { return {}; };
    auto grp = std::make_unique<Command>("grp", "A group");
    // A persistent flag of the group, so that the leaf's page has something to show under
    // "Inherited options".
    grp->persistentFlags().string(&host, "host", "example.org", "server host");
    // Variables are set on two levels: the leaf's page must list those of the root and of the
    // group, the root's page just its own.
    grp->environment = {{"TOOL_TOKEN", "the token, ahead of the -t file"}};
    root->environment = {{"TOOL_DEBUG", "what to log"}};
    // The first word is the command's name and the rest its operands, which the synopsis repeats
    // before [flags].
    auto l = std::make_unique<Command>("leaf [repo] <x>", "Do things \\ with 'care' - or not");
    // groff takes a line that starts with a dot or a single quote for a request and would swallow
    // it, and it gives backslashes, quotes, carets, tildes and hyphens other shapes. The indented
    // blocks must keep their lines, and the one after "Examples:" moves to a section of its own.
    // The string literal is split before "ber" because b and e are hex digits and would be read as
    // part of the \xbc escape.
    l->longDesc =
        "Reads -n and --name, a path like C:\\dir\\file, 'single' and \"double\" quotes,\n"
        "`back quotes`, a ^caret and a ~tilde.\n"
        ".A line that starts with a dot\n"
        "'A line that starts with a quote\n"
        "Non-ASCII \xe2\x80\x94 \xe2\x80\x9cquoted\xe2\x80\x9d \xc3\xbc"
        "ber.\n"
        "\n"
        "Steps:\n"
        "  1. first,\n"
        "     continued\n"
        "  2. second\n"
        "\n"
        "\tindented with a tab\n"
        "\n"
        "Examples:\n"
        "  tool grp leaf --name x 42\n"
        "  .dotted <<'EOF'\n";
    // An alias adds a second synopsis line, "tool grp lf".
    l->aliases = {"lf"};
    l->args = ArgRule::between(1, 2);
    // The word in back quotes names the flag's value: the page shows "--name who" and the text
    // without the quotes. An empty default is not mentioned.
    l->flags().string(&name, "name", "", "the `who` to greet").shorthand = 'n';
    l->flags().integer(&count, "count", 3, "how many");
    // The line break inside the help text must come out as a plain space, "talk more".
    l->flags().boolean(&verbose, "verbose", false, "talk\nmore").shorthand = 'v';
    l->flags().duration(&wait, "wait", std::chrono::minutes(15), "how long to wait");
    l->flags().stringArray(&tags, "tag", "tag to add (repeatable)");
    l->flags().string(&extra, "secret-knob", "", "never shown").hidden = true;
    l->run = noop;
    // Taken before l is moved into the group. Moving the unique_ptr leaves the Command at the same
    // address.
    leaf = l.get();
    auto other = std::make_unique<Command>("other", "Another leaf");
    other->exitStatus = "0 when it is done; 1 when it is not.";
    other->run = noop;
    // Runnable but hidden, so it tests that being runnable is not enough to get a page.
    auto hiddenLeaf = std::make_unique<Command>("__internal", "Not for people");
    hiddenLeaf->hidden = true;
    hiddenLeaf->run = noop;
    auto hiddenGroup = std::make_unique<Command>("backstage", "Hidden group");
    hiddenGroup->hidden = true;
    // Not hidden itself; it is its parent that must keep it from getting a page.
    auto underHidden = std::make_unique<Command>("under", "Under a hidden group");
    underHidden->run = noop;
    hiddenGroup->add(std::move(underHidden));
    grp->addAll(std::move(l), std::move(other), std::move(hiddenLeaf));
    auto top = std::make_unique<Command>("top", "A leaf under the root");
    top->run = noop;
    root->addAll(std::move(grp), std::move(top), std::move(hiddenGroup));
  }
};

TEST(CliMan, LeafPageSource) {
  Tree t;
  // Date and source are fixed strings, so the page is the same on each run and can be compared
  // with the stored one.
  testing::expectGolden("cli/man_leaf.1", manPage(*t.leaf, "2024-01-02", "tool 1.0"));
}

// Runs of white space as one space: how filled text reads, wherever groff
// breaks its lines.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Tabs are not counted as white space here.
    bool space = c == ' ' || c == '\n';
    // Drops leading white space and the rest of a run, but a run at the end leaves one space:
    // "a\n\n  b\n" becomes "a b ".
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Whatever the help text holds reaches the reader as written: no lost
// lines, no typographic quotes or dashes, no groff warnings.
TEST(CliMan, LeafPageReadsAsTheHelp) {
  Tree t;
  Rendered r = renderText(manPage(*t.leaf, "2024-01-02", "tool 1.0"));
  EXPECT_EQ(r.warnings, "");
  std::string filled = squeeze(r.text);
  // The wanted pieces run across section headings, so they also pin the order of the sections and
  // that nothing stands between them.
  for (const char* want : {
           "NAME tool-grp-leaf - Do things \\ with 'care' - or not SYNOPSIS",
           "tool grp leaf [repo] <x> [flags] tool grp lf [repo] <x> [flags] DESCRIPTION",
           "Reads -n and --name, a path like C:\\dir\\file, 'single' and \"double\" quotes, `back quotes`, "
           "a ^caret and a ~tilde. .A line that starts with a dot 'A line that starts with a quote "
           "Non-ASCII \xe2\x80\x94 \xe2\x80\x9cquoted\xe2\x80\x9d \xc3\xbc"
           "ber. Steps:",
           "OPTIONS --count int how many (default 3) -h, --help help for leaf -n, --name who the who to greet "
           "--tag stringArray tag to add (repeatable) -v, --verbose talk more --wait duration how long to wait "
           "(default 15m0s) Inherited options --host string server host (default \"example.org\") "
           "EXIT STATUS 0 when the command succeeds; 1 when it fails, after the reason on standard error. "
           "ENVIRONMENT TOOL_DEBUG what to log TOOL_TOKEN the token, ahead of the -t file EXAMPLES",
           "SEE ALSO tool(1), tool-grp-other(1) tool 1.0 2024-01-02 TOOL-GRP-LEAF(1)",
       }) {
    EXPECT_TRUE(contains(filled, want)) << "missing: " << want << "\nin:\n" << filled;
  }
  // Indented lines keep their lines and their indentation under the text.
  for (const char* want : {
           "\n           1. first,\n              continued\n           2. second\n\n"
           "           indented with a tab\n",
           "\n           tool grp leaf --name x 42\n           .dotted <<'EOF'\n",
       }) {
    // Searched in the unsqueezed text, since the layout is the point. Lines indented by two land
    // 11 columns in and the one indented by five lands 14 in, so "continued" still hangs three
    // columns under its step.
    EXPECT_TRUE(contains(r.text, want)) << "missing: " << want << "\nin:\n" << r.text;
  }
  EXPECT_FALSE(contains(r.text, "secret-knob"));
  EXPECT_FALSE(contains(r.text, "__internal"));
}

TEST(CliMan, RootPageListsEveryPage) {
  Tree t;
  std::vector<std::string> names;
  for (Command* c : manPageCommands(*t.root)) names.push_back(manPageName(*c));
  // The root has a page although it is not runnable. The group has none, and neither do the hidden
  // leaf and the command under the hidden group.
  EXPECT_EQ(names, (std::vector<std::string>{"tool.1", "tool-grp-leaf.1", "tool-grp-other.1", "tool-top.1"}));

  Rendered r = renderText(manPage(*t.root, "2024-01-02", "tool 1.0"));
  EXPECT_EQ(r.warnings, "");
  // Commands are listed by their full path, with no entry for the group itself.
  EXPECT_NE(r.text.find("COMMANDS\n       tool grp leaf\n              Do things \\ with 'care' - or not\n\n"
                        "       tool grp other\n              Another leaf\n\n       tool top\n"),
            std::string::npos)
      << r.text;
  EXPECT_NE(r.text.find("SEE ALSO\n       tool-grp-leaf(1), tool-grp-other(1), tool-top(1)\n"), std::string::npos)
      << r.text;
  // The root's page has the root's variables only.
  EXPECT_TRUE(contains(squeeze(r.text), "ENVIRONMENT TOOL_DEBUG what to log SEE ALSO")) << r.text;

  // A command's own exit statuses replace the usual ones.
  Rendered other = renderText(manPage(*t.root->findChild("grp")->findChild("other"), "2024-01-02", "tool 1.0"));
  // ENVIRONMENT following directly shows that the usual exit text is not added after the command's
  // own.
  EXPECT_TRUE(contains(squeeze(other.text), "EXIT STATUS 0 when it is done; 1 when it is not. ENVIRONMENT"))
      << other.text;
}

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> names;
  // A set, because a directory is read in no particular order.
  for (auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The real tree: a page for the root and for every runnable command a user
// can reach, whatever groups exist today, and each renders cleanly.
TEST(CliMan, OnePagePerRunnableCommandOfTheTree) {
  testing::CommandHarness h;
  // 1700000000 seconds after the epoch falls on 2023-11-14 in UTC, the date looked for in each
  // page below.
  h.env.set("SOURCE_DATE_EPOCH", "1700000000");
  std::string dir = testing::makeTempDir("brask-man") + "/man1";
  auto run = h.run({"__man", dir, "--source", "brask 9.9"});
  // Fatal on failure, since the checks below read the directory this run fills.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");

  std::set<std::string> want{"brask.1"};
  testing::CommandHarness probe;
  // A std::function rather than auto, so that the lambda can call itself by name.
  std::function<void(const std::vector<std::string>&)> walk = [&](const std::vector<std::string>& path) {
    // What completion offers below a command is what a user can reach.
    std::vector<std::string> argv{"__completeNoDesc"};
    argv.insert(argv.end(), path.begin(), path.end());
    // The empty last word asks for whatever may follow the path, with no prefix to narrow it.
    argv.push_back("");
    for (const auto& word : text::split(probe.run(argv).out, "\n")) {
      // A line that starts with a colon is the directive that ends a completion answer, not a word
      // on offer.
      if (word.empty() || word[0] == ':') continue;
      std::vector<std::string> sub = path;
      sub.push_back(word);
      // For the path pr, create these become "brask pr create", as the help writes it, and
      // "brask-pr-create", as the page's file is called.
      std::string spaced = "brask", hyphened = "brask";
      for (const auto& w : sub) {
        spaced += " " + w;
        hyphened += "-" + w;
      }
      // A runnable command's help begins its usage block with a line that
      // names it and ends in " [flags]".
      std::vector<std::string> help = sub;
      help.push_back("--help");
      std::string out = probe.run(help).out;
      auto at = out.find("\nUsage:\n  " + spaced);
      if (at != std::string::npos) {
        // "\nUsage:\n  " is 10 characters long, so at + 10 is where the command's name begins, and
        // the line runs from there to the next line break.
        std::string line = out.substr(at + 10, out.find('\n', at + 10) - at - 10);
        if (line.ends_with(" [flags]")) want.insert(hyphened + ".1");
      }
      // Goes on below each word, whether it earned a page or not, because a group without a page
      // can still hold runnable commands. It ends where completion offers nothing more.
      walk(sub);
    }
  };
  walk({});
  // Equal sets catch a page that was left out as well as one that should not exist.
  EXPECT_EQ(filesIn(dir), want);

  for (const auto& name : filesIn(dir)) {
    SCOPED_TRACE(name);
    Rendered r = render(dir + "/" + name);
    EXPECT_EQ(r.warnings, "");
    EXPECT_TRUE(contains(r.text, "brask 9.9"));
    EXPECT_TRUE(contains(r.text, "2023-11-14"));
    EXPECT_TRUE(contains(r.text, "\nEXIT STATUS\n"));
    EXPECT_TRUE(contains(r.text, "\nENVIRONMENT\n       BRASK_CREDENTIALS_PATH\n"));
  }
  Rendered status = render(dir + "/brask-ci-status.1");
  EXPECT_TRUE(contains(squeeze(status.text), "EXIT STATUS 0 when the run succeeded; 1 when it failed")) << status.text;
  EXPECT_TRUE(contains(status.text, "       FORGEJO_TOKEN\n")) << status.text;

  // Without --source the pages carry the program's version.
  std::string plain = testing::makeTempDir("brask-man") + "/man1";
  // Written to a second directory, so the pages made with --source stay in place for the checks
  // that follow.
  ASSERT_EQ(h.run({"__man", plain}).exitCode, 0);
  EXPECT_TRUE(contains(render(plain + "/brask.1").text, std::string("brask ") + kVersion));

  Rendered pr = render(dir + "/brask-pr-create.1");
  // Matched with its line breaks and indentation, so this pins the layout as well as the words.
  EXPECT_NE(pr.text.find("SYNOPSIS\n       brask pr create [flags]\n"), std::string::npos) << pr.text;
  EXPECT_NE(pr.text.find("--title string\n"), std::string::npos) << pr.text;
  EXPECT_NE(pr.text.find("--host string\n              Forgejo hostname (default"), std::string::npos) << pr.text;
  EXPECT_NE(pr.text.find("EXAMPLES\n           brask pr create --title"), std::string::npos) << pr.text;
}

TEST(CliMan, HiddenFromHelpAndCompletion) {
  testing::CommandHarness h;
  EXPECT_EQ(h.run({"help"}).out.find("__man"), std::string::npos);
  // Even with the prefix "__" typed, just the directive line comes back and no hidden command is
  // offered.
  EXPECT_EQ(h.run({"__completeNoDesc", "__"}).out, ":4\n");
}

TEST(CliMan, Failures) {
  // A regular file where a directory is needed: creating man1 below it has to fail, and the
  // message names the file rather than man1.
  std::string file = testing::makeTempDir("brask-man") + "/file";
  std::ofstream(file) << "x";
  struct Case {
    std::string epoch;
    std::string dir;
    std::string message;
  } cases[] = {
      {"yesterday", "/tmp", "invalid SOURCE_DATE_EPOCH \"yesterday\""},
      {"", file + "/man1", "mkdir " + file + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testing::CommandHarness h;
    // An empty epoch stands for a variable that is not set at all.
    if (!c.epoch.empty()) h.env.set("SOURCE_DATE_EPOCH", c.epoch);
    auto r = h.run({"__man", c.dir});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.message, c.message);
  }
}

}  // namespace
}  // namespace brask::cli
