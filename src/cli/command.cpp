// Command records, flag storage and the help and usage texts.
#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.h"

namespace brask::cli {

namespace {

// Holds the command tree with its flags and renders help and usage text from them. Registering a
// flag writes the default into the caller's variable at once and keeps a pointer to it; Flag::set
// later parses into that same variable and marks the flag changed. Lazily added children sit in
// the tree as summaries until findChild or children() replaces them in place, while listedChildren
// reads them as they are. usageText first makes sure the help flag exists, then passes local and
// inherited flags through describeFlag and flagUsages.
const char* typeName(FlagType t) {
  switch (t) {
    case FlagType::string: return "string";
    case FlagType::integer: return "int";
    case FlagType::int64: return "int64";
    case FlagType::boolean: return "bool";
    case FlagType::duration: return "duration";
    case FlagType::stringArray: return "stringArray";
  }
  return "";
}

// Compares the stored text, not the value, so it relies on the spelling that registration puts in
// defValue: "0" from std::to_string, "false" for a bool, "[]" for an array. A new spelling there
// must be accepted here too, or help starts printing a note for a zero default.
bool defaultIsZero(const Flag& f) {
  switch (f.type) {
    case FlagType::boolean: return f.defValue == "false";
    case FlagType::duration: return f.defValue == "0" || f.defValue == "0s";
    case FlagType::integer:
    case FlagType::int64: return f.defValue == "0";
    case FlagType::string: return f.defValue.empty();
    case FlagType::stringArray: return f.defValue == "[]";
  }
  return true;
}

std::string flagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::string> lines;
  // The help column is known only once the widest flag has been measured, so lines are collected
  // first and padded in the second loop. Hidden flags are skipped before measuring and cannot
  // widen the column.
  std::size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    std::string line =
        f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : fmt::format("      --{}", f->name);
    FlagHelp h = describeFlag(*f);
    if (!h.varname.empty()) line += " " + h.varname;
    // The NUL marks where the padding goes and is counted in maxlen. With "  -h, --help" (12) and
    // "      --name string" (19), maxlen is 20; the first line gets 1 + 8 + 1 spaces and the
    // second 1 + 1 + 1, so both help texts start at column 22, which is maxlen + 2.
    line += '\0';
    maxlen = std::max(maxlen, line.size());
    line += h.usage;
    if (!h.defaultNote.empty()) line += " " + h.defaultNote;
    lines.push_back(std::move(line));
  }
  std::string out;
  for (const std::string& line : lines) {
    auto sidx = line.find('\0');
    std::string rest = line.substr(sidx + 1);
    // Continuation lines of a multi-line help text line up under the first.
    std::string pad(maxlen + 2, ' ');
    std::string wrapped;
    for (char c : rest) {
      wrapped += c;
      if (c == '\n') wrapped += pad;
    }
    out += line.substr(0, sidx) + " " + std::string(maxlen - sidx, ' ') + " " + wrapped + "\n";
  }
  return out;
}

// Takes the final newline off a rendered block, so usageText can test it for emptiness and put its
// own blank line between sections.
std::string trimTrailingSpace(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

std::vector<const Flag*> sortedFlags(std::vector<const Flag*> v) {
  std::sort(v.begin(), v.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return v;
}

}  // namespace

// --- flags ------------------------------------------------------------------

// The placeholder and the unquoted help text are derived as pflag derives
// them.
FlagHelp describeFlag(const Flag& f) {
  FlagHelp h;
  h.usage = f.usage;
  auto i = f.usage.find('`');
  // A missing first backquote passes npos on to j. With only one backquote j is npos as well, so
  // the text stays as written and the placeholder comes from the type. "write to `file` now" gives
  // the placeholder "file" and the text "write to file now".
  auto j = i == std::string::npos ? i : f.usage.find('`', i + 1);
  if (j != std::string::npos) {
    h.varname = f.usage.substr(i + 1, j - i - 1);
    h.usage = f.usage.substr(0, i) + h.varname + f.usage.substr(j + 1);
  } else if (f.type == FlagType::int64) {
    // An int64 flag shows the same placeholder as an int. A bool falls through both branches and
    // keeps an empty one, since it can be given without a value.
    h.varname = "int";
  } else if (f.type != FlagType::boolean) {
    h.varname = typeName(f.type);
  }
  if (!defaultIsZero(f))
    h.defaultNote = fmt::format("(default {})", f.type == FlagType::string ? text::quote(f.defValue) : f.defValue);
  return h;
}

// The pointer held in target must match type, or std::get throws; the FlagSet functions set the
// two together. A value that fails to parse returns early, leaving the target and changed as they
// were.
Result<void> Flag::set(std::string_view value) {
  switch (type) {
    case FlagType::string: *std::get<std::string*>(target) = std::string(value); break;
    case FlagType::integer: {
      BRASK_TRY_ASSIGN(auto v, text::parseInt(value, 64));
      // Parsing at 64 bits and checking afterwards keeps the cast below from altering the number:
      // 3000000000 parses, exceeds 2147483647 and is reported as out of range.
      if (v < INT32_MIN || v > INT32_MAX)
        return fail(fmt::format("strconv.ParseInt: parsing {}: value out of range", text::quote(value)));
      *std::get<int*>(target) = static_cast<int>(v);
      break;
    }
    case FlagType::int64: {
      BRASK_TRY_ASSIGN(auto v, text::parseInt(value, 64));
      *std::get<std::int64_t*>(target) = v;
      break;
    }
    case FlagType::boolean: {
      BRASK_TRY_ASSIGN(auto v, text::parseBool(value));
      *std::get<bool*>(target) = v;
      break;
    }
    case FlagType::duration: {
      BRASK_TRY_ASSIGN(auto v, text::parseDuration(value));
      *std::get<std::chrono::nanoseconds*>(target) = v;
      break;
    }
    case FlagType::stringArray: {
      auto* vec = std::get<std::vector<std::string>*>(target);
      // The first value given replaces the default; later ones append.
      if (!changed) vec->clear();
      // Each value is stored whole, with no splitting at commas. Given twice, with b and then c,
      // the list becomes [b] and then [b, c].
      vec->emplace_back(value);
      break;
    }
  }
  // Set only after the switch, because the array case reads the old state to tell the first value
  // from later ones.
  changed = true;
  return {};
}

// Flags live behind unique_ptr, so the returned reference and the pointers from find stay valid
// while the vector grows.
Flag& FlagSet::add(std::unique_ptr<Flag> f) {
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// The target gets its default before def is moved into defValue, so the option is filled even when
// the flag is never given. Only the pointer is kept: the target must outlive any parsing.
Flag& FlagSet::string(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->type = FlagType::string;
  f->usage = std::move(usage);
  f->defValue = std::move(def);
  f->target = target;
  return add(std::move(f));
}

Flag& FlagSet::integer(int* target, std::string name, int def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->type = FlagType::integer;
  f->usage = std::move(usage);
  f->defValue = std::to_string(def);
  f->target = target;
  return add(std::move(f));
}

Flag& FlagSet::int64(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->type = FlagType::int64;
  f->usage = std::move(usage);
  f->defValue = std::to_string(def);
  f->target = target;
  return add(std::move(f));
}

Flag& FlagSet::boolean(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->type = FlagType::boolean;
  f->usage = std::move(usage);
  f->defValue = def ? "true" : "false";
  f->target = target;
  return add(std::move(f));
}

Flag& FlagSet::duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                        std::string usage) {
  *target = def;
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->type = FlagType::duration;
  f->usage = std::move(usage);
  f->defValue = text::formatDuration(def);
  f->target = target;
  return add(std::move(f));
}

// Takes no default: the target is emptied, and "[]" is the text defaultIsZero looks for, so help
// adds no note.
Flag& FlagSet::stringArray(std::vector<std::string>* target, std::string name, std::string usage) {
  target->clear();
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->type = FlagType::stringArray;
  f->usage = std::move(usage);
  f->defValue = "[]";
  f->target = target;
  return add(std::move(f));
}

Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::findShort(char c) {
  for (auto& f : flags_)
    if (f->shorthand == c) return f.get();
  return nullptr;
}

// --- commands ---------------------------------------------------------------

Command& Command::add(std::unique_ptr<Command> child) {
  // The back pointer is what commandPath, root and the lookup of inherited flags climb, so the
  // parent must stay at its address.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// The reference returned by add is dropped on purpose: the stub is destroyed when build swaps in
// the real command.
void Command::addLazy(const CommandSummary& summary, MakeFunc make) {
  auto stub = std::make_unique<Command>(summary);
  stub->make_ = std::move(make);
  add(std::move(stub));
}

Command* Command::build(std::size_t i) const {
  std::unique_ptr<Command>& c = children_[i];
  if (c->make_) {
    std::unique_ptr<Command> built = c->make_();
    // Copied before the assignment below destroys the stub. Without it the built command would
    // count as a root, losing its path prefix and the persistent flags above it. Pointers to the
    // stub taken earlier, such as those from listedChildren, are dead after the swap.
    built->parent_ = c->parent_;
    c = std::move(built);
  }
  return c.get();
}

const std::vector<std::unique_ptr<Command>>& Command::children() const {
  for (std::size_t i = 0; i < children_.size(); ++i) build(i);
  return children_;
}

std::string Command::name() const {
  auto sp = use.find(' ');
  return sp == std::string::npos ? use : use.substr(0, sp);
}

std::string Command::commandPath() const {
  if (parent_ == nullptr) return name();
  return parent_->commandPath() + " " + name();
}

// The parent contributes its path of bare names, this command its full use text. "view <id>" under
// "app" gives "app view <id> [flags]"; a use text that places [flags] itself is left alone.
std::string Command::useLine() const {
  std::string line = parent_ ? parent_->commandPath() + " " + use : use;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

Command* Command::findChild(std::string_view nameOrAlias) const {
  for (std::size_t i = 0; i < children_.size(); ++i) {
    const Command& c = *children_[i];
    // Names are compared on the stub, so only the matching child is built. That build may destroy
    // the object c refers to, hence the immediate return.
    if (c.name() == nameOrAlias) return build(i);
    for (auto& a : c.aliases)
      if (a == nameOrAlias) return build(i);
  }
  return nullptr;
}

Command& Command::root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

void Command::ensureHelpFlag() {
  if (helpFlagAdded_) return;
  // The guard makes repeated calls harmless. The first call should come after the command's flags
  // are registered and its parent is set, since both decide whether the short letters are free.
  helpFlagAdded_ = true;
  if (flags_.find("help") == nullptr) {
    Flag& f = flags_.boolean(&helpRequested_, "help", false, "help for " + name());
    // The new flag has no shorthand yet and cannot match itself. If this command or a persistent
    // flag above it already uses the letter, only the long form remains.
    if (lookupShort('h') == nullptr) f.shorthand = 'h';
  }
  if (parent_ == nullptr && !version.empty() && flags_.find("version") == nullptr) {
    Flag& f = flags_.boolean(&versionRequested_, "version", false, "version for " + name());
    if (lookupShort('v') == nullptr) f.shorthand = 'v';
  }
}

Flag* Command::lookupFlag(std::string_view n) {
  if (Flag* f = flags_.find(n)) return f;
  // Only persistent flags are searched on the way up; an ancestor's own local flags are not
  // accepted here.
  for (Command* c = this; c != nullptr; c = c->parent_)
    if (Flag* f = c->persistent_.find(n)) return f;
  return nullptr;
}

Flag* Command::lookupShort(char ch) {
  if (Flag* f = flags_.findShort(ch)) return f;
  for (Command* c = this; c != nullptr; c = c->parent_)
    if (Flag* f = c->persistent_.findShort(ch)) return f;
  return nullptr;
}

bool Command::flagChanged(std::string_view n) {
  Flag* f = lookupFlag(n);
  return f != nullptr && f->changed;
}

std::vector<const Flag*> Command::localFlags() {
  ensureHelpFlag();
  std::vector<const Flag*> local;
  for (auto& f : flags_.all()) local.push_back(f.get());
  // A persistent flag with the name of a local one is left out, because lookupFlag would pick the
  // local one.
  for (auto& f : persistent_.all())
    if (flags_.find(f->name) == nullptr) local.push_back(f.get());
  return sortedFlags(std::move(local));
}

std::vector<const Flag*> Command::inheritedFlags() {
  ensureHelpFlag();
  // The walk below starts at the parent and appends as it goes, so nearer flags are already here
  // when a farther one of the same name is tested.
  std::vector<const Flag*> inherited;
  // A flag of this command, or of a nearer parent, hides one further up.
  auto shadowed = [&](const std::string& n) {
    return flags_.find(n) != nullptr || persistent_.find(n) != nullptr ||
           std::any_of(inherited.begin(), inherited.end(), [&](const Flag* f) { return f->name == n; });
  };
  for (Command* c = parent_; c != nullptr; c = c->parent_)
    for (auto& f : c->persistent_.all())
      if (!shadowed(f->name)) inherited.push_back(f.get());
  return sortedFlags(std::move(inherited));
}

// The pointers may refer to stubs, so use the list before anything calls findChild or children().
std::vector<const Command*> Command::listedChildren() const {
  std::vector<const Command*> out;
  for (const auto& c : children_)
    if (!c->hidden) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

std::string Command::usageText() {
  ensureHelpFlag();
  // Each section brings its own leading line breaks and ends without one, so any of them can be
  // absent without leaving a gap; the final newline is added once at the end.
  std::string out = "Usage:";
  if (runnable()) out += "\n  " + useLine();
  const std::vector<const Command*> cmds = listedChildren();
  const bool hasAvailable = !cmds.empty();
  if (hasAvailable) out += "\n  " + commandPath() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + name();
    for (auto& a : aliases) out += ", " + a;
  }
  if (hasAvailable) {
    std::size_t pad = 11;  // the help layer pads names to at least 11
    for (const Command* c : cmds) pad = std::max(pad, c->name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : cmds) out += "\n  " + text::padRight(c->name(), pad) + " " + c->shortDesc;
  }
  std::string lf = trimTrailingSpace(flagUsages(localFlags()));
  if (!lf.empty()) out += "\n\nFlags:\n" + lf;
  std::string gf = trimTrailingSpace(flagUsages(inheritedFlags()));
  if (!gf.empty()) out += "\n\nGlobal Flags:\n" + gf;
  if (hasAvailable) out += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

std::string Command::helpText() {
  std::string head = trimTrailingSpace(longDesc.empty() ? shortDesc : longDesc);
  std::string out;
  if (!head.empty()) out = head + "\n\n";
  if (runnable() || hasSubcommands()) out += usageText();
  return out;
}

// Case is ignored, and two swapped letters count as two edits: "psuh" and "push" are 2 apart.
int editDistance(std::string_view a, std::string_view b) {
  std::string s = text::toLower(a), t = text::toLower(b);
  std::vector<int> prev(t.size() + 1), cur(t.size() + 1);
  // Row zero is the cost of building each prefix of t from nothing. If s is empty the main loop
  // never runs and this row gives the answer, the length of t.
  for (std::size_t j = 0; j <= t.size(); ++j) prev[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= s.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= t.size(); ++j) {
      int cost = s[i - 1] == t[j - 1] ? 0 : 1;
      // The cheapest of dropping a letter of s, inserting one of t, or matching or replacing the
      // pair.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // The finished row becomes prev, which is why the result is read from prev and not from cur.
    std::swap(prev, cur);
  }
  return prev[t.size()];
}

}  // namespace brask::cli
