/*
 * Runs content searches against Typesense and prints each collection's hits as text. The table in
 * searchTargets() drives the work: each row pairs a collection and its searched fields with the
 * printer that knows that collection's documents. runSearch resolves the key and base URL once,
 * then for each selected row sends a request, decodes the answer and passes every hit to the row's
 * printer. The printers read documents leniently, so a missing field shortens or blanks the output
 * instead of failing. Adding a collection takes a table row, a printer, an option with its flag,
 * and an entry in selectTargets.
 */
#include "cluster/search.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <ostream>
#include <sstream>

#include "cluster/api_key.h"
#include "core/http.h"
#include "core/json.h"
#include "core/terminal.h"
#include "core/text.h"

namespace brask::cluster {

namespace {

// Bounds each request, not the whole command: the collections are asked one after another, so
// three that do not answer can take about 45 seconds together.
constexpr std::chrono::seconds kTypesenseTimeout{15};

constexpr const char* kSearchLong =
    "Search Forgejo issues/PRs, Jellyfin media and AudiobookShelf items indexed in\n"
    "the cluster Typesense instance.\n"
    "\n"
    "The API token is read from TYPESENSE_API_KEY or ~/.config/brask/typesense-token.\n"
    "The Typesense URL is read from TYPESENSE_URL, or built from the --host flag.\n"
    "\n"
    "All three collections are searched by default; --forgejo, --jellyfin or --abs\n"
    "restrict the search to specific sources (they combine).\n"
    "\n"
    "EXAMPLES:\n"
    "  brask search \"kubernetes networking\"\n"
    "  brask search --forgejo \"CI flake\"\n"
    "  brask search --jellyfin \"dune\"\n"
    "  brask search --abs \"ursula le guin\"\n";

// A document field as text: absent or not a string reads as empty.
std::string field(const nlohmann::json& doc, const char* name) {
  if (!doc.is_object()) return "";
  auto it = doc.find(name);
  // The type check comes before get because get<std::string>() throws on a value of another type,
  // such as a number.
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

// Ends a printed hit with its URL on a line of its own, or adds nothing when the document has
// none.
void printURL(std::ostream& out, const nlohmann::json& doc) {
  if (std::string url = field(doc, "url"); !url.empty()) out << "  " << url << '\n';
}

}  // namespace

// The table is built on first use and lives until the program ends, so the pointers selectTargets
// hands out stay valid. Its row order is also what selectTargets matches the flags against.
const std::vector<searchTarget>& searchTargets() {
  static const std::vector<searchTarget> targets = {
      {"Forgejo issues/PRs", "forgejo_issues", "title,body", printForgejoDoc},
      {"Jellyfin media", "jellyfin_media", "title,overview", printJellyfinDoc},
      {"AudiobookShelf", "audiobookshelf_items", "title,author,description", printAudiobookShelfDoc},
  };
  return targets;
}

Result<std::string> resolveTypesenseToken(const Env& env) {
  return resolveServiceKey(
      env, "TYPESENSE_API_KEY", "typesense-token",
      "no Typesense token found; set TYPESENSE_API_KEY or write token to ~/.config/brask/typesense-token");
}

std::string typesenseBaseURL(const Env& env, std::string_view host) {
  if (std::string url = env.get("TYPESENSE_URL"); !url.empty()) return url;
  return "http://" + std::string(host);
}

std::vector<const searchTarget*> selectTargets(const SearchOptions& opts) {
  const auto& all = searchTargets();
  const bool any = opts.forgejo || opts.jellyfin || opts.abs;
  // Entry i belongs to row i of searchTargets(), so both must keep the same order and length; a
  // row without an entry here would be read past the array's end. With only --jellyfin, any is
  // true and the entries are false, true, false, so just row 1 is returned.
  const bool chosen[] = {opts.forgejo, opts.jellyfin, opts.abs};
  std::vector<const searchTarget*> out;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!any || chosen[i]) out.push_back(&all[i]);
  return out;
}

Result<typesenseSearchResult> decodeTypesenseResult(std::string_view body) {
  BRASK_TRY_ASSIGN(nlohmann::json j, json::parse(body));
  typesenseSearchResult result;
  // A body of plain null decodes to the empty result, with no hits and Found 0, which runSearch
  // then skips.
  if (j.is_null()) return result;
  if (!j.is_object()) return fail(json::typeError(j, "", "object"));
  BRASK_TRY_ASSIGN(const nlohmann::json* hits, json::getArray(j, "hits"));
  if (hits != nullptr) {
    for (const nlohmann::json& h : *hits) {
      typesenseHit hit;
      if (!h.is_null() && !h.is_object()) return fail(json::typeError(h, "hits", "object"));
      BRASK_TRY_ASSIGN(const nlohmann::json* doc, json::getObject(h, "document"));
      // Copies the document out of j, which dies with this call. A hit without a document keeps
      // the default empty object, so the printers still get an object.
      if (doc != nullptr) hit.Document = *doc;
      result.Hits.push_back(std::move(hit));
    }
  }
  // Found is read on its own and not counted from Hits: 42 matches with 10 per page give Found 42
  // and at most 10 hits.
  BRASK_TRY_ASSIGN(result.Found, json::getInt(j, "found"));
  return result;
}

Result<typesenseSearchResult> typesenseSearch(std::string_view baseURL, std::string_view apiKey, std::string_view coll,
                                              std::string_view query, std::string_view queryBy, int perPage) {
  http::Request req;
  req.url = fmt::format(
      "{}/collections/{}/documents/search?{}", baseURL, coll,
      http::encodeQuery(
          {{"per_page", std::to_string(perPage)}, {"q", std::string(query)}, {"query_by", std::string(queryBy)}}));
  // The key travels in a header, so it is not part of the URL.
  req.headers = {{"X-Typesense-Api-Key", std::string(apiKey)}};
  BRASK_TRY_ASSIGN(http::Response resp, http::newClient({.timeout = kTypesenseTimeout})->send(req));
  // The status is checked before decoding, so an error answer is reported with its own text and
  // not as a parse failure.
  if (resp.status != 200)
    return fail(fmt::format("Typesense returned HTTP {}: {}", resp.status, text::trimSpace(resp.body)),
                ErrorKind::http);
  return wrap(decodeTypesenseResult(resp.body), "parsing response");
}

// Absent fields leave their punctuation standing: an empty document prints "[/]  ()" after the
// indent.
void printForgejoDoc(std::ostream& out, const nlohmann::json& doc) {
  out << fmt::format("  [{}/{}] {} ({})\n", field(doc, "repo"), field(doc, "kind"), field(doc, "title"),
                     field(doc, "state"));
  printURL(out, doc);
}

// Adds the year only when it is a number above zero; a year stored as a string, zero or a negative
// one gives the shorter form.
void printJellyfinDoc(std::ostream& out, const nlohmann::json& doc) {
  double year = 0;
  if (doc.is_object()) {
    if (auto it = doc.find("year"); it != doc.end() && it->is_number()) year = it->get<double>();
  }
  if (year > 0) {
    // Cut to a whole number; a year past what an integer holds is clamped
    // rather than converted with undefined behaviour.
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    // The comparison is >= because the largest int64, 2^63 - 1, has no exact double and kMax
    // becomes 2^63, which is itself out of range for the cast. Fractions are dropped, so 2021.9
    // prints as 2021.
    const std::int64_t whole =
        year >= kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(std::trunc(year));
    out << fmt::format("  [{}] {} ({})\n", field(doc, "kind"), field(doc, "title"), whole);
  } else {
    out << fmt::format("  [{}] {}\n", field(doc, "kind"), field(doc, "title"));
  }
  printURL(out, doc);
}

// The dash and author appear together or not at all, so an item without an author does not end in
// a bare dash.
void printAudiobookShelfDoc(std::ostream& out, const nlohmann::json& doc) {
  if (std::string author = field(doc, "author"); !author.empty())
    out << fmt::format("  [{}] {} — {}\n", field(doc, "kind"), field(doc, "title"), author);
  else
    out << fmt::format("  [{}] {}\n", field(doc, "kind"), field(doc, "title"));
  printURL(out, doc);
}

Result<void> runSearch(Context& ctx, const SearchOptions& opts, std::string_view query) {
  // The key is resolved before any request or output, so a missing one ends the command with
  // nothing printed.
  BRASK_TRY_ASSIGN(std::string key, resolveTypesenseToken(ctx.env));
  const std::string base = typesenseBaseURL(ctx.env, opts.host);
  bool printed = false;
  for (const searchTarget* t : selectTargets(opts)) {
    auto r = typesenseSearch(base, key, t->coll, query, t->queryBy, opts.perPage);
    if (!r) {
      // The label tells which collection failed, and the loop goes on so the remaining ones are
      // still searched.
      ctx.err << fmt::format("warn: {}: {}\n", t->label, r.error().message());
      continue;
    }
    // A collection without matches gets no heading and leaves printed unset, which is how the
    // closing message can tell that no section appeared.
    if (r->Found == 0) continue;
    ctx.out << fmt::format("## {} ({} result(s))\n\n", t->label, r->Found);
    for (const typesenseHit& hit : r->Hits) {
      // Each field comes from the index: printed whole, then made safe.
      std::ostringstream doc;
      t->printDoc(doc, hit.Document);
      ctx.out << outsideText(ctx.out, doc.str(), text::Layout::body) << '\n';
    }
    printed = true;
  }
  if (!printed) ctx.out << "No results.\n";
  return {};
}

std::unique_ptr<cli::Command> makeSearchCommand() {
  auto cmd = std::make_unique<cli::Command>(kSearchSummary);
  cmd->longDesc = kSearchLong;
  cmd->args = cli::ArgRule::exactly(1);
  // The flags write through raw pointers into this object and the run callback reads it later,
  // after this function has returned; the callback's shared ownership keeps it alive until then.
  auto opts = std::make_shared<SearchOptions>();
  auto& f = cmd->flags();
  f.string(&opts->host, "host", site::kTypesenseAddr, "Typesense host:port (overridden by TYPESENSE_URL)");
  // Applies to each collection separately, so the default asks for up to 30 hits when all three
  // are searched.
  f.integer(&opts->perPage, "per-page", 10, "results per collection");
  f.boolean(&opts->forgejo, "forgejo", false, "search Forgejo issues/PRs only");
  f.boolean(&opts->jellyfin, "jellyfin", false, "search Jellyfin media only");
  f.boolean(&opts->abs, "abs", false, "search AudiobookShelf only");
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args& args) -> Result<void> {
    // args.at(0) relies on the exactly(1) rule above; a query of several words has to be quoted in
    // the shell to arrive as one argument.
    return runSearch(ctx, *opts, args.at(0));
  };
  return cmd;
}

}  // namespace brask::cluster
