/*
 * Queries a Sourcebot server over HTTPS and prints its repositories or search hits as plain text.
 * Both subcommands take the same path: resolve the token, build a request, pass it through
 * sourcebotCall, decode the JSON into records, format them and write the result. Any failure ends
 * that path early, and since the text is built whole before it is written, a failed call prints no
 * partial result. The constexpr field tables drive the decoding, and the host flag belongs to the
 * group, so both subcommands share one value.
 */
#include "cluster/codesearch.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>

#include <chrono>
#include <ostream>

#include "cluster/api_key.h"
#include "core/http.h"
#include "core/json.h"
#include "core/terminal.h"
#include "core/text.h"

namespace brask::cluster {

namespace {

// Given to the client that sourcebotCall builds for each request.
constexpr std::chrono::seconds kSourcebotTimeout{15};

// The man page generator refills lines at the margin but keeps indented ones as they are, so the
// sample queries must stay indented. Backslashes are doubled for C++ only; the reader sees \w and
// \.go$.
constexpr const char* kSearchLong =
    "Search code across repositories indexed by Sourcebot (Zoekt).\n"
    "\n"
    "Token is read from SOURCEBOT_TOKEN or ~/.config/brask/sourcebot-token.\n"
    "\n"
    "QUERY SYNTAX (Zoekt):\n"
    "  Literal text, case-insensitive by default; quote a phrase for an exact match:\n"
    "    brask codesearch search 'handleWakeup'\n"
    "    brask codesearch search '\"slot is busy\"'\n"
    "  Case-sensitive search:\n"
    "    brask codesearch search 'case:yes Dispatcher'\n"
    "  Regular expressions (RE2 syntax), also with case:yes:\n"
    "    brask codesearch search 'func \\w+Handler'\n"
    "    brask codesearch search 'case:yes ^type [A-Z]\\w+ struct'\n"
    "  Restrict by file path (a regular expression on the path):\n"
    "    brask codesearch search 'f:_test\\.go$ TestRoute'\n"
    "    brask codesearch search 'f:^src/cluster/ Result'\n"
    "  Restrict by language:\n"
    "    brask codesearch search 'lang:go http.Client'\n"
    "    brask codesearch search 'lang:python argparse'\n"
    "    brask codesearch search 'lang:typescript useEffect'\n"
    "  Symbol or identifier search over indexed definitions:\n"
    "    brask codesearch search 'sym:matrixSyncClient'   (an exact symbol name)\n"
    "    brask codesearch search 'sym:resolve'            (a prefix)\n"
    "  Restrict by repository:\n"
    "    brask codesearch search 'repo:brask-mirror relayCall'\n"
    "  Boolean operators: AND, OR, and a leading - to exclude a term:\n"
    "    brask codesearch search 'wakeup AND relay'\n"
    "    brask codesearch search 'TODO OR FIXME'\n"
    "    brask codesearch search 'TODO -(lang:go)'         (excludes all Go files)\n"
    "  Combined:\n"
    "    brask codesearch search 'repo:tenvik/brask lang:go f:dispatcher sym:Handle'\n"
    "    brask codesearch search 'case:yes lang:go -f:_test\\.go$ panic'\n"
    "\n"
    "EXAMPLES:\n"
    "  brask codesearch search \"func main\"\n"
    "  brask codesearch search \"repo:tenvik/brask matrixSendMessage\"\n"
    "  brask codesearch search \"lang:go sym:matrixSyncClient\"\n"
    "  brask codesearch search \"TODO\" --matches 20 --files 30\n"
    "  brask codesearch search \"context.Context\" --context 5\n"
    "  brask codesearch search \"lang:go f:agent\" --stats\n";

// The "text" of the object under `key` ("fileName": {"text": …}).
Result<std::string> textOf(const nlohmann::json& obj, std::string_view key) {
  // A missing object is not an error and gives an empty text, while {"fileName": {"text": "a.go"}}
  // gives "a.go".
  BRASK_TRY_ASSIGN(const nlohmann::json* inner, json::getObject(obj, key));
  if (inner == nullptr) return std::string();
  return json::getString(*inner, "text");
}

// The strings of the array under `key`; a null element is "".
Result<std::vector<std::string>> strings(const nlohmann::json& obj, std::string_view key) {
  BRASK_TRY_ASSIGN(const nlohmann::json* arr, json::getArray(obj, key));
  if (arr == nullptr) return std::vector<std::string>{};
  // The key is captured so that the error for a wrong element can name the array it came from.
  return json::readEach(*arr, [key](const nlohmann::json& b) -> Result<std::string> {
    if (b.is_null()) return std::string();
    if (!b.is_string()) return fail(json::typeError(b, key, "string"));
    return b.get<std::string>();
  });
}

// The tables run from the innermost record outwards, because each one is a template argument of
// the table that nests it and must be declared first. A field without an explicit reader relies on
// the default of json::field.
constexpr json::Field<sourcebotLineRef> kLineRefFields[] = {
    json::field<&sourcebotLineRef::lineNumber>("lineNumber"),
};

// Only the start of a range is decoded; labelLine() needs nothing else.
constexpr json::Field<sourcebotMatchRange> kMatchRangeFields[] = {
    json::field<&sourcebotMatchRange::start, json::getRecord<sourcebotLineRef, kLineRefFields>>("start"),
};

// Both positions are kept because the line label uses the first match and falls back on the start
// of the content.
constexpr json::Field<sourcebotChunk> kChunkFields[] = {
    json::field<&sourcebotChunk::Content>("content"),
    json::field<&sourcebotChunk::ContentStart, json::getRecord<sourcebotLineRef, kLineRefFields>>("contentStart"),
    json::field<&sourcebotChunk::MatchRanges, json::getRecords<sourcebotMatchRange, kMatchRangeFields>>("matchRanges"),
};

// The name is nested in an object of its own and so needs textOf, while the repository, language
// and address are plain members. The strings reader lets a null branch through as "".
constexpr json::Field<sourcebotFile> kFileFields[] = {
    json::field<&sourcebotFile::FileName, textOf>("fileName"),
    json::field<&sourcebotFile::Repository>("repository"),
    json::field<&sourcebotFile::Language>("language"),
    json::field<&sourcebotFile::WebURL>("webUrl"),
    json::field<&sourcebotFile::Branches, strings>("branches"),
    json::field<&sourcebotFile::Chunks, json::getRecords<sourcebotChunk, kChunkFields>>("chunks"),
};

// The counts describe the whole search, not the files returned, so fileCount can exceed the number
// of decoded files. The duration is in nanoseconds; formatSearch converts it.
constexpr json::Field<sourcebotStats> kStatsFields[] = {
    json::field<&sourcebotStats::totalMatchCount>("totalMatchCount"),
    json::field<&sourcebotStats::actualMatchCount>("actualMatchCount"),
    json::field<&sourcebotStats::fileCount>("fileCount"),
    json::field<&sourcebotStats::duration>("duration"),
};

constexpr json::Field<sourcebotSearchResponse> kSearchResponseFields[] = {
    json::field<&sourcebotSearchResponse::Files, json::getRecords<sourcebotFile, kFileFields>>("files"),
    json::field<&sourcebotSearchResponse::IsSearchExhaustive>("isSearchExhaustive"),
    json::field<&sourcebotSearchResponse::Stats, json::getRecord<sourcebotStats, kStatsFields>>("stats"),
};

constexpr json::Field<sourcebotRepo> kRepoFields[] = {
    json::field<&sourcebotRepo::RepoID>("repoId"),
    json::field<&sourcebotRepo::RepoName>("repoName"),
    json::field<&sourcebotRepo::RepoDisplayName>("repoDisplayName"),
    json::field<&sourcebotRepo::CodeHostType>("codeHostType"),
    json::field<&sourcebotRepo::WebURL>("webUrl"),
    json::field<&sourcebotRepo::IndexedAt>("indexedAt"),
};

// The error for an answer, or an element of the repository list, that is no
// object.
Error notAnObject(const nlohmann::json& v) { return json::typeError(v, "", "object"); }

// Sends `req` with the key and applies the status rule and the decoder.
template <class T>
Result<T> sourcebotCall(http::Request req, std::string_view apiKey, Result<T> (*decode)(std::string_view)) {
  // The request is taken by value, so the key goes into this call's own copy. Callers must set
  // their headers before this point, as assigning the list later would drop the key.
  req.headers.insert(req.headers.begin(), {"X-Sourcebot-Api-Key", std::string(apiKey)});
  BRASK_TRY_ASSIGN(http::Response resp, http::newClient({.timeout = kSourcebotTimeout})->send(req));
  // Tested before decoding, so that an error page which is not JSON is reported with its status
  // and body instead of as a parse failure. A redirect that the client hands back counts as an
  // error too.
  if (resp.status >= 300)
    return fail(fmt::format("Sourcebot returned HTTP {}: {}", resp.status, text::trimSpace(resp.body)),
                ErrorKind::http);
  // The prefix tells a malformed answer apart from a failed transfer or a bad status.
  return wrap(decode(resp.body), "parsing response");
}

}  // namespace

std::string sourcebotSearchRequest::toJSON() const {
  json::Value v = json::Value::object();
  v["query"] = Query;
  // Zero means "not set" for the three limits and leaves the choice to the server. With the
  // command's defaults the body carries matches 5 and maxFileCount 10 but no contextLines.
  if (Matches != 0) v["matches"] = Matches;
  if (ContextLines != 0) v["contextLines"] = ContextLines;
  if (MaxFileCount != 0) v["maxFileCount"] = MaxFileCount;
  return json::write(v);
}

std::int64_t sourcebotChunk::labelLine() const {
  return MatchRanges.empty() ? ContentStart.lineNumber : MatchRanges.front().start.lineNumber;
}

Result<std::string> resolveSourcebotToken(const Env& env) {
  return resolveServiceKey(
      env, "SOURCEBOT_TOKEN", "sourcebot-token",
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/brask/sourcebot-token");
}

// The request paths are appended directly and begin with a slash, so the host must come without a
// scheme and without a trailing slash.
std::string sourcebotBaseURL(std::string_view host) { return "https://" + std::string(host); }

Result<std::vector<sourcebotRepo>> decodeSourcebotRepos(std::string_view body) {
  BRASK_TRY_ASSIGN(nlohmann::json j, json::parse(body));
  // A null answer is read as an empty list, which formatRepos reports as no repositories; any
  // other type that is not an array is an error.
  if (j.is_null()) return std::vector<sourcebotRepo>{};
  if (!j.is_array()) return fail(json::typeError(j, "", "array"));
  return json::readEach(j, [](const nlohmann::json& r) { return json::readRecord(r, kRepoFields, notAnObject); });
}

Result<sourcebotSearchResponse> decodeSourcebotSearch(std::string_view body) {
  BRASK_TRY_ASSIGN(nlohmann::json j, json::parse(body));
  // The top level is one object here, and notAnObject supplies the error when the answer is
  // something else.
  return json::readRecord(j, kSearchResponseFields, notAnObject);
}

Result<std::vector<sourcebotRepo>> sourcebotListRepos(std::string_view baseURL, std::string_view apiKey) {
  // The method stays at the request's default and no body is set, as the list takes no parameters.
  http::Request req;
  req.url = std::string(baseURL) + "/api/repos";
  return sourcebotCall(std::move(req), apiKey, &decodeSourcebotRepos);
}

Result<sourcebotSearchResponse> sourcebotSearch(std::string_view baseURL, std::string_view apiKey,
                                                std::string_view query, int matches, int contextLines,
                                                int maxFileCount) {
  http::Request req;
  req.method = "POST";
  req.url = std::string(baseURL) + "/api/search";
  req.headers = {{"Content-Type", "application/json"}};
  // The members are filled by position and the last three are all integers, so swapping two of
  // them would still compile but send the wrong limits.
  req.body = sourcebotSearchRequest{std::string(query), matches, contextLines, maxFileCount}.toJSON();
  return sourcebotCall(std::move(req), apiKey, &decodeSourcebotSearch);
}

std::string formatRepos(const std::vector<sourcebotRepo>& repos) {
  if (repos.empty()) return "No repositories indexed.\n";
  std::string out;
  // The two spaces after the padded name keep the columns apart even when a name fills all 50
  // places.
  for (const sourcebotRepo& r : repos) out += fmt::format("{}  {}\n", text::padRight(r.RepoName, 50), r.WebURL);
  return out;
}

std::string formatSearch(const sourcebotSearchResponse& resp, bool stats) {
  // This return comes before the statistics, so a search without hits prints this line alone even
  // with --stats.
  if (resp.Files.empty()) return "No results.\n";
  // These totals come from the server's statistics. With 10 files listed out of 37 the heading
  // says 37, and the statistics line below gives both numbers.
  std::string out = fmt::format("# {} match(es) across {} file(s)", resp.Stats.totalMatchCount, resp.Stats.fileCount);
  if (!resp.IsSearchExhaustive) out += " (results truncated — use --files or narrow your query)";
  out += "\n\n";
  for (const sourcebotFile& f : resp.Files) {
    // Without a language the parentheses are left out instead of being printed empty.
    if (f.Language.empty())
      out += fmt::format("## {}  [{}]\n", f.FileName, f.Repository);
    else
      out += fmt::format("## {}  [{}]  ({})\n", f.FileName, f.Repository, f.Language);
    if (!f.WebURL.empty()) out += fmt::format("   {}\n", f.WebURL);
    for (const sourcebotChunk& c : f.Chunks) {
      // Trimming a view leaves the chunk itself unchanged. The final newlines go because the
      // format adds its own; inner ones stay, so in a chunk of several lines only the first
      // carries the label.
      std::string_view content = c.Content;
      while (content.ends_with('\n')) content.remove_suffix(1);
      out += fmt::format("   L{}: {}\n", c.labelLine(), content);
    }
    out += '\n';
  }
  // Dividing by one million turns nanoseconds into milliseconds: 42'000'000 prints as 42ms.
  if (stats)
    out += fmt::format("# stats: {} files shown / {} total, {} matches, {}ms, exhaustive={}\n", resp.Files.size(),
                       resp.Stats.fileCount, resp.Stats.totalMatchCount, resp.Stats.duration / 1'000'000,
                       resp.IsSearchExhaustive);
  return out;
}

Result<void> runCodesearchRepos(Context& ctx, std::string_view host) {
  // Resolved first, so that a missing token is reported without any network traffic.
  BRASK_TRY_ASSIGN(std::string key, resolveSourcebotToken(ctx.env));
  BRASK_TRY_ASSIGN(std::vector<sourcebotRepo> repos, sourcebotListRepos(sourcebotBaseURL(host), key));
  // Repository names and addresses come from the server, so the finished text passes through
  // outsideText before it reaches the output.
  ctx.out << outsideText(ctx.out, formatRepos(repos), text::Layout::body);
  return {};
}

Result<void> runCodesearchSearch(Context& ctx, std::string_view host, const CodesearchSearchOptions& opts,
                                 std::string_view query) {
  BRASK_TRY_ASSIGN(std::string key, resolveSourcebotToken(ctx.env));
  // The limits are passed as matches, context, files, the order that sourcebotSearch expects; the
  // compiler would not notice a swap.
  BRASK_TRY_ASSIGN(sourcebotSearchResponse resp,
                   sourcebotSearch(sourcebotBaseURL(host), key, query, opts.matches, opts.context, opts.files));
  ctx.out << outsideText(ctx.out, formatSearch(resp, opts.stats), text::Layout::body);
  return {};
}

std::unique_ptr<cli::Command> makeCodesearchCommand() {
  auto group = std::make_unique<cli::Command>(kCodesearchSummary);
  // The flag writes through a raw pointer into this string. Both run lambdas hold a share of it,
  // so it lives as long as either command can run.
  auto host = std::make_shared<std::string>();
  group->persistentFlags().string(host.get(), "host", site::kSourcebotHost, "Sourcebot hostname");

  auto repos = std::make_unique<cli::Command>("repos", "List repositories indexed by Sourcebot");
  repos->args = cli::ArgRule::noArgs();
  repos->run = [host](Context& ctx, cli::Command&, const cli::Args&) { return runCodesearchRepos(ctx, *host); };

  auto search = std::make_unique<cli::Command>("search <query>", "Search code across indexed repositories");
  search->longDesc = kSearchLong;
  // This rule is what makes args.at(0) valid below; a query containing spaces has to be quoted in
  // the shell to arrive as one argument.
  search->args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<CodesearchSearchOptions>();
  auto& f = search->flags();
  f.integer(&opts->matches, "matches", 5, "max matching chunks per file");
  f.integer(&opts->context, "context", 0, "lines of context around each match");
  f.integer(&opts->files, "files", 10, "max number of files to return");
  f.boolean(&opts->stats, "stats", false, "print search statistics (match count, duration, exhaustiveness)");
  // The options are captured by pointer and read when the command runs, so it sees the parsed
  // values; copying them here would freeze the state from before parsing.
  search->run = [host, opts](Context& ctx, cli::Command&, const cli::Args& args) {
    return runCodesearchSearch(ctx, *host, *opts, args.at(0));
  };

  // Ownership moves to the group and leaves both local pointers empty, so the subcommands must be
  // fully set up before this call.
  group->addAll(std::move(repos), std::move(search));
  return group;
}

}  // namespace brask::cluster
