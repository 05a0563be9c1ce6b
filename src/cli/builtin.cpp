// The layer's own commands: help, completion scripts, the hidden
// completion request that the scripts call, and the hidden man-page
// generator that the build runs.
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "cli/command.h"
#include "core/fs.h"
#include "core/text.h"
#include "core/timefmt.h"

namespace brask::cli {

// Both callers below use the returned pointer without a null test, so it has to name a command
// even when no word matches; help detects that case by getting the root back with words left in
// `rest`.
Command* findCommand(Command& root, const Args& words, Args* rest);

namespace {

// Bits of the directive line that ends a completion answer.
constexpr int kDirectiveNoSpace = 2;
// Asks the shell not to offer file names when there are no candidates. complete() sends it as ":4"
// for flags and sub-commands, and answers ":0" where a file name may fit.
constexpr int kDirectiveNoFileComp = 4;

// Quotes each word by itself, puts one space between neighbours and brackets around the whole; an
// empty list gives "[]".
std::string backquoteList(const Args& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += " ";
    out += text::backquote(words[i]);
  }
  return out + "]";
}

constexpr CommandSummary kHelpSummary{"help [command]", "Help about any command"};
constexpr CommandSummary kCompletionSummary{"completion", "Generate the autocompletion script for the specified shell"};
constexpr std::string_view kCompleteRequestDesc = "Request shell completion choices for the specified command-line";
constexpr CommandSummary kCompleteSummary{"__complete", kCompleteRequestDesc, true};
constexpr CommandSummary kCompleteNoDescSummary{"__completeNoDesc", kCompleteRequestDesc, true};
constexpr CommandSummary kVersionSummary{"version", "Print the version of this program"};
constexpr CommandSummary kManSummary{"__man <dir>", "Write a man page for every command into a directory", true};

// `rootName` serves the help text only; the run function finds the live root through the command
// it is called on.
std::unique_ptr<Command> makeHelpCommand(const std::string& rootName) {
  auto cmd = std::make_unique<Command>(kHelpSummary);
  cmd->longDesc = "Help provides help for any command in the application.\nSimply type " + rootName +
                  " help [path to command] for full details.";
  cmd->run = [](Context& ctx, Command& self, const Args& args) -> Result<void> {
    Command& root = self.root();
    Args rest;
    Command* target = findCommand(root, args, &rest);
    // Only a path whose first word leads nowhere is an error. No words at all leave `rest` empty
    // and print the root's help, and words left over after a command was found are ignored in
    // favour of that command's help.
    bool unresolved = target == &root && !rest.empty();
    if (unresolved) {
      ctx.err << "Unknown help topic " << backquoteList(args) << "\n";
      ctx.err << root.usageText();
      return fail(Error());  // told above; the exit status is all that is left
    }
    ctx.out << target->helpText();
    return {};
  };
  return cmd;
}

// The version alone, so that a script can take the whole line.
std::unique_ptr<Command> makeVersionCommand() {
  auto cmd = std::make_unique<Command>(kVersionSummary);
  cmd->longDesc =
      "Print the version of this program and nothing else: the release, and after a \"+\" the\n"
      "commit it was built from when it was built from a git checkout.";
  cmd->args = ArgRule::noArgs();
  cmd->run = [](Context& ctx, Command& self, const Args&) -> Result<void> {
    // Never an empty line, since addBuiltinCommands registers this command only for a root that
    // has a version.
    ctx.out << self.root().version << '\n';
    return {};
  };
  return cmd;
}

// --- completion scripts -----------------------------------------------------

std::string bashScript(const std::string& prog, bool descriptions) {
  // The choice of request command is written into the script, so whether descriptions are asked
  // for is settled at generation and not at each key press.
  std::string req = descriptions ? "__complete" : "__completeNoDesc";
  // Doubled braces are fmt's escape for single ones in the script. The words between the program
  // and the cursor go out first and the current word last, even when empty, as complete() expects.
  // Command substitution strips the final line feed, so the text after the last remaining one is
  // the directive. With candidates "logs<TAB>text" and ":4", COMPREPLY becomes "logs" alone; with
  // only ":0", the shell's default file completion takes over.
  return fmt::format(R"(# bash completion for {0}
# Load it in the current shell with:  source <({0} completion bash)

__{0}_complete() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}}
    local -a args=("${{COMP_WORDS[@]:1:COMP_CWORD-1}}")
    local out
    out=$("${{COMP_WORDS[0]}}" {1} "${{args[@]}}" "$cur" 2>/dev/null) || return 0
    local last=${{out##*$'\n'}}
    local directive=${{last#:}}
    [[ $directive =~ ^[0-9]+$ ]] || directive=0
    out=${{out%"$last"}}
    COMPREPLY=()
    local line
    while IFS= read -r line; do
        line=${{line%%$'\t'*}}
        [[ -n $line ]] && COMPREPLY+=("$line")
    done <<< "$out"
    if (( directive & {2} )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( ${{#COMPREPLY[@]}} == 0 )) && (( (directive & {3}) == 0 )); then
        compopt -o default 2>/dev/null
        COMPREPLY=()
    fi
    return 0
}}

complete -F __{0}_complete {0}
)",
                     prog, req, kDirectiveNoSpace, kDirectiveNoFileComp);
}

std::string zshScript(const std::string& prog, bool descriptions) {
  std::string req = descriptions ? "__complete" : "__completeNoDesc";
  // _describe takes the first unescaped colon as the border between word and description, so
  // colons inside a word are escaped: "a:b<TAB>text" becomes "a\:b:text". The closing test lets
  // the same text work in two ways: autoloaded from a file, the function is called straight away;
  // sourced, it is registered with compdef.
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}
# Load it in the current shell with:  source <({0} completion zsh)

_{0}() {{
    local -a words_before candidates
    words_before=("${{(@)words[2,CURRENT-1]}}")
    local out
    out=$("${{words[1]}}" {1} "${{words_before[@]}}" "${{words[CURRENT]}}" 2>/dev/null) || return 1
    local -a lines
    lines=("${{(@f)out}}")
    local directive=${{lines[-1]#:}}
    lines=("${{(@)lines[1,-2]}}")
    local line
    for line in "${{lines[@]}}"; do
        [[ -z $line ]] && continue
        if [[ $line == *$'\t'* ]]; then
            candidates+=("${{${{line%%$'\t'*}}//:/\\:}}:${{line#*$'\t'}}")
        else
            candidates+=("${{line//:/\\:}}")
        fi
    done
    if (( ${{#candidates}} > 0 )); then
        _describe -t commands '{0}' candidates
        return
    fi
    if (( (directive & {2}) == 0 )); then
        _files
    fi
}}

if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
    _{0} "$@"
else
    compdef _{0} {0}
fi
)",
                     prog, req, kDirectiveNoSpace, kDirectiveNoFileComp);
}

std::string fishScript(const std::string& prog, bool descriptions) {
  std::string req = descriptions ? "__complete" : "__completeNoDesc";
  // fish splits the captured output at line feeds, so the last element is the directive and is
  // removed before the candidates are printed. The tab stays in each line because fish itself
  // separates the description there.
  return fmt::format(R"(# fish completion for {0}
# Load it in the current shell with:  {0} completion fish | source

function __{0}_complete
    set -l args (commandline -opc)
    set -e args[1]
    set -l cur (commandline -ct)
    set -l out ({0} {1} $args $cur 2>/dev/null)
    or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    for line in $out
        test -n "$line"; and echo $line
    end
    if test (count $out) -eq 0; and test (math "$directive & {2}") -eq 0
        __fish_complete_path $cur
    end
end

complete -c {0} -f -a '(__{0}_complete)'
)",
                     prog, req, kDirectiveNoFileComp);
}

std::string powershellScript(const std::string& prog, bool descriptions) {
  std::string req = descriptions ? "__complete" : "__completeNoDesc";
  // An empty current word is not among the parsed elements, so everything after the program name
  // is passed on; otherwise the last element is the word being completed and is left out. For
  // "brask ci lo" the last index is 2 and only "ci" goes before "lo". For "brask c" it is 1, and
  // the test for 2 avoids the range 1..0, which PowerShell would count downwards.
  return fmt::format(R"(# powershell completion for {0}
# Load it in the current shell with:  {0} completion powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -CommandName '{0}' -Native -ScriptBlock {{
    param($WordToComplete, $CommandAst, $CursorPosition)
    $elements = $CommandAst.CommandElements | ForEach-Object {{ $_.ToString() }}
    $before = @()
    if ($elements.Count -gt 1) {{
        $last = $elements.Count - 1
        if ($WordToComplete -eq '') {{ $before = $elements[1..$last] }}
        elseif ($last -ge 2) {{ $before = $elements[1..($last - 1)] }}
    }}
    $out = & '{0}' {1} @before "$WordToComplete" 2>$null
    if (-not $out) {{ return }}
    $directive = [int]($out[-1] -replace '^:', '')
    $lines = @($out | Select-Object -SkipLast 1)
    if ($lines.Count -eq 0 -and ($directive -band {2}) -eq 0) {{ return }}
    foreach ($line in $lines) {{
        if ($line -eq '') {{ continue }}
        $parts = $line -split "`t", 2
        $desc = if ($parts.Count -gt 1) {{ $parts[1] }} else {{ $parts[0] }}
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $desc)
    }}
}}
)",
                     prog, req, kDirectiveNoFileComp);
}

struct CompletionOptions {
  // Phrased as a negative so that the default, false, means descriptions are included; the run
  // function inverts it for the script builders.
  bool noDescriptions = false;
};

// `script` is stored as a plain function pointer and called only at run time, with the root's name
// as it is then; `prog` and `howToLoad` go into the help text.
std::unique_ptr<Command> makeShellCommand(const std::string& shell, const std::string& prog,
                                          std::string (*script)(const std::string&, bool),
                                          const std::string& howToLoad) {
  auto cmd = std::make_unique<Command>(shell, "Generate the autocompletion script for " + shell);
  cmd->longDesc = fmt::format(
      "Generate the autocompletion script for the {0} shell.\n\n"
      "The script asks {1} itself what to complete, so it stays current as {1} gains commands.\n\n"
      "To load completions in your current shell session:\n\n"
      "\t{2}\n\n"
      "To load completions for every new session, add that line to your shell's start-up file.\n",
      shell, prog, howToLoad);
  cmd->args = ArgRule::noArgs();
  // The flag parser writes through a raw pointer into this object after the builder has returned,
  // so the run function holds a share to keep it alive.
  auto opts = std::make_shared<CompletionOptions>();
  cmd->flags().boolean(&opts->noDescriptions, "no-descriptions", false, "disable completion descriptions");
  cmd->run = [opts, script](Context& ctx, Command& self, const Args&) -> Result<void> {
    ctx.out << script(self.root().name(), !opts->noDescriptions);
    return {};
  };
  return cmd;
}

std::unique_ptr<Command> makeCompletionCommand(const std::string& prog) {
  auto cmd = std::make_unique<Command>(kCompletionSummary);
  cmd->longDesc = fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n",
      prog);
  cmd->args = ArgRule::noArgs();
  // The loading line also stands in the head comment of the script itself, so change the two
  // together. fish and PowerShell read the script from a pipe, the other two source it.
  cmd->add(makeShellCommand("bash", prog, bashScript, fmt::format("source <({} completion bash)", prog)));
  cmd->add(makeShellCommand("zsh", prog, zshScript, fmt::format("source <({} completion zsh)", prog)));
  cmd->add(makeShellCommand("fish", prog, fishScript, fmt::format("{} completion fish | source", prog)));
  cmd->add(makeShellCommand("powershell", prog, powershellScript,
                            fmt::format("{} completion powershell | Out-String | Invoke-Expression", prog)));
  return cmd;
}

// Tells whether the word after `word` belongs to it as a value, which complete() must know before
// offering anything.
bool flagTakesValue(Command& c, const std::string& word) {
  // In "--name=value" the value is already there, so the next word stands on its own.
  if (word.find('=') != std::string::npos) return false;
  Flag* f = nullptr;
  if (text::startsWith(word, "--"))
    f = c.lookupFlag(word.substr(2));
  else if (word.size() == 2 && word[0] == '-')
    f = c.lookupShort(word[1]);
  // An unknown flag counts as taking no value, and a boolean one never claims the next word.
  return f != nullptr && f->type != FlagType::boolean;
}

// Answers one completion request: candidates a line each ("word" or
// "word<TAB>description"), then ":<directive>".
void complete(Context& ctx, Command& root, const Args& args, bool descriptions) {
  // The last argument is the word under the cursor, empty after a space. {"ci", "lo"} splits into
  // before {"ci"} and cur "lo"; no arguments at all give an empty `before` and an empty `cur`.
  Args before(args.begin(), args.end() - (args.empty() ? 0 : 1));
  std::string cur = args.empty() ? "" : args.back();
  Args rest;
  // Only finished words choose the command: with the cursor still on "ci", the candidates are the
  // root's children and not those of ci.
  Command* cmd = findCommand(root, before, &rest);
  auto emit = [&](const std::string& word, const std::string& desc) {
    // An empty `cur` is a prefix of everything, so nothing is filtered out then.
    if (!text::startsWith(word, cur)) return;
    ctx.out << word;
    if (descriptions && !desc.empty()) ctx.out << '\t' << desc;
    ctx.out << '\n';
  };
  int directive = 0;
  // Tested before the dash case because a flag's value may itself begin with a dash. After "__man
  // --source" nothing is emitted and the answer is just ":0", which leaves file names open.
  if (!before.empty() && flagTakesValue(*cmd, before.back())) {
    // The word is a flag's value: leave it to the shell's file completion.
  } else if (text::startsWith(cur, "-")) {
    // Past the "=" the word is a value and no longer a flag name, so no candidates are given.
    if (cur.find('=') == std::string::npos) {
      // Has to run before the flags are gathered, or --help could be absent from the candidates.
      cmd->ensureHelpFlag();
      std::vector<const Flag*> flags;
      for (auto& f : cmd->flags().all()) flags.push_back(f.get());
      // Persistent flags apply to commands further down as well, so the walk starts at the command
      // itself and goes up through every parent to the root.
      for (Command* c = cmd; c != nullptr; c = c->parent())
        for (auto& f : c->persistentFlags().all()) flags.push_back(f.get());
      // The list was gathered from several sets, so without sorting its order would depend on how
      // deep the command sits.
      std::sort(flags.begin(), flags.end(), [](auto* a, auto* b) { return a->name < b->name; });
      for (const Flag* f : flags) {
        if (f->hidden) continue;
        emit("--" + f->name, f->usage);
        // "-" offers both forms, "-o" only a matching short one, and "--o" only long ones. The
        // size limit drops short forms once more than one letter follows the dash.
        if (f->shorthand && cur.size() <= 2 && !text::startsWith(cur, "--"))
          emit(std::string("-") + f->shorthand, f->usage);
      }
    }
    directive = kDirectiveNoFileComp;
  } else if (cmd->hasSubcommands()) {
    for (const Command* k : cmd->listedChildren()) emit(k->name(), k->shortDesc);
    directive = kDirectiveNoFileComp;
  }
  // Written in every case, even with no candidates, because the scripts take the last line as the
  // directive. A command without children reaches this with 0, so its arguments can be completed
  // as file names.
  ctx.out << ':' << directive << '\n';
}

// One builder serves both request names; they differ only in whether emit adds the tab and the
// description.
std::unique_ptr<Command> makeCompleteRequest(const CommandSummary& summary, bool descriptions) {
  auto cmd = std::make_unique<Command>(summary);
  cmd->disableFlagParsing = true;
  // Everything after the command name is the command line being completed,
  // flags included, so the layer must not parse them.
  cmd->run = [descriptions](Context& ctx, Command& self, const Args& args) -> Result<void> {
    // Reports success even when nothing matched: the scripts for bash, zsh and fish give up when
    // the call fails and would not read the directive.
    complete(ctx, self.root(), args, descriptions);
    return {};
  };
  return cmd;
}

// --- man pages --------------------------------------------------------------

struct ManOptions {
  // Empty means not given, in which case the run function puts the root's name and version
  // together.
  std::string source;
};

// The date a page shows: SOURCE_DATE_EPOCH when set, so that a package
// build gives the same pages every time, else today.
Result<std::string> manDate(const Context& ctx) {
  auto epoch = ctx.env.lookup("SOURCE_DATE_EPOCH");
  std::chrono::system_clock::time_point when = ctx.now();
  if (epoch) {
    auto secs = text::parseDecimal(*epoch);
    // A malformed value stops the run instead of falling back to today, which would quietly make
    // the pages differ between builds.
    if (!secs) return fail(fmt::format("invalid SOURCE_DATE_EPOCH {}", text::quote(*epoch)));
    when = std::chrono::system_clock::time_point(std::chrono::seconds(*secs));
  }
  // The layout is written as a sample date standing for year, month and day. UTC keeps the
  // builder's time zone from shifting the day: an epoch of 86400 gives 1970-01-02 everywhere.
  return timefmt::formatLayout(timefmt::Time::utc(when), "2006-01-02");
}

std::unique_ptr<Command> makeManCommand() {
  auto cmd = std::make_unique<Command>(kManSummary);
  cmd->longDesc =
      "Writes a man page, section 1, for every runnable command and one for the root command into the\n"
      "directory (created if missing), named after the command path joined by hyphens. Pages of\n"
      "commands that no longer exist are not removed.";
  // Guarantees that args[0] exists when the run function reads the directory from it.
  cmd->args = ArgRule::exactly(1);
  auto opts = std::make_shared<ManOptions>();
  cmd->flags().string(&opts->source, "source", "",
                      "program and version shown at the foot of each page (default: the program's name and version)");
  cmd->run = [opts](Context& ctx, Command& self, const Args& args) -> Result<void> {
    Command& root = self.root();
    // Settled before the directory is created, so a bad epoch leaves nothing behind on disk.
    BRASK_TRY_ASSIGN(std::string date, manDate(ctx));
    std::string source = opts->source;
    if (source.empty()) source = root.version.empty() ? root.name() : root.name() + " " + root.version;
    const std::string& dir = args[0];
    BRASK_TRY(fs::mkdirAll(dir, 0755));
    // The first page that cannot be written ends the loop with its error; pages written before it
    // stay in the directory.
    for (Command* c : manPageCommands(root))
      BRASK_TRY(fs::writeFile(dir + "/" + manPageName(*c), manPage(*c, date, source), 0644));
    return {};
  };
  return cmd;
}

}  // namespace

void addBuiltinCommands(Command& root) {
  // Copied into the lambdas by value, because they run after this function has returned and its
  // local string is gone.
  std::string prog = root.name();
  root.addLazy(kHelpSummary, [prog] { return makeHelpCommand(prog); });
  root.addLazy(kCompletionSummary, [prog] { return makeCompletionCommand(prog); });
  root.addLazy(kCompleteSummary, [] { return makeCompleteRequest(kCompleteSummary, true); });
  root.addLazy(kCompleteNoDescSummary, [] { return makeCompleteRequest(kCompleteNoDescSummary, false); });
  root.addLazy(kManSummary, makeManCommand);
  // Decided at registration, not at run time: a version set on the root afterwards would not bring
  // the command back.
  if (!root.version.empty()) root.addLazy(kVersionSummary, makeVersionCommand);
}

}  // namespace brask::cli
