// `brask search <query>`: the cluster's content search over Typesense.
//
// Three collections are indexed (Forgejo issues and pull requests, Jellyfin
// media, AudiobookShelf items). The command searches the selected ones one
// after another, in the fixed order of searchTargets(), and prints each
// collection's hits as a section. A collection that fails is a warning on
// standard error and never fails the command: only a missing API key does.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"

namespace brask::cluster {

// One searched collection.
struct searchTarget {
  std::string label;    // section title, and the name warnings use
  std::string coll;     // Typesense collection
  std::string queryBy;  // fields searched, sent as query_by
  // Prints one hit's document (an object; absent or non-string fields read
  // as empty).
  void (*printDoc)(std::ostream& out, const nlohmann::json& doc);
};

// Forgejo issues/PRs, Jellyfin media, AudiobookShelf: the search and print
// order.
const std::vector<searchTarget>& searchTargets();

struct typesenseHit {
  nlohmann::json Document = nlohmann::json::object();
};

// The members of a search answer that are read; everything else is ignored.
struct typesenseSearchResult {
  std::vector<typesenseHit> Hits;  // the returned page
  std::int64_t Found = 0;          // all matches, may exceed Hits
};

struct SearchOptions {
  std::string host;  // host:port, used when TYPESENSE_URL is not set
  int perPage = 10;
  bool forgejo = false;
  bool jellyfin = false;
  bool abs = false;
};

// TYPESENSE_API_KEY, else ~/.config/brask/typesense-token (trimmed). Error:
// "no Typesense token found; set TYPESENSE_API_KEY or write token to
// ~/.config/brask/typesense-token".
Result<std::string> resolveTypesenseToken(const Env& env);

// TYPESENSE_URL unchanged when set and not empty, else "http://" + host.
std::string typesenseBaseURL(const Env& env, std::string_view host);

// The targets the flags select, always in table order; all three when no
// flag is set.
std::vector<const searchTarget*> selectTargets(const SearchOptions& opts);

// One GET of BASE/collections/COLL/documents/search with per_page, q and
// query_by, the key in X-Typesense-Api-Key, on a fresh client with a
// 15-second time-out. Errors: the transport's, "Typesense returned HTTP %d:
// %s" for any status but 200 (body trimmed), "parsing response: …".
Result<typesenseSearchResult> typesenseSearch(std::string_view baseURL, std::string_view apiKey, std::string_view coll,
                                              std::string_view query, std::string_view queryBy, int perPage);

// The answer body decoded; the error is the decoder's, not yet wrapped.
Result<typesenseSearchResult> decodeTypesenseResult(std::string_view body);

// The printers of the three targets.
void printForgejoDoc(std::ostream& out, const nlohmann::json& doc);
void printJellyfinDoc(std::ostream& out, const nlohmann::json& doc);
void printAudiobookShelfDoc(std::ostream& out, const nlohmann::json& doc);

// Searches the selected targets and prints their sections, or "No
// results." when none printed one.
Result<void> runSearch(Context& ctx, const SearchOptions& opts, std::string_view query);

inline constexpr cli::CommandSummary kSearchSummary{"search <query>", "Search cluster content via Typesense"};
std::unique_ptr<cli::Command> makeSearchCommand();

}  // namespace brask::cluster
