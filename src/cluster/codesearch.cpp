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

constexpr std::chrono::seconds kSourcebotTimeout{15};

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

// Reads the {"lineNumber": N} object under `key` of `obj`.
Result<sourcebotLineRef> readLineRef(const nlohmann::json& obj, std::string_view key) {
  BRASK_TRY_ASSIGN(const nlohmann::json* ref, json::getObject(obj, key));
  sourcebotLineRef out;
  if (ref != nullptr) {
    BRASK_TRY_ASSIGN(out.lineNumber, json::getInt(*ref, "lineNumber"));
  }
  return out;
}

// Calls `each` for every element of the array under `key` (none when it is
// absent or null); elements must be objects or null.
template <class F>
Result<void> forEachObject(const nlohmann::json& obj, std::string_view key, F&& each) {
  BRASK_TRY_ASSIGN(const nlohmann::json* arr, json::getArray(obj, key));
  if (arr == nullptr) return {};
  for (const nlohmann::json& el : *arr) {
    if (!el.is_null() && !el.is_object()) return fail(json::typeError(el, key, "object"));
    BRASK_TRY(each(el));
  }
  return {};
}

Result<sourcebotChunk> readChunk(const nlohmann::json& c) {
  sourcebotChunk chunk;
  BRASK_TRY_ASSIGN(chunk.Content, json::getString(c, "content"));
  BRASK_TRY_ASSIGN(chunk.ContentStart, readLineRef(c, "contentStart"));
  BRASK_TRY(forEachObject(c, "matchRanges", [&chunk](const nlohmann::json& r) -> Result<void> {
    BRASK_TRY_ASSIGN(sourcebotLineRef start, readLineRef(r, "start"));
    chunk.MatchRanges.push_back({start});
    return {};
  }));
  return chunk;
}

Result<sourcebotFile> readFile(const nlohmann::json& f) {
  sourcebotFile file;
  BRASK_TRY_ASSIGN(const nlohmann::json* name, json::getObject(f, "fileName"));
  if (name != nullptr) {
    BRASK_TRY_ASSIGN(file.FileName, json::getString(*name, "text"));
  }
  BRASK_TRY_ASSIGN(file.Repository, json::getString(f, "repository"));
  BRASK_TRY_ASSIGN(file.Language, json::getString(f, "language"));
  BRASK_TRY_ASSIGN(file.WebURL, json::getString(f, "webUrl"));
  BRASK_TRY_ASSIGN(const nlohmann::json* branches, json::getArray(f, "branches"));
  if (branches != nullptr) {
    for (const nlohmann::json& b : *branches) {
      if (b.is_null()) {
        file.Branches.emplace_back();
        continue;
      }
      if (!b.is_string()) return fail(json::typeError(b, "branches", "string"));
      file.Branches.push_back(b.get<std::string>());
    }
  }
  BRASK_TRY(forEachObject(f, "chunks", [&file](const nlohmann::json& c) -> Result<void> {
    BRASK_TRY_ASSIGN(sourcebotChunk chunk, readChunk(c));
    file.Chunks.push_back(std::move(chunk));
    return {};
  }));
  return file;
}

// Sends `req` with the key and applies the status rule and the decoder.
template <class T>
Result<T> sourcebotCall(http::Request req, std::string_view apiKey, Result<T> (*decode)(std::string_view)) {
  req.headers.insert(req.headers.begin(), {"X-Sourcebot-Api-Key", std::string(apiKey)});
  BRASK_TRY_ASSIGN(http::Response resp, http::newClient({.timeout = kSourcebotTimeout})->send(req));
  if (resp.status >= 300)
    return fail(fmt::format("Sourcebot returned HTTP {}: {}", resp.status, text::trimSpace(resp.body)),
                ErrorKind::http);
  return wrap(decode(resp.body), "parsing response");
}

}  // namespace

std::string sourcebotSearchRequest::toJSON() const {
  json::Value v = json::Value::object();
  v["query"] = Query;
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

std::string sourcebotBaseURL(std::string_view host) { return "https://" + std::string(host); }

Result<std::vector<sourcebotRepo>> decodeSourcebotRepos(std::string_view body) {
  BRASK_TRY_ASSIGN(nlohmann::json j, json::parse(body));
  std::vector<sourcebotRepo> repos;
  if (j.is_null()) return repos;
  if (!j.is_array()) return fail(json::typeError(j, "", "array"));
  for (const nlohmann::json& r : j) {
    if (!r.is_null() && !r.is_object()) return fail(json::typeError(r, "", "object"));
    sourcebotRepo repo;
    BRASK_TRY_ASSIGN(repo.RepoID, json::getInt(r, "repoId"));
    BRASK_TRY_ASSIGN(repo.RepoName, json::getString(r, "repoName"));
    BRASK_TRY_ASSIGN(repo.RepoDisplayName, json::getString(r, "repoDisplayName"));
    BRASK_TRY_ASSIGN(repo.CodeHostType, json::getString(r, "codeHostType"));
    BRASK_TRY_ASSIGN(repo.WebURL, json::getString(r, "webUrl"));
    BRASK_TRY_ASSIGN(repo.IndexedAt, json::getString(r, "indexedAt"));
    repos.push_back(std::move(repo));
  }
  return repos;
}

Result<sourcebotSearchResponse> decodeSourcebotSearch(std::string_view body) {
  BRASK_TRY_ASSIGN(nlohmann::json j, json::parse(body));
  sourcebotSearchResponse resp;
  if (j.is_null()) return resp;
  if (!j.is_object()) return fail(json::typeError(j, "", "object"));
  BRASK_TRY(forEachObject(j, "files", [&resp](const nlohmann::json& f) -> Result<void> {
    BRASK_TRY_ASSIGN(sourcebotFile file, readFile(f));
    resp.Files.push_back(std::move(file));
    return {};
  }));
  BRASK_TRY_ASSIGN(resp.IsSearchExhaustive, json::getBool(j, "isSearchExhaustive"));
  BRASK_TRY_ASSIGN(const nlohmann::json* stats, json::getObject(j, "stats"));
  if (stats != nullptr) {
    BRASK_TRY_ASSIGN(resp.Stats.totalMatchCount, json::getInt(*stats, "totalMatchCount"));
    BRASK_TRY_ASSIGN(resp.Stats.actualMatchCount, json::getInt(*stats, "actualMatchCount"));
    BRASK_TRY_ASSIGN(resp.Stats.fileCount, json::getInt(*stats, "fileCount"));
    BRASK_TRY_ASSIGN(resp.Stats.duration, json::getInt(*stats, "duration"));
  }
  return resp;
}

Result<std::vector<sourcebotRepo>> sourcebotListRepos(std::string_view baseURL, std::string_view apiKey) {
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
  req.body = sourcebotSearchRequest{std::string(query), matches, contextLines, maxFileCount}.toJSON();
  return sourcebotCall(std::move(req), apiKey, &decodeSourcebotSearch);
}

std::string formatRepos(const std::vector<sourcebotRepo>& repos) {
  if (repos.empty()) return "No repositories indexed.\n";
  std::string out;
  for (const sourcebotRepo& r : repos) out += fmt::format("{}  {}\n", text::padRight(r.RepoName, 50), r.WebURL);
  return out;
}

std::string formatSearch(const sourcebotSearchResponse& resp, bool stats) {
  if (resp.Files.empty()) return "No results.\n";
  std::string out = fmt::format("# {} match(es) across {} file(s)", resp.Stats.totalMatchCount, resp.Stats.fileCount);
  if (!resp.IsSearchExhaustive) out += " (results truncated — use --files or narrow your query)";
  out += "\n\n";
  for (const sourcebotFile& f : resp.Files) {
    if (f.Language.empty())
      out += fmt::format("## {}  [{}]\n", f.FileName, f.Repository);
    else
      out += fmt::format("## {}  [{}]  ({})\n", f.FileName, f.Repository, f.Language);
    if (!f.WebURL.empty()) out += fmt::format("   {}\n", f.WebURL);
    for (const sourcebotChunk& c : f.Chunks) {
      std::string_view content = c.Content;
      while (content.ends_with('\n')) content.remove_suffix(1);
      out += fmt::format("   L{}: {}\n", c.labelLine(), content);
    }
    out += '\n';
  }
  if (stats)
    out += fmt::format("# stats: {} files shown / {} total, {} matches, {}ms, exhaustive={}\n", resp.Files.size(),
                       resp.Stats.fileCount, resp.Stats.totalMatchCount, resp.Stats.duration / 1'000'000,
                       resp.IsSearchExhaustive);
  return out;
}

Result<void> runCodesearchRepos(Context& ctx, std::string_view host) {
  BRASK_TRY_ASSIGN(std::string key, resolveSourcebotToken(ctx.env));
  BRASK_TRY_ASSIGN(std::vector<sourcebotRepo> repos, sourcebotListRepos(sourcebotBaseURL(host), key));
  ctx.out << outsideText(ctx.out, formatRepos(repos), text::Layout::body);
  return {};
}

Result<void> runCodesearchSearch(Context& ctx, std::string_view host, const CodesearchSearchOptions& opts,
                                 std::string_view query) {
  BRASK_TRY_ASSIGN(std::string key, resolveSourcebotToken(ctx.env));
  BRASK_TRY_ASSIGN(sourcebotSearchResponse resp,
                   sourcebotSearch(sourcebotBaseURL(host), key, query, opts.matches, opts.context, opts.files));
  ctx.out << outsideText(ctx.out, formatSearch(resp, opts.stats), text::Layout::body);
  return {};
}

std::unique_ptr<cli::Command> makeCodesearchCommand() {
  auto group = std::make_unique<cli::Command>(kCodesearchSummary);
  auto host = std::make_shared<std::string>();
  group->persistentFlags().string(host.get(), "host", site::kSourcebotHost, "Sourcebot hostname");

  auto repos = std::make_unique<cli::Command>("repos", "List repositories indexed by Sourcebot");
  repos->args = cli::ArgRule::noArgs();
  repos->run = [host](Context& ctx, cli::Command&, const cli::Args&) { return runCodesearchRepos(ctx, *host); };

  auto search = std::make_unique<cli::Command>("search <query>", "Search code across indexed repositories");
  search->longDesc = kSearchLong;
  search->args = cli::ArgRule::exactly(1);
  auto opts = std::make_shared<CodesearchSearchOptions>();
  auto& f = search->flags();
  f.integer(&opts->matches, "matches", 5, "max matching chunks per file");
  f.integer(&opts->context, "context", 0, "lines of context around each match");
  f.integer(&opts->files, "files", 10, "max number of files to return");
  f.boolean(&opts->stats, "stats", false, "print search statistics (match count, duration, exhaustiveness)");
  search->run = [host, opts](Context& ctx, cli::Command&, const cli::Args& args) {
    return runCodesearchSearch(ctx, *host, *opts, args.at(0));
  };

  group->addAll(std::move(repos), std::move(search));
  return group;
}

}  // namespace brask::cluster
