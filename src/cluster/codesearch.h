// `brask codesearch repos` and `brask codesearch search <query>`: code search
// over the cluster's Sourcebot instance (Zoekt query language, passed through
// unchanged), over HTTPS on the host given by the group's --host.
//
// Both commands print only on standard output, and only once the answer has
// been read and decoded, so a failure leaves standard output empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"

namespace brask::cluster {

// The body of a search; zero counts are left out so the service applies its
// own defaults.
struct sourcebotSearchRequest {
  std::string Query;
  std::int64_t Matches = 0;
  std::int64_t ContextLines = 0;
  std::int64_t MaxFileCount = 0;

  std::string toJSON() const;  // {"query":…,"matches":…,"contextLines":…,"maxFileCount":…}
};

struct sourcebotLineRef {
  std::int64_t lineNumber = 0;
};

struct sourcebotMatchRange {
  sourcebotLineRef start;
};

struct sourcebotChunk {
  std::string Content;
  sourcebotLineRef ContentStart;  // the chunk's first line
  std::vector<sourcebotMatchRange> MatchRanges;

  // The line the chunk is labelled with: the first match's, else its first
  // line's.
  std::int64_t labelLine() const;
};

struct sourcebotFile {
  std::string FileName;  // "fileName": {"text": …}
  std::string Repository;
  std::string Language;
  std::string WebURL;
  std::vector<std::string> Branches;
  std::vector<sourcebotChunk> Chunks;
};

struct sourcebotStats {
  std::int64_t totalMatchCount = 0;
  std::int64_t actualMatchCount = 0;
  std::int64_t fileCount = 0;
  std::int64_t duration = 0;  // nanoseconds
};

struct sourcebotSearchResponse {
  std::vector<sourcebotFile> Files;
  bool IsSearchExhaustive = false;
  sourcebotStats Stats;
};

struct sourcebotRepo {
  std::int64_t RepoID = 0;
  std::string RepoName;
  std::string RepoDisplayName;
  std::string CodeHostType;
  std::string WebURL;
  std::string IndexedAt;
};

struct CodesearchSearchOptions {
  int matches = 5;
  int context = 0;
  int files = 10;
  bool stats = false;
};

// SOURCEBOT_TOKEN, else ~/.config/brask/sourcebot-token (trimmed). Error:
// "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to
// ~/.config/brask/sourcebot-token".
Result<std::string> resolveSourcebotToken(const Env& env);

// "https://" + host, whatever the host holds.
std::string sourcebotBaseURL(std::string_view host);

// GET BASE/api/repos and POST BASE/api/search, each on a fresh client with a
// 15-second time-out and the key in X-Sourcebot-Api-Key. Errors: the
// transport's unchanged, "Sourcebot returned HTTP %d: %s" for a status of 300
// or more (body trimmed), "parsing response: …".
Result<std::vector<sourcebotRepo>> sourcebotListRepos(std::string_view baseURL, std::string_view apiKey);
Result<sourcebotSearchResponse> sourcebotSearch(std::string_view baseURL, std::string_view apiKey,
                                                std::string_view query, int matches, int contextLines,
                                                int maxFileCount);

// The answer bodies decoded; errors are the decoder's, not yet wrapped.
Result<std::vector<sourcebotRepo>> decodeSourcebotRepos(std::string_view body);
Result<sourcebotSearchResponse> decodeSourcebotSearch(std::string_view body);

// The repository list, one "%-50s  %s" line each, or "No repositories
// indexed.".
std::string formatRepos(const std::vector<sourcebotRepo>& repos);
// The search result as the command prints it; with `stats` the closing
// "# stats: …" line.
std::string formatSearch(const sourcebotSearchResponse& resp, bool stats);

Result<void> runCodesearchRepos(Context& ctx, std::string_view host);
Result<void> runCodesearchSearch(Context& ctx, std::string_view host, const CodesearchSearchOptions& opts,
                                 std::string_view query);

// The `codesearch` group with its persistent --host and both subcommands.
inline constexpr cli::CommandSummary kCodesearchSummary{"codesearch", "Search code via Sourcebot"};
std::unique_ptr<cli::Command> makeCodesearchCommand();

}  // namespace brask::cluster
