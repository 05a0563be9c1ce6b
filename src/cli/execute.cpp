// Resolution of the command path, flag parsing, argument rules and the
// printing of help and errors.
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "cli/command.h"
#include "core/terminal.h"
#include "core/text.h"

namespace brask::cli {

namespace {

// Resolves a command line to a command, parses its flags, checks its arguments and runs it, or
// prints help or an error instead. resolve descends the tree by plain words; to tell these from
// flag values it needs each command's flags, so the help flag is added before the words are read.
// execute then calls parseFlags, which writes into the flag targets, followed by checkArgs,
// checkRequired and the run function. findCommand shares the walk but parses nothing.
bool takesNoValue(Flag* f) { return f != nullptr && f->type == FlagType::boolean; }

// Calls visit(i) for the index of each word of `args` that is neither a
// flag nor a flag's value, as command `c` sees them (a flag it does not know
// is assumed to take a value), up to "--"; stops early when visit is false.
template <class Visit>
void forEachPlainWord(const Args& args, Command& c, Visit visit) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") return;
    bool hasEq = s.find('=') != std::string::npos;
    bool longWithValue = text::startsWith(s, "--") && !hasEq && !takesNoValue(c.lookupFlag(s.substr(2)));
    // Only a two-character word such as "-n" can have its value in the next word; "-n5" carries it
    // along, and a longer cluster is passed over as a single word.
    bool shortWithValue = text::startsWith(s, "-") && s.size() == 2 && !hasEq && !takesNoValue(c.lookupShort(s[1]));
    if (longWithValue || shortWithValue) {
      // Steps over the value as well. In "--repo x pr", with a string flag repo, x is skipped and
      // pr is the first word visited.
      ++i;
      continue;
    }
    // A lone "-" and an empty word are not visited, so neither is looked up as a command name.
    if (!s.empty() && s[0] != '-' && !visit(i)) return;
  }
}

std::vector<std::string> stripFlags(const Args& args, Command& c) {
  std::vector<std::string> words;
  forEachPlainWord(args, c, [&](std::size_t i) {
    words.push_back(args[i]);
    return true;
  });
  return words;
}

// args without the first plain word equal to x.
Args argsMinusFirst(const Args& args, const std::string& x, Command& c) {
  Args out = args;
  // Going by position and not by a plain search protects flag values: from "--repo pr pr list" the
  // second pr is removed and the value stays. Erasing from the copy keeps i valid, and returning
  // false ends the walk after one removal.
  forEachPlainWord(args, c, [&](std::size_t i) {
    if (args[i] != x) return true;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
    return false;
  });
  return out;
}

std::string suggestionsFor(Command& root, const std::string& typed) {
  std::vector<const Command*> cmds;
  // Building every child is needed here, because a summary has no run function and would fail the
  // runnable test.
  for (auto& c : root.children())
    if (!c->hidden && (c->runnable() || c->hasSubcommands())) cmds.push_back(c.get());
  std::sort(cmds.begin(), cmds.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
  std::string out;
  for (const Command* c : cmds) {
    std::string n = c->name();
    // The prefix test catches short beginnings that are many edits away: "comp" is 6 from
    // "completion" but is still suggested.
    if (editDistance(typed, n) <= 2 || text::startsWith(text::toLower(n), text::toLower(typed)))
      out += "\t" + n + "\n";
  }
  // Empty means no suggestion, so the caller can append the result as it is.
  if (out.empty()) return out;
  return "\n\nDid you mean this?\n" + out;
}

std::string flagDisplayName(const Flag& f) {
  return f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
}

// Wraps the parser's error with the value and the flag's full display form, whichever form was
// typed, and marks it as a usage error.
Result<void> setFlag(Flag& f, std::string_view value) {
  auto r = f.set(value);
  if (!r)
    return fail(fmt::format("invalid argument {} for {} flag: {}", text::quote(value),
                            text::quote(flagDisplayName(f)), r.error().message()),
                ErrorKind::usage);
  return {};
}

std::string quoteRune(char c) {
  // Go's %q of a byte: a single-quoted character literal.
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would be taken
  // for control characters.
  if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  return fmt::format("'{}'", c);
}

struct ParseOutcome {
  Args positional;
  bool help = false;
};

// Parses flags of `cmd` out of args, pflag's way: flags may be interspersed
// with positional words and "--" ends them.
Result<ParseOutcome> parseFlags(Command& cmd, const Args& args) {
  ParseOutcome out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // An empty word and a lone "-" count as positional.
    if (s.size() < 2 || s[0] != '-') {
      out.positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Everything after "--" is taken verbatim, even words that look like flags; the "--"
        // itself is dropped.
        out.positional.insert(out.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      std::string name = s.substr(2);
      if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s, ErrorKind::usage);
      std::optional<std::string> value;
      // Splits at the first '=', so "--set=a=b" gives the value "a=b". "--name=" gives an empty
      // value, which the optional keeps apart from no value at all.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      Flag* f = cmd.lookupFlag(name);
      if (f == nullptr) {
        if (name == "help") {
          out.help = true;
          continue;
        }
        return fail("unknown flag: --" + name, ErrorKind::usage);
      }
      if (!value) {
        // A bool never takes the next word: "--draft false" sets it to true and leaves false as a
        // positional word, while "--draft=false" turns it off.
        if (f->type == FlagType::boolean) {
          value = "true";
        } else if (i + 1 < args.size()) {
          // The next word is consumed whatever it looks like, so "--limit -5" passes -5.
          value = args[++i];
        } else {
          return fail("flag needs an argument: " + s, ErrorKind::usage);
        }
      }
      BRASK_TRY(setFlag(*f, *value));
      continue;
    }
    // One or more shorthand flags: -abc, -n5, -n=5, -n 5.
    std::string shorts = s.substr(1);
    // Handles one letter per round. For "-an5" with a bool a and an integer n, the first round
    // sets a and leaves "n5"; the second takes "5" as the value and clears rest, which ends the
    // loop.
    while (!shorts.empty()) {
      char c = shorts[0];
      std::string rest = shorts.substr(1);
      Flag* f = cmd.lookupShort(c);
      if (f == nullptr) {
        if (c == 'h') {
          out.help = true;
          shorts = rest;
          continue;
        }
        return fail(fmt::format("unknown shorthand flag: {} in -{}", quoteRune(c), shorts), ErrorKind::usage);
      }
      std::string value;
      // Tested before the bool case so that "-a=false" can switch a bool off.
      if (shorts.size() > 2 && shorts[1] == '=') {
        value = shorts.substr(2);
        rest.clear();
      } else if (f->type == FlagType::boolean) {
        value = "true";
      } else if (shorts.size() > 1) {
        value = shorts.substr(1);
        rest.clear();
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return fail(fmt::format("flag needs an argument: {} in -{}", quoteRune(c), shorts), ErrorKind::usage);
      }
      BRASK_TRY(setFlag(*f, value));
      shorts = rest;
    }
  }
  // Reads the parsed value and not just the flag's presence, so "--help=false" does not ask for
  // help.
  if (Flag* h = cmd.flags().find("help"); h != nullptr && h->changed && *std::get<bool*>(h->target))
    out.help = true;
  return out;
}

Result<void> checkArgs(Command& cmd, const Args& args) {
  int n = static_cast<int>(args.size());
  switch (cmd.args.kind) {
    case ArgRule::Kind::any: break;
    case ArgRule::Kind::none:
      // With no arguments allowed, the first extra word is reported as an unknown command.
      if (n > 0)
        return fail(fmt::format("unknown command {} for {}", text::quote(args[0]), text::quote(cmd.commandPath())),
                    ErrorKind::usage);
      break;
    case ArgRule::Kind::exact:
      if (n != cmd.args.min)
        return fail(fmt::format("accepts {} arg(s), received {}", cmd.args.min, n), ErrorKind::usage);
      break;
    case ArgRule::Kind::range:
      if (n < cmd.args.min || n > cmd.args.max)
        return fail(fmt::format("accepts between {} and {} arg(s), received {}", cmd.args.min, cmd.args.max, n),
                    ErrorKind::usage);
      break;
  }
  return {};
}

Result<void> checkRequired(Command& cmd) {
  std::vector<std::string> missing;
  // Covers the same flags that lookupFlag can reach: the command's own, then the persistent ones
  // of it and of each ancestor.
  auto visit = [&](FlagSet& fs) {
    for (auto& f : fs.all())
      if (f->required && !f->changed) missing.push_back(f->name);
  };
  visit(cmd.flags());
  for (Command* c = &cmd; c != nullptr; c = c->parent()) visit(c->persistentFlags());
  if (missing.empty()) return {};
  std::sort(missing.begin(), missing.end());
  // A name declared at several levels is reported once; std::unique needs the sort above because
  // it drops only adjacent repeats.
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  std::string joined;
  // The separator closes one quote and opens the next, while the format string adds the outer
  // pair: base and head give "base", "head".
  for (auto& m : missing) joined += (joined.empty() ? "" : "\", \"") + m;
  return fail(fmt::format("required flag(s) \"{}\" not set", joined), ErrorKind::usage);
}

}  // namespace

// cmd points into the tree and is never null, as the walk starts at the root. args keeps the
// original order, flags included, without the words that named commands.
struct Resolution {
  Command* cmd;
  Args args;
};

// Walks the tree along the leading plain words. Each command on the way
// gets its -h/--help first: whether a word is a flag's value depends on it.
static Resolution resolve(Command& root, const Args& argv) {
  Command* c = &root;
  Args args = argv;
  while (true) {
    c->ensureHelpFlag();
    auto words = stripFlags(args, *c);
    if (words.empty()) break;
    Command* next = c->findChild(words[0]);
    // A word that names no child ends the walk and stays in args, to be judged later as an
    // argument.
    if (next == nullptr) break;
    // Must run before c moves on: the word was found under the current command's flags, and the
    // child's flags could pick out another one.
    args = argsMinusFirst(args, words[0], *c);
    c = next;
  }
  return {c, args};
}

Result<void> execute(Command& root, Context& ctx, const Args& argv) {
  Resolution r = resolve(root, argv);
  Command& cmd = *r.cmd;
  // Decided once: whether text from servers and peers is escaped as the
  // command prints it.
  markTerminal(ctx.out, ctx.terminal(1));

  // Words left over under the root name no command.
  if (&cmd == &root && root.hasSubcommands()) {
    auto words = stripFlags(r.args, cmd);
    if (!words.empty()) {
      std::string msg = fmt::format("unknown command {} for {}{}", text::quote(words[0]),
                                    text::quote(cmd.commandPath()), suggestionsFor(root, words[0]));
      ctx.err << "Error: " << msg << "\n";
      ctx.err << "Run '" << cmd.commandPath() << " --help' for usage.\n";
      return fail(msg, ErrorKind::usage);
    }
  }

  // Prints the error and, unless silenced, the usage block to the error stream, then returns the
  // same error so the caller still sees the failure.
  auto report = [&](const Error& e) -> Result<void> {
    ctx.err << "Error: " << e.message() << "\n";
    if (!cmd.silenceUsage) ctx.err << cmd.usageText() << "\n";
    ctx.err.flush();
    return fail(e);
  };

  // Such a command gets its words raw, with no help handling, argument rules or required-flag
  // check.
  if (cmd.disableFlagParsing && cmd.runnable()) return cmd.run(ctx, cmd, r.args);

  auto parsed = parseFlags(cmd, r.args);
  if (!parsed) return report(parsed.error());
  // Comes before both checks, so help works with required flags unset or a wrong argument count. A
  // group without a run function prints help and succeeds.
  if (parsed->help || !cmd.runnable()) {
    ctx.out << cmd.helpText();
    ctx.out.flush();
    return {};
  }
  if (auto a = checkArgs(cmd, parsed->positional); !a) return report(a.error());
  if (auto q = checkRequired(cmd); !q) return report(q.error());
  auto res = cmd.run(ctx, cmd, parsed->positional);
  // Flushed before an error is reported, so the command's own output is sent ahead of it.
  ctx.out.flush();
  if (!res) return report(res.error());
  return {};
}

// Exposed for the help command and completion.
Command* findCommand(Command& root, const Args& words, Args* rest) {
  // The deepest match is returned, never null; unmatched words are left in rest, which is how a
  // caller can tell a partial match.
  Resolution r = resolve(root, words);
  if (rest) *rest = r.args;
  return r.cmd;
}

}  // namespace brask::cli
