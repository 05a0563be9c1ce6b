/*
 * Fetches pod log lines from Loki over HTTP, once for a past window or repeatedly until stopped.
 * The options become a LogQL query, which goes into a range-query URL with the window's bounds;
 * the answer's streams are flattened into one time-ordered list, then filtered and printed. The
 * query, duration and grep pattern are checked before the first request. In follow mode the
 * polling loop and whoever asks for a stop share a followStop, whose mutex guards the stop flag
 * and the client, so that a stop reaches both a wait between polls and a request in flight.
 */
#include "cluster/logs.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>

#include "core/json.h"
#include "core/signals.h"
#include "core/terminal.h"
#include "core/text.h"

namespace brask::cluster {

namespace {

constexpr const char* kLogsLong =
    "Query the in-cluster Loki instance for pod logs.\n"
    "\n"
    "A LogQL stream selector is built from the label flags (--namespace, --pod,\n"
    "--container; at least one is required). A --pod value holding any of\n"
    ". * + ? [ ] ( ) { } | ^ $ is matched as a regular expression. Matching lines\n"
    "of the --since window are printed in chronological order as\n"
    "\"[pod][container] line\". --grep filters lines by a regular expression;\n"
    "--follow keeps polling for new lines every 2s until Ctrl-C.\n"
    "\n"
    "Examples:\n"
    "  brask logs --namespace experimental-rowmount\n"
    "  brask logs --namespace agents --pod kube-slot-1-0 --since 30m\n"
    "  brask logs --namespace agents --container agent --grep \"error\"\n"
    "  brask logs --namespace dev --pod forgejo-0 --limit 200\n"
    "  brask logs --namespace agents --follow\n"
    "  brask logs -n agents -f --grep \"error\"\n";

// The characters that make a --pod value a regular expression.
constexpr std::string_view kPodRegexChars = ".*+?[](){}|^$";

// How Go's regexp package words a compile error, so that a bad --grep reads
// the same as LogQL's own complaints about it.
std::string regexpErrorText(const RE2& re) {
  // Kept for codes the switch does not list, so that those still produce a message.
  const char* what = "regexp/syntax: internal error";
  switch (re.error_code()) {
    case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
    case RE2::ErrorBadCharClass: what = "invalid character class"; break;
    case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
    case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
    case RE2::ErrorMissingParen: what = "missing closing )"; break;
    case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
    case RE2::ErrorTrailingBackslash: what = "trailing backslash at end of expression"; break;
    case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
    case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
    case RE2::ErrorRepeatOp: what = "invalid nested repetition operator"; break;
    case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
    case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
    case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
    case RE2::ErrorPatternTooLarge: what = "expression too large"; break;
    default: break;
  }
  // The argument is the part RE2 objects to: the pattern "*a" gives "error parsing regexp: missing
  // argument to repetition operator: `*`".
  return fmt::format("error parsing regexp: {}: `{}`", what, re.error_arg());
}

Result<std::unique_ptr<RE2>> compileGrep(const std::string& pattern) {
  RE2::Options options;
  // RE2 logs a bad pattern by itself unless told not to; the error returned below already reports
  // it.
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return fail("invalid --grep regex", Error(regexpErrorText(*re)));
  return re;
}

std::int64_t unixNano(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Prints `lines`, only those `grep` finds a match in when it is set; the
// test runs on the printed text, prefix included.
void printLines(std::ostream& out, const std::vector<std::string>& lines, const RE2* grep) {
  for (const std::string& line : lines)
    if (grep == nullptr || RE2::PartialMatch(line, *grep)) out << outsideText(out, line, text::Layout::log) << '\n';
  // Flushing after each batch makes followed lines show up at every poll instead of when the
  // buffer fills.
  out.flush();
}

// The port of a URL's authority ("" when none), for the parser's check.
std::string_view authorityPort(std::string_view beforeQuery) {
  const std::size_t sep = beforeQuery.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view authority = beforeQuery.substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  // User information may hold a colon of its own, so it is cut off first: "user:pw@loki:3100"
  // becomes "loki:3100".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // The colons inside a bracketed IPv6 address are not port separators, so only what follows the
  // bracket is returned: "[::1]:3100" gives ":3100".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(close + 1);
  }
  // The colon stays in the result, so "loki:3100" gives ":3100", the form the caller's check
  // expects.
  const std::size_t colon = authority.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
}

}  // namespace

// Joins one matcher per label flag that is set and appends the grep as a line filter. Namespace
// "agents", pod "kube-slot-.*" and grep "error" give {namespace="agents", pod=~"kube-slot-.*"} |~
// "error".
Result<std::string> buildLogQLQuery(const LogsOptions& opts) {
  std::vector<std::string> matchers;
  if (!opts.namespace_.empty()) matchers.push_back("namespace=" + text::quote(opts.namespace_));
  if (!opts.pod.empty()) {
    // A single dot is enough to switch to =~, so the pod value "web.1" is matched as a pattern
    // while "web-1" is matched exactly.
    const bool regex = opts.pod.find_first_of(kPodRegexChars) != std::string::npos;
    matchers.push_back((regex ? "pod=~" : "pod=") + text::quote(opts.pod));
  }
  if (!opts.container.empty()) matchers.push_back("container=" + text::quote(opts.container));
  // A grep alone does not count, since a LogQL line filter has to follow a stream selector.
  if (matchers.empty()) return fail("at least one of --namespace, --pod, or --container is required");
  // Doubled braces are fmt's escape for literal ones; the inner pair is the placeholder.
  std::string query = fmt::format("{{{}}}", fmt::join(matchers, ", "));
  if (!opts.grep.empty()) query += " |~ " + text::quote(opts.grep);
  return query;
}

Result<std::chrono::nanoseconds> parseSinceDuration(std::string_view s) {
  return wrap(text::parseDuration(s), fmt::format("invalid duration {} (use e.g. 15m, 1h, 2h30m)", text::quote(s)));
}

// Appends the API path to the base URL, rejects what cannot be parsed, then rebuilds the query
// string. Parameters already in the base URL are kept unless they bear one of the five names set
// here.
Result<std::string> lokiRangeURL(std::string_view lokiURL, std::string_view query, std::int64_t startNano,
                                 std::int64_t endNano, int limit) {
  const std::string raw = std::string(lokiURL) + "/loki/api/v1/query_range";
  auto parseError = [&raw](std::string_view why) { return fail(fmt::format("parse {}: {}", text::quote(raw), why)); };
  for (char ch : raw) {
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control character
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return parseError("net/url: invalid control character in URL");
  }
  if (raw.starts_with(':')) return parseError("missing protocol scheme");

  // A fragment never reaches the server; the query is merged with ours.
  std::string_view rest = std::string_view(raw).substr(0, raw.find('#'));
  std::string_view oldQuery;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    oldQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (std::string_view port = authorityPort(rest); !port.empty()) {
    // The first character is tested separately below: ":3100" passes, ":31a" fails on its digits,
    // and "x" left after a closing bracket fails for lack of a colon.
    const bool digits = port.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
    if (port[0] != ':' || !digits) return parseError(fmt::format("invalid port {} after host", text::quote(port)));
  }

  auto values = http::parseQuery(oldQuery);
  // Old values must go first, as emplace does not replace an entry that exists; a limit in the
  // base URL would otherwise compete with ours.
  for (const char* key : {"direction", "end", "limit", "query", "start"}) values.erase(key);
  values.emplace("direction", "forward");
  values.emplace("end", std::to_string(endNano));
  values.emplace("limit", std::to_string(limit));
  values.emplace("query", std::string(query));
  values.emplace("start", std::to_string(startNano));
  return fmt::format("{}?{}", rest, http::encodeQuery(values));
}

// Flattens the streams under data.result into printable lines, oldest first. For pod "a" and
// container "c", the values ["2","x"] and ["1","y"] come out as "[a][c] y", then "[a][c] x". A
// missing data or result yields an empty list, while a value of the wrong type fails the whole
// decode.
Result<std::vector<std::string>> decodeLokiStreams(std::string_view body) {
  BRASK_TRY_ASSIGN(nlohmann::json j, json::parse(body));
  if (!j.is_null() && !j.is_object()) return fail(json::typeError(j, "", "object"));
  std::vector<entry> entries;
  BRASK_TRY_ASSIGN(const nlohmann::json* data, json::getObject(j, "data"));
  const nlohmann::json* streams = nullptr;
  if (data != nullptr) {
    BRASK_TRY_ASSIGN(streams, json::getArray(*data, "result"));
  }
  // The conditional produces a temporary array, which the range-for keeps alive for the whole
  // loop, so pointers into s stay valid within an iteration.
  for (const nlohmann::json& s : streams != nullptr ? *streams : nlohmann::json::array()) {
    if (!s.is_null() && !s.is_object()) return fail(json::typeError(s, "result", "object"));
    BRASK_TRY_ASSIGN(const nlohmann::json* labels, json::getObject(s, "stream"));
    std::string pod, container;
    if (labels != nullptr) {
      // Every label is checked, not just the two used below, so a non-string label anywhere in the
      // stream is an error.
      for (const auto& label : labels->items())
        if (!label.value().is_null() && !label.value().is_string())
          return fail(json::typeError(label.value(), label.key(), "string"));
      pod = json::getString(*labels, "pod").value_or("");
      container = json::getString(*labels, "container").value_or("");
    }
    // With only one of the two labels present the other's brackets stay empty, as in "[a][] ";
    // with neither there is no prefix.
    const std::string prefix = pod.empty() && container.empty() ? "" : fmt::format("[{}][{}] ", pod, container);

    BRASK_TRY_ASSIGN(const nlohmann::json* values, json::getArray(s, "values"));
    for (const nlohmann::json& pair : values != nullptr ? *values : nlohmann::json::array()) {
      if (!pair.is_null() && !pair.is_array()) return fail(json::typeError(pair, "values", "array"));
      std::string parts[2];
      // Elements past the second are ignored, and a short or null pair leaves the remaining parts
      // empty.
      for (std::size_t i = 0; i < 2 && i < pair.size(); ++i) {
        if (pair[i].is_null()) continue;
        if (!pair[i].is_string()) return fail(json::typeError(pair[i], "values", "string"));
        parts[i] = pair[i].get<std::string>();
      }
      // Trailing newlines are dropped because printLines ends each line itself. A timestamp that
      // does not parse counts as 0 and so sorts ahead of real ones.
      std::string_view line = parts[1];
      while (line.ends_with('\n')) line.remove_suffix(1);
      entries.push_back({text::parseDecimal(parts[0]).value_or(0), prefix + std::string(line)});
    }
  }
  // Equal timestamps keep the order of the answer: stream order, then value
  // order.
  std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.tsNano < b.tsNano; });
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (entry& e : entries) lines.push_back(std::move(e.line));
  return lines;
}

Result<std::vector<std::string>> lokiQueryRange(http::Client& client, std::string_view lokiURL, std::string_view query,
                                                std::chrono::system_clock::time_point start,
                                                std::chrono::system_clock::time_point end, int limit) {
  // A bad URL returns here, before anything is sent and without the "loki request" prefix used for
  // transport errors.
  BRASK_TRY_ASSIGN(std::string url, lokiRangeURL(lokiURL, query, unixNano(start), unixNano(end), limit));
  http::Request req;
  req.url = std::move(url);
  auto resp = client.send(req);
  if (!resp) return fail("loki request", std::move(resp.error()));
  // Only 200 counts as success; other 2xx codes are reported as errors too.
  if (resp->status != 200)
    return fail(fmt::format("loki HTTP {}: {}", resp->status, text::trimSpace(resp->body)), ErrorKind::http);
  return wrap(decodeLokiStreams(resp->body), "parsing response");
}

// Sets the flag, wakes a waiting loop and cancels the attached client. The client is copied under
// the lock but cancelled after its release, so the mutex is not held during that call and the copy
// keeps the client alive.
void followStop::request() {
  std::shared_ptr<http::Client> client;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    client = client_;
  }
  cv_.notify_all();
  if (client) client->cancel();
}

bool followStop::requested() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

// Returns true once a stop has been requested and false when the deadline passes first. The
// predicate covers spurious wake-ups and a stop requested before the wait began.
bool followStop::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return stopped_; });
}

// Covers a stop that came before there was a client to cancel. Both sides work under the same
// mutex, so either request() sees the client stored here, or this method sees the flag and cancels
// the client itself.
void followStop::attach(std::shared_ptr<http::Client> client) {
  bool stopped = false;
  {
    std::lock_guard lock(mu_);
    client_ = client;
    stopped = stopped_;
  }
  if (stopped && client) client->cancel();
}

Result<void> runLogs(Context& ctx, const LogsOptions& opts, const followSettings& follow) {
  BRASK_TRY_ASSIGN(std::string query, buildLogQLQuery(opts));
  BRASK_TRY_ASSIGN(std::chrono::nanoseconds since, parseSinceDuration(opts.since));
  // Stays null without --grep, which printLines takes as no filter.
  std::unique_ptr<RE2> grep;
  if (!opts.grep.empty()) {
    BRASK_TRY_ASSIGN(grep, compileGrep(opts.grep));
  }
  // Both bounds derive from one clock reading, so the window is as wide as --since asks: 15m
  // reaches from end minus 15 minutes to end.
  const auto end = ctx.now();
  const auto start = end - std::chrono::duration_cast<std::chrono::system_clock::duration>(since);

  if (!opts.follow) {
    auto client = ctx.newHttpClient({.timeout = kLokiRequestTimeout});
    BRASK_TRY_ASSIGN(std::vector<std::string> lines,
                     lokiQueryRange(*client, opts.lokiURL, query, start, end, opts.limit));
    if (lines.empty())
      ctx.out << "No logs found.\n";
    else
      printLines(ctx.out, lines, grep.get());
    return {};
  }

  // The signals are taken before the first request, so that a Ctrl-C while
  // it waits on Loki ends the command as cleanly as one between polls. The
  // watcher blocks them before the HTTP client can start a thread.
  followStop ownStop;
  followStop& stop = follow.stop != nullptr ? *follow.stop : ownStop;
  // Declared after ownStop and so destroyed before it, since its handler holds a reference to the
  // stop object. When the caller supplies a stop, no signals are watched.
  std::optional<signals::TerminationWatcher> watcher;
  if (follow.stop == nullptr) watcher.emplace([&stop](int) { stop.request(); });

  // Shared with the stop object, which may cancel it from another thread while a request is
  // running here.
  std::shared_ptr<http::Client> client = ctx.newHttpClient({.timeout = kLokiRequestTimeout});
  stop.attach(client);
  auto first = lokiQueryRange(*client, opts.lokiURL, query, start, end, opts.limit);
  // A cancelled request also comes back as an error, so the flag decides whether this is a normal
  // end or a real failure.
  if (!first) {
    if (stop.requested()) return {};
    return fail(std::move(first.error()));
  }
  printLines(ctx.out, *first, grep.get());

  auto next = first->empty() ? end : ctx.now();
  // Waiting uses the steady clock, which changes to the system time do not affect; query bounds
  // need wall-clock time from ctx.now(). With a 2s interval and a tick at 10s, a poll finished at
  // 11s puts the next tick at 12s, and one finished at 13s puts it at 13s, so the next poll starts
  // at once.
  auto tick = std::chrono::steady_clock::now() + follow.interval;
  while (!stop.waitUntil(tick)) {
    // Read before the request, so lines stamped while it runs belong to the next window.
    const auto t = ctx.now();
    auto lines = lokiQueryRange(*client, opts.lokiURL, query, next, t, opts.limit);
    next = t;
    if (lines) {
      printLines(ctx.out, *lines, grep.get());
    } else if (!stop.requested()) {
      // Unlike a failure of the first request, one during polling is only reported and the loop
      // goes on; an error seen after a stop is left unreported.
      ctx.err << fmt::format("loki poll error: {}\n", lines.error().message());
      ctx.err.flush();
    }
    // A poll that outlasted the interval delays the next tick; ticks are
    // never made up for.
    tick = std::max(tick + follow.interval, std::chrono::steady_clock::now());
  }
  return {};
}

std::unique_ptr<cli::Command> makeLogsCommand() {
  auto cmd = std::make_unique<cli::Command>(kLogsSummary);
  cmd->longDesc = kLogsLong;
  // The flags hold raw pointers into this object, so the run closure shares its ownership and
  // keeps it alive as long as the command can run.
  auto opts = std::make_shared<LogsOptions>();
  auto& f = cmd->flags();
  f.string(&opts->namespace_, "namespace", "", "Kubernetes namespace").shorthand = 'n';
  f.string(&opts->pod, "pod", "", "Pod name or regex (e.g. kube-slot-.*)").shorthand = 'p';
  f.string(&opts->container, "container", "", "Container name").shorthand = 'c';
  f.string(&opts->since, "since", "15m", "How far back to fetch logs (e.g. 15m, 1h, 2h30m)");
  f.integer(&opts->limit, "limit", 100, "Maximum number of log lines to return");
  f.string(&opts->grep, "grep", "", "Regex filter applied to log lines");
  f.boolean(&opts->follow, "follow", false, "Stream new log lines every 2s until Ctrl-C").shorthand = 'f';
  f.string(&opts->lokiURL, "loki-url", site::kLokiURL, "Loki base URL");
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args&) { return runLogs(ctx, *opts, {}); };
  return cmd;
}

}  // namespace brask::cluster
