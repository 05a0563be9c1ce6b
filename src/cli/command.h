// The command layer: a tree of commands with flags, argument rules, help,
// usage and error reporting, and shell completion.
//
// A command is a plain record. Groups build their commands with make…Command()
// functions; flags bind to fields of an options struct the run function
// captures, so parsing fills the options before the run function is called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace brask::cli {

enum class FlagType { string, integer, int64, boolean, duration, stringArray };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0 when the flag has no one-letter form
  FlagType type = FlagType::string;
  std::string usage;
  std::string defValue;  // the default as help prints it ("0", "false", "15m0s", "[]")
  bool required = false;
  bool hidden = false;
  bool changed = false;  // set on the command line
  // Where parsed values go.
  std::variant<std::string*, int*, std::int64_t*, bool*, std::chrono::nanoseconds*, std::vector<std::string>*> target;

  // Parses one value into the target. The error text is the parser's own
  // ("strconv.ParseInt: parsing \"x\": invalid syntax"), not yet wrapped.
  Result<void> set(std::string_view value);
};

// How help shows a flag: the placeholder of its value ("string", "int", ""
// for a bool, or the word back-quoted in its help text), the help text with
// that word unquoted, and the default as help notes it ("(default \"x\")", or
// "" when the default is the type's zero value).
struct FlagHelp {
  std::string varname;
  std::string usage;
  std::string defaultNote;
};
FlagHelp describeFlag(const Flag& f);

// Flags declared on one command. Registration returns the flag so callers can
// mark it required or add a shorthand.
class FlagSet {
 public:
  Flag& string(std::string* target, std::string name, std::string def, std::string usage);
  Flag& integer(int* target, std::string name, int def, std::string usage);
  Flag& int64(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  Flag& boolean(bool* target, std::string name, bool def, std::string usage);
  Flag& duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def, std::string usage);
  Flag& stringArray(std::vector<std::string>* target, std::string name, std::string usage);

  Flag* find(std::string_view name);
  Flag* findShort(char c);
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }

 private:
  Flag& add(std::unique_ptr<Flag> f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

struct ArgRule {
  enum class Kind { any, none, exact, range } kind = Kind::any;
  int min = 0;
  int max = 0;

  static ArgRule anyArgs() { return {}; }
  static ArgRule noArgs() { return {Kind::none, 0, 0}; }
  static ArgRule exactly(int n) { return {Kind::exact, n, n}; }
  static ArgRule between(int lo, int hi) { return {Kind::range, lo, hi}; }
};

class Command;
using Args = std::vector<std::string>;
using RunFunc = std::function<Result<void>(Context&, Command&, const Args&)>;
using MakeFunc = std::function<std::unique_ptr<Command>()>;

// What a parent shows of a command in its list before the command is built:
// the use line, the one-line description and whether it is listed at all.
struct CommandSummary {
  std::string_view use;
  std::string_view shortDesc;
  bool hidden = false;
};

class Command {
 public:
  Command(std::string use, std::string shortDesc) : use(std::move(use)), shortDesc(std::move(shortDesc)) {}
  explicit Command(const CommandSummary& s) : use(s.use), shortDesc(s.shortDesc), hidden(s.hidden) {}

  std::string use;        // "opened-pr <pr>": the name and a sketch of the arguments
  std::string shortDesc;  // one line, shown in the parent's command list
  std::string longDesc;   // shown by help; the short description when empty
  std::vector<std::string> aliases;
  ArgRule args;
  bool silenceUsage = false;  // no usage block after an error
  bool hidden = false;
  // Pass every word after the command path to run unparsed (the completion
  // request reads a whole command line, flags included).
  bool disableFlagParsing = false;
  RunFunc run;  // empty on groups
  // On the root: the program's version, which `--version` and the `version`
  // command print and the man pages carry. Empty: neither exists.
  std::string version;
  // What the man page says under EXIT STATUS; empty for the usual 0 or 1.
  std::string exitStatus;
  // Variables the command reads, with what each does: the man page lists
  // those of the command and of every command above it (the root's hold
  // for all).
  std::vector<std::pair<std::string, std::string>> environment;

  FlagSet& flags() { return flags_; }
  FlagSet& persistentFlags() { return persistent_; }

  Command& add(std::unique_ptr<Command> child);
  // Adds a child known only by its summary until something needs more of it
  // than its parent's list shows: `make` then builds it, from the same
  // summary and without aliases (nothing could find it by one before). A run
  // needs one command of the tree; building every other one, with all its
  // flags and help texts, would be most of its start-up.
  void addLazy(const CommandSummary& summary, MakeFunc make);
  template <class... Rest>
  void addAll(std::unique_ptr<Command> first, Rest&&... rest) {
    add(std::move(first));
    (add(std::forward<Rest>(rest)), ...);
  }

  std::string name() const;
  std::string commandPath() const;
  std::string useLine() const;
  bool runnable() const { return static_cast<bool>(run); }
  bool hasSubcommands() const { return !children_.empty(); }
  Command* parent() const { return parent_; }
  // The children, each built (see addLazy).
  const std::vector<std::unique_ptr<Command>>& children() const;
  // The children help and completion list: not hidden, sorted by name, as
  // their summaries stand (none is built for it).
  std::vector<const Command*> listedChildren() const;
  // The child of that name or alias, built; null when there is none.
  Command* findChild(std::string_view nameOrAlias) const;
  Command& root();

  // Every flag this command accepts: local, own persistent, and inherited
  // persistent flags, nearest first.
  Flag* lookupFlag(std::string_view name);
  Flag* lookupShort(char c);
  // True when a flag of that name was set on the command line.
  bool flagChanged(std::string_view name);
  // The flags help lists under "Flags:" (this command's own and its own
  // persistent ones, -h/--help included) and under "Global Flags:" (the
  // persistent flags of its ancestors that no nearer flag shadows), each in
  // name order.
  std::vector<const Flag*> localFlags();
  std::vector<const Flag*> inheritedFlags();

  // Adds -h/--help unless the command has it already, and on a root that
  // has a version, -v/--version.
  void ensureHelpFlag();

  // True when -v/--version was given to the root.
  bool versionRequested() const { return versionRequested_; }

  // Help text (long or short description, then the usage block).
  std::string helpText();
  // The usage block alone, ending in a newline.
  std::string usageText();

 private:
  friend class Parser;
  // Replaces the lazily added child at `i` by the command its maker builds.
  Command* build(std::size_t i) const;

  FlagSet flags_;
  FlagSet persistent_;
  // Building a lazily added child changes nothing that can be seen of the
  // tree, so the accessors that do it stay const.
  mutable std::vector<std::unique_ptr<Command>> children_;
  Command* parent_ = nullptr;
  MakeFunc make_;  // set while this is the summary of a child not yet built
  bool helpFlagAdded_ = false;
  bool helpRequested_ = false;
  bool versionRequested_ = false;
};

// Adds the layer's own commands (help, completion, the hidden completion
// request and the hidden man-page generator) to a root that already holds
// every feature command.
void addBuiltinCommands(Command& root);

// The man page of one command, groff source with the man macros: NAME,
// SYNOPSIS, DESCRIPTION (the long help), OPTIONS (local and inherited flags
// as help shows them), EXIT STATUS, ENVIRONMENT (the variables of the
// command and of the commands above it), EXAMPLES (the long help's closing
// "Examples:" block) and SEE ALSO. The root's page lists every command instead. `date` and
// `source` fill the page's header and footer.
std::string manPage(Command& cmd, std::string_view date, std::string_view source);

// The file name of a command's page: the command path joined by hyphens,
// section 1 ("brask-pr-create.1").
std::string manPageName(const Command& cmd);

// The commands that get a page: the root and every runnable command that is
// not hidden (nor under a hidden one), in tree order.
std::vector<Command*> manPageCommands(Command& root);

// Runs the tree over argv (without the program name). Writes help and errors
// as the layer prints them; returns the error that the entry prints once more.
Result<void> execute(Command& root, Context& ctx, const Args& argv);

// The Levenshtein distance, for suggestions.
int editDistance(std::string_view a, std::string_view b);

}  // namespace brask::cli
