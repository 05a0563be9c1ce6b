// The command layer through the real parser: flags of every type, argument
// rules, required flags, help and usage texts, and every message it prints.
#include <gtest/gtest.h>

#include <sstream>

#include "app/tree.h"
#include "cli/command.h"
#include "support/golden.h"

namespace brask::cli {
namespace {

// Runs argument lists through the command layer and compares what comes back. A Fixture builds a
// small tree whose flags write into one shared Opts; its run method executes an argv against that
// tree on in-memory streams and returns the result, both texts and the recorded arguments.
// runBrask does the same with the tree from app::makeRootCommand, built anew on each call. A
// Fixture keeps its tree, Opts and recorded arguments from one run to the next, so the
// table-driven tests that use it build one per case.
struct Opts {
  std::string name;
  int count = 0;
  std::int64_t big = 0;
  bool verbose = false;
  std::chrono::nanoseconds wait{};
  std::vector<std::string> tags;
  std::string host, repo;
};

// args holds what the leaf command recorded, not the argv passed in; runBrask leaves it empty.
struct Run {
  Result<void> result;
  std::string out, err;
  Args args;
};

// A small tree with one flag of each type; the run function records its args.
struct Fixture {
  std::unique_ptr<Command> root;
  // The flags are registered with addresses inside this object and parsing writes through them, so
  // it must stay alive, and not be replaced, while root is in use.
  std::shared_ptr<Opts> opts = std::make_shared<Opts>();
  // Only leaf's run function writes here. A run that fails earlier or reaches another command
  // leaves the previous value in place.
  std::shared_ptr<Args> seen = std::make_shared<Args>();

  explicit Fixture(std::string version = "") {
    root = std::make_unique<Command>("tool", "A test tool");
    root->version = std::move(version);
    auto grp = std::make_unique<Command>("grp", "A group");
    // Persistent flags of the group are accepted both right after grp and after the name of a
    // subcommand, and a subcommand's help lists them under Global Flags.
    grp->persistentFlags().string(&opts->host, "host", "example.org", "server host");
    grp->persistentFlags().string(&opts->repo, "repo", "", "repository (owner/name)");
    // The first word is the name used for lookup; the rest only shows up in the usage line, as in
    // "tool grp leaf <x> [flags]".
    auto leaf = std::make_unique<Command>("leaf <x>", "A leaf");
    // The trailing spaces and newline are deliberate input: LeafHelpLayout expects them trimmed,
    // with exactly one blank line before Usage.
    leaf->longDesc = "A leaf that takes one argument.\n\nIt has a flag of every kind.  \n";
    leaf->args = ArgRule::exactly(1);
    // The back-quoted word replaces the type name in the help, giving "--name who", and the
    // description is printed without the quotes.
    leaf->flags().string(&opts->name, "name", "", "the `who` to greet").shorthand = 'n';
    // A non-zero default is shown in the help as "(default 3)"; the zero, false and empty defaults
    // of the other flags are not shown.
    leaf->flags().integer(&opts->count, "count", 3, "how many");
    leaf->flags().int64(&opts->big, "big", 0, "a large number");
    leaf->flags().boolean(&opts->verbose, "verbose", false, "talk more").shorthand = 'v';
    leaf->flags().duration(&opts->wait, "wait", std::chrono::minutes(15), "how long to wait");
    leaf->flags().stringArray(&opts->tags, "tag", "tag to add (repeatable)");
    // The lambda captures this copy of the pointer rather than the Fixture itself, so it shares
    // ownership of the recorded arguments.
    auto seen_ = seen;
    leaf->run = [seen_](Context&, Command&, const Args& a) -> Result<void> {
      *seen_ = a;
      return {};
    };
    // title is registered before body, yet the error for missing flags names body first, so the
    // message is ordered by name. Both flags write to opts->name, which leaf's --name uses too;
    // their equal empty defaults keep the registrations from disturbing each other.
    auto req = std::make_unique<Command>("req", "Needs flags");
    req->flags().string(&opts->name, "title", "", "title").required = true;
    req->flags().string(&opts->name, "body", "", "body").required = true;
    req->run = [](Context&, Command&, const Args&) -> Result<void> { return {}; };
    auto none = std::make_unique<Command>("none", "Takes nothing");
    none->args = ArgRule::noArgs();
    none->run = [](Context&, Command&, const Args&) -> Result<void> { return {}; };
    auto range = std::make_unique<Command>("range [a] <b>", "One or two");
    range->args = ArgRule::between(1, 2);
    range->aliases = {"rg"};
    range->run = [](Context&, Command&, const Args&) -> Result<void> { return {}; };
    // Fails from its run function, after parsing has succeeded, and still gets the usage text
    // printed behind the error.
    auto failing = std::make_unique<Command>("fail", "Always fails");
    failing->run = [](Context&, Command&, const Args&) -> Result<void> { return fail("it broke"); };
    // Same failure as above, but silenceUsage leaves only the error line.
    auto quiet = std::make_unique<Command>("quiet", "Fails without usage");
    quiet->silenceUsage = true;
    quiet->run = [](Context&, Command&, const Args&) -> Result<void> { return fail("it broke"); };
    grp->addAll(std::move(leaf), std::move(req), std::move(none), std::move(range));
    root->addAll(std::move(grp), std::move(failing), std::move(quiet));
    addBuiltinCommands(*root);
  }

  // The streams are read only after execute has returned, so the Run starts with empty texts that
  // are filled in afterwards. Input and environment are empty on each call, while the tree, Opts
  // and seen carry over from earlier calls on the same Fixture.
  Run run(Args argv) {
    std::istringstream in;
    std::ostringstream out, err;
    MapEnv env;
    Context ctx{in, out, err, env, systemHostname, systemWorkingDir, systemNow};
    Run r{execute(*root, ctx, argv), "", "", {}};
    r.out = out.str();
    r.err = err.str();
    r.args = *seen;
    return r;
  }
};

// Mixes flags before and after the positional x, values joined with "=" or given as the next word,
// and a boolean that takes no value, so that x alone must remain as the argument.
TEST(CliFlags, ParsesEveryKindAndForm) {
  Fixture f;
  auto r = f.run({"grp", "leaf", "-n", "ann", "--count=7", "x", "--big", "9000000000", "-v", "--wait", "1h30m", "--tag",
                  "a,b", "--tag=c", "--repo", "o/r"});
  ASSERT_TRUE(r.result) << r.result.error().message();
  EXPECT_EQ(r.args, Args{"x"});
  EXPECT_EQ(f.opts->name, "ann");
  EXPECT_EQ(f.opts->count, 7);
  // Larger than a 32-bit integer can hold, so a flag parsed through int would not pass.
  EXPECT_EQ(f.opts->big, 9000000000);
  EXPECT_TRUE(f.opts->verbose);
  EXPECT_EQ(f.opts->wait, std::chrono::minutes(90));
  // The value is not split at commas: "a,b" stays one element, and the second --tag appends to the
  // list.
  EXPECT_EQ(f.opts->tags, (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(f.opts->repo, "o/r");
  EXPECT_EQ(f.opts->host, "example.org");
}

TEST(CliFlags, ShorthandForms) {
  Fixture f;
  // v is boolean, so parsing goes on to the next letter; n needs a value and takes the rest of the
  // word, "bob".
  ASSERT_TRUE(f.run({"grp", "leaf", "-vnbob", "x"}).result);
  EXPECT_EQ(f.opts->name, "bob");
  EXPECT_TRUE(f.opts->verbose);
  // An "=" after the shorthand is a separator and not part of the value. This second run
  // overwrites the name left by the first.
  ASSERT_TRUE(f.run({"grp", "leaf", "-n=eve", "x"}).result);
  EXPECT_EQ(f.opts->name, "eve");
}

TEST(CliFlags, DoubleDashEndsFlags) {
  Fixture f;
  // After "--" the word counts as a positional argument, so it satisfies leaf's rule of exactly
  // one instead of setting the flag.
  auto r = f.run({"grp", "leaf", "--", "--verbose"});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.args, Args{"--verbose"});
  EXPECT_FALSE(f.opts->verbose);
}

TEST(CliMessages, EveryLayerMessage) {
  // Covers argument counts, missing required flags, flag syntax, bad values and a failing run
  // function. A command without arguments reports an extra word as an unknown command rather than
  // a wrong count. In "-vz" the v is consumed first, so the message names only "-z". A bad value
  // is reported with the shorthand too when the flag has one, as in "-v, --verbose".
  struct Case {
    Args argv;
    std::string message;
  } cases[] = {
      {{"grp", "leaf"}, "accepts 1 arg(s), received 0"},
      {{"grp", "range"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"grp", "rg", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
      {{"grp", "none", "extra"}, "unknown command \"extra\" for \"tool grp none\""},
      {{"grp", "req"}, "required flag(s) \"body\", \"title\" not set"},
      {{"grp", "req", "--title", "t"}, "required flag(s) \"body\" not set"},
      {{"grp", "leaf", "x", "--nope"}, "unknown flag: --nope"},
      {{"grp", "leaf", "x", "-z"}, "unknown shorthand flag: 'z' in -z"},
      {{"grp", "leaf", "x", "-vz"}, "unknown shorthand flag: 'z' in -z"},
      {{"grp", "leaf", "x", "--name"}, "flag needs an argument: --name"},
      {{"grp", "leaf", "x", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"grp", "leaf", "x", "--count", "abc"},
       "invalid argument \"abc\" for \"--count\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"grp", "leaf", "x", "--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"grp", "leaf", "x", "--wait", "soon"},
       "invalid argument \"soon\" for \"--wait\" flag: time: invalid duration \"soon\""},
      {{"grp", "leaf", "x", "---x"}, "bad flag syntax: ---x"},
      {{"grp", "leaf", "x", "--=x"}, "bad flag syntax: --=x"},
      {{"fail"}, "it broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    // A new Fixture per case keeps flag values and set flags of one case from reaching the next;
    // "req --title t" must not count for another case.
    Fixture f;
    auto r = f.run(c.argv);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), c.message);
    // Only the start and end are compared, because the usage text between them differs by command.
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\nUsage:\n")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliMessages, UnknownCommandUnderRootSuggests) {
  Fixture f;
  auto r = f.run({"grq"});
  ASSERT_FALSE(r.result);
  // With suggestions the message itself ends in a newline, so the newline added when printing
  // leaves a blank line before the "Run" hint.
  std::string msg = "unknown command \"grq\" for \"tool\"\n\nDid you mean this?\n\tgrp\n";
  EXPECT_EQ(r.result.error().message(), msg);
  EXPECT_EQ(r.err, "Error: " + msg + "\nRun 'tool --help' for usage.\n");

  // Nothing in the tree is close to this word, so the message ends after its first line, without a
  // newline.
  auto none = f.run({"zzzzzz"});
  EXPECT_EQ(none.result.error().message(), "unknown command \"zzzzzz\" for \"tool\"");
  // A prefix suggests too, ignoring case.
  EXPECT_EQ(f.run({"COMP"}).result.error().message(),
            "unknown command \"COMP\" for \"tool\"\n\nDid you mean this?\n\tcompletion\n");
}

TEST(CliMessages, SilencedUsage) {
  Fixture f;
  auto r = f.run({"quiet"});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.err, "Error: it broke\n");
}

// A word under a group that names none of its commands fails as one under
// the root does, with the group's path and suggestions among its commands;
// the group alone, or with --help, shows its help.
TEST(CliMessages, UnknownCommandUnderGroup) {
  // The cases pin which words are suggested and in what order. "r" is a prefix of range and req,
  // listed by name although req was added first. "bsh" is one edit from bash and zsh and two from
  // fish. The value of --host must be consumed so that "nonsense" is the word reported, and an
  // unknown word wins over --help.
  struct Case {
    Args argv;
    std::string message;
  } cases[] = {
      {{"grp", "laef"}, "unknown command \"laef\" for \"tool grp\"\n\nDid you mean this?\n\tleaf\n"},
      {{"grp", "r"}, "unknown command \"r\" for \"tool grp\"\n\nDid you mean this?\n\trange\n\treq\n"},
      {{"grp", "--host", "h", "nonsense", "x"}, "unknown command \"nonsense\" for \"tool grp\""},
      {{"grp", "nonsense", "--help"}, "unknown command \"nonsense\" for \"tool grp\""},
      {{"completion", "bsh"},
       "unknown command \"bsh\" for \"tool completion\"\n\nDid you mean this?\n\tbash\n\tfish\n\tzsh\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[1]);
    Fixture f;
    auto r = f.run(c.argv);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), c.message);
    // Holds because the first word of each case is the group itself; a case nested deeper would
    // need a longer path.
    const std::string path = "tool " + c.argv[0];
    EXPECT_EQ(r.err, "Error: " + c.message + "\nRun '" + path + " --help' for usage.\n");
    EXPECT_EQ(r.out, "");
  }
  // The group has no run function, so running it succeeds with its help on the output stream. In
  // the last case "h" belongs to --host and must not be taken for a subcommand.
  for (Args argv : {Args{"grp"}, Args{"grp", "--help"}, Args{"grp", "--host", "h"}}) {
    Fixture f;
    auto r = f.run(argv);
    ASSERT_TRUE(r.result) << r.result.error().message();
    EXPECT_TRUE(r.out.starts_with("A group\n\nUsage:\n  tool grp [command]\n")) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliHelp, LeafHelpLayout) {
  Fixture f;
  auto r = f.run({"grp", "leaf", "--help"});
  ASSERT_TRUE(r.result);
  // Flags are sorted by name with --help among them, and those without a shorthand are indented to
  // line up. Each section sets its own description column, three spaces past its longest entry:
  // "--tag stringArray" in the first, "--host string" in the second.
  EXPECT_EQ(r.out,
            "A leaf that takes one argument.\n"
            "\n"
            "It has a flag of every kind.\n"
            "\n"
            "Usage:\n"
            "  tool grp leaf <x> [flags]\n"
            "\n"
            "Flags:\n"
            "      --big int           a large number\n"
            "      --count int         how many (default 3)\n"
            "  -h, --help              help for leaf\n"
            "  -n, --name who          the who to greet\n"
            "      --tag stringArray   tag to add (repeatable)\n"
            "  -v, --verbose           talk more\n"
            "      --wait duration     how long to wait (default 15m0s)\n"
            "\n"
            "Global Flags:\n"
            "      --host string   server host (default \"example.org\")\n"
            "      --repo string   repository (owner/name)\n");
  // The help command prints the same.
  EXPECT_EQ(f.run({"help", "grp", "leaf"}).out, r.out);
  EXPECT_EQ(f.run({"grp", "leaf", "-h"}).out, r.out);
}

TEST(CliHelp, AliasesAndUnknownHelpTopic) {
  Fixture f;
  // The alias finds the command, while the help lists its real name first.
  auto r = f.run({"grp", "rg", "--help"});
  EXPECT_NE(r.out.find("\nAliases:\n  range, rg\n"), std::string::npos) << r.out;

  // A topic that resolves to nothing fails, its text as before and nothing
  // after it.
  auto u = f.run({"help", "nope", "x y"});
  // The help command prints its own text to the error stream, so the run fails with an empty
  // message and no "Error:" line.
  ASSERT_FALSE(u.result);
  EXPECT_EQ(u.result.error().message(), "");
  EXPECT_EQ(u.out, "");
  EXPECT_TRUE(u.err.starts_with("Unknown help topic [`nope` `x y`]\nUsage:\n  tool [command]\n")) << u.err;
  EXPECT_TRUE(u.err.ends_with("for more information about a command.\n")) << u.err;
}

// On a root with a version, --version and the version command print it and
// nothing else; without one neither exists.
TEST(CliHelp, Version) {
  Fixture f("1.2.3+abc");
  for (Args argv : {Args{"--version"}, Args{"-v"}, Args{"version"}}) {
    auto r = f.run(argv);
    ASSERT_TRUE(r.result) << r.result.error().message();
    EXPECT_EQ(r.out, "1.2.3+abc\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_NE(f.run({"--help"}).out.find("  -v, --version   version for tool\n"), std::string::npos);
  // The version flag belongs to the root alone; subcommands do not inherit it.
  EXPECT_EQ(f.run({"grp", "--version"}).result.error().message(), "unknown flag: --version");
  Fixture plain;
  EXPECT_EQ(plain.run({"--version"}).result.error().message(), "unknown flag: --version");
  EXPECT_EQ(plain.run({"version"}).result.error().message(), "unknown command \"version\" for \"tool\"");
}

// --- the real tree ------------------------------------------------------------

Run runBrask(Args argv) {
  static thread_local std::unique_ptr<Command> unused;
  auto root = app::makeRootCommand();
  std::istringstream in;
  std::ostringstream out, err;
  MapEnv env;
  Context ctx{in, out, err, env, systemHostname, systemWorkingDir, systemNow};
  Run r{execute(*root, ctx, argv), "", "", {}};
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(CliTree, GoldenHelpTexts) {
  struct Case {
    Args argv;
    const char* golden;
  } cases[] = {
      {{}, "cli/root_help.txt"},
      {{"agent"}, "cli/agent_help.txt"},
      {{"agent", "slot-info", "--help"}, "cli/slot_info_help.txt"},
      {{"issue", "list", "--help"}, "cli/issue_list_help.txt"},
      {{"completion", "--help"}, "cli/completion_help.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    auto r = runBrask(c.argv);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.err, "");
    testing::expectGolden(c.golden, r.out);
  }
}

// Every command of the tree resolves to itself and shows a help that names
// its path.
TEST(CliTree, EveryCommandResolvesAndHasHelp) {
  auto root = app::makeRootCommand();
  std::vector<Args> paths;
  // Collects paths depth first. A hidden command is skipped with everything below it, and path is
  // passed by value so that siblings do not see each other's words.
  std::function<void(Command&, Args)> walk = [&](Command& c, Args path) {
    for (auto& child : c.children()) {
      if (child->hidden) continue;
      Args p = path;
      p.push_back(child->name());
      paths.push_back(p);
      walk(*child, p);
    }
  };
  walk(*root, {});
  // Keeps the loop below from passing with nothing to check if the walk finds too few commands.
  EXPECT_GE(paths.size(), 50u);
  for (auto& p : paths) {
    Args argv = p;
    argv.push_back("--help");
    auto r = runBrask(argv);
    std::string path = "brask";
    for (auto& w : p) path += " " + w;
    SCOPED_TRACE(path);
    ASSERT_TRUE(r.result);
    // Matches the indented usage line, so {"agent", "slot-info"} must give a line starting "
    // brask agent slot-info".
    EXPECT_NE(r.out.find("\n  " + path), std::string::npos) << r.out;
  }
}

TEST(CliTree, ArgumentRulesOfTheTree) {
  EXPECT_EQ(runBrask({"agent", "opened-pr"}).result.error().message(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(runBrask({"codesearch", "repos", "x"}).result.error().message(),
            "unknown command \"x\" for \"brask codesearch repos\"");
  EXPECT_EQ(runBrask({"agnet"}).result.error().message(),
            "unknown command \"agnet\" for \"brask\"\n\nDid you mean this?\n\tagent\n");
  auto st = runBrask({"ci", "status"});
  // The whole error text is compared, so this command must print no usage after its error, unlike
  // those of the Fixture.
  EXPECT_EQ(st.err, "Error: accepts 1 arg(s), received 0\n");
}

// A mistyped subcommand under each group of the tree fails with the group's
// path and its close commands, rather than passing for a run of the group.
TEST(CliTree, TypoUnderEveryGroup) {
  // Swapped letters such as "lsit" are two edits from the real name and still suggest it; "slot",
  // "sav" and "add" suggest as prefixes. "provision-all" is close to nothing under matrix and gets
  // no suggestion. Words after the unknown one, like "12", do not change the message.
  struct Case {
    Args argv;
    std::string message;
  } cases[] = {
      {{"pr", "lsit"}, "unknown command \"lsit\" for \"brask pr\"\n\nDid you mean this?\n\tlist\n"},
      {{"ci", "stauts"}, "unknown command \"stauts\" for \"brask ci\"\n\nDid you mean this?\n\tstatus\n"},
      {{"ci", "workflow", "rnu"}, "unknown command \"rnu\" for \"brask ci workflow\"\n\nDid you mean this?\n\trun\n"},
      {{"issue", "veiw", "12"}, "unknown command \"veiw\" for \"brask issue\"\n\nDid you mean this?\n\tview\n"},
      {{"agent", "slot"}, "unknown command \"slot\" for \"brask agent\"\n\nDid you mean this?\n\tslot-info\n"},
      {{"artifact", "sav"}, "unknown command \"sav\" for \"brask artifact\"\n\nDid you mean this?\n\tsave\n"},
      {{"codesearch", "serch"}, "unknown command \"serch\" for \"brask codesearch\"\n\nDid you mean this?\n\tsearch\n"},
      {{"dispatcher", "runn"}, "unknown command \"runn\" for \"brask dispatcher\"\n\nDid you mean this?\n\trun\n"},
      {{"forgejo", "provison"},
       "unknown command \"provison\" for \"brask forgejo\"\n\nDid you mean this?\n\tprovision\n"},
      {{"keycloak", "add"}, "unknown command \"add\" for \"brask keycloak\"\n\nDid you mean this?\n\tadd-user\n"},
      {{"matrix", "provision-all"}, "unknown command \"provision-all\" for \"brask matrix\""},
      {{"secret", "grnat"}, "unknown command \"grnat\" for \"brask secret\"\n\nDid you mean this?\n\tgrant\n"},
      {{"webapp", "nwe"}, "unknown command \"nwe\" for \"brask webapp\"\n\nDid you mean this?\n\tnew\n"},
      {{"completion", "fihs"}, "unknown command \"fihs\" for \"brask completion\"\n\nDid you mean this?\n\tfish\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
    auto r = runBrask(c.argv);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message(), c.message);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliCompletion, RequestsListCommandsAndFlags) {
  // The last word is the one being completed. Each candidate is printed with a tab and its
  // summary, and a final line holds a colon and a number; __completeNoDesc leaves out the tab and
  // summary.
  auto r = runBrask({"__complete", "ag"});
  EXPECT_EQ(r.out, "agent\tAgent session utilities (relay registration, wakeup listener)\n:4\n");
  r = runBrask({"__completeNoDesc", "agent", "s"});
  EXPECT_EQ(r.out, "slot-info\n:4\n");
  r = runBrask({"__completeNoDesc", "agent", "slot-info", "--h"});
  EXPECT_EQ(r.out, "--help\n:4\n");
  // An empty last word asks for what may follow slot-info; with no candidates only the final line
  // is printed.
  r = runBrask({"__completeNoDesc", "agent", "slot-info", ""});
  EXPECT_EQ(r.out, ":0\n");
}

// A lazily added command is built the first time a run needs more of it
// than its parent's list, and only then; until then its summary stands in.
TEST(CliLazy, BuiltOnlyWhenNeeded) {
  // Counts calls of make over both lazy entries, since the lambda holds a copy of the shared
  // pointer.
  auto built = std::make_shared<int>(0);
  auto make = [built] {
    ++*built;
    auto c = std::make_unique<Command>("late <x>", "Built on demand");
    c->args = ArgRule::exactly(1);
    c->run = [](Context& ctx, Command&, const Args& a) -> Result<void> {
      ctx.out << "late " << a[0] << "\n";
      return {};
    };
    return c;
  };
  Fixture f;
  f.root->addLazy({"late <x>", "Built on demand"}, make);
  // The third field hides the entry from the list. It uses the same make function, as only the
  // count matters for it.
  f.root->addLazy({"secret", "Never listed", true}, make);

  auto h = f.run({"--help"});
  EXPECT_NE(h.out.find("\n  late        Built on demand\n"), std::string::npos) << h.out;
  EXPECT_EQ(h.out.find("secret"), std::string::npos) << h.out;
  ASSERT_TRUE(f.run({"grp", "leaf", "x"}).result);
  // Neither printing the root's help nor running a command in another branch may build a lazy
  // entry.
  EXPECT_EQ(*built, 0);

  auto r = f.run({"late", "y"});
  ASSERT_TRUE(r.result);
  EXPECT_EQ(r.out, "late y\n");
  EXPECT_EQ(*built, 1);
  // Looking up a command that is already built returns it without calling make again, and its path
  // shows it is attached to the root.
  EXPECT_EQ(f.root->findChild("late")->commandPath(), "tool late");
  EXPECT_EQ(*built, 1);
  // Asking for the child list builds whatever is still pending, here the hidden entry, which takes
  // the count from 1 to 2.
  f.root->children();
  EXPECT_EQ(*built, 2);
}

// Every lazily added command of the tree is built as its summary says: each
// list of commands reads the same before and after its commands are built,
// and each alias is found in a tree where nothing is built yet.
TEST(CliTree, SummariesMatchTheBuiltCommands) {
  auto root = app::makeRootCommand();
  std::function<void(Command&, const Args&)> check = [&](Command& c, const Args& path) {
    SCOPED_TRACE(c.commandPath());
    // Must be read before children() is called, since that call builds the subcommands; taken
    // later, the text would be compared with itself.
    std::string before = c.helpText();
    for (auto& child : c.children()) {
      for (const auto& a : child->aliases) {
        // The alias is known from the built child, so it is looked up in a new tree where only the
        // commands along path get visited. That way it has to be found through the summary alone.
        auto fresh = app::makeRootCommand();
        Command* parent = fresh.get();
        for (const auto& w : path) parent = parent->findChild(w);
        EXPECT_NE(parent->findChild(a), nullptr) << a;
      }
      Args sub = path;
      sub.push_back(child->name());
      check(*child, sub);
    }
    // Compared after the recursion, when the visible and hidden subcommands alike have been built.
    EXPECT_EQ(c.helpText(), before);
  };
  check(*root, {});
}

TEST(CliText, EditDistance) {
  // Two swapped letters count as two edits, not as one transposition. Case is ignored, and against
  // an empty string the distance is the other word's length.
  EXPECT_EQ(editDistance("agnet", "agent"), 2);
  EXPECT_EQ(editDistance("AGENT", "agent"), 0);
  EXPECT_EQ(editDistance("", "abc"), 3);
}

}  // namespace
}  // namespace brask::cli
