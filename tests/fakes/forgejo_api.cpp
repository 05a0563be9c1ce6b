/*
 * Loads a table of API operations and checks recorded requests against it. parse turns each line
 * into an operation whose path is already split into segments, and published keeps the one table
 * read from the source tree. unknown splits a request's path the same way, lets fit score it
 * against the operations of the same method, and then checks the query keys and body against the
 * best one alone. expectKnownToForgejo turns each text that unknown returns into a test failure.
 */
#include "fakes/forgejo_api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace brask::fakes {

namespace {

constexpr std::string_view kPrefix = "/api/v1";

// Keeps empty pieces, so "a//b" split on "/" gives "a", "" and "b", and an empty string gives one
// empty piece. The result is never empty.
std::vector<std::string> splitOn(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::set<std::string> nameSet(std::string_view list) {
  std::set<std::string> out;
  // Splitting an empty list would give a set holding the name "", not an empty set.
  if (list.empty()) return out;
  for (auto& n : splitOn(list, ',')) out.insert(n);
  return out;
}

bool isParam(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// How well the template fits the request's segments: the count of fixed
// segments, or -1 when it does not fit.
int fit(const std::vector<std::string>& tmpl, const std::vector<std::string>& segs) {
  int fixed = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (i >= segs.size()) return -1;
    // A last "{filepath}" needs at least one segment, which the length check above ensures, and
    // takes the rest: "contents/{filepath}" fits "contents/a/b" with a score of 1.
    if (tmpl[i] == "{filepath}" && i + 1 == tmpl.size()) return fixed;
    if (isParam(tmpl[i])) continue;  // any value, an empty one too: values are not checked
    if (tmpl[i] != segs[i]) return -1;
    ++fixed;
  }
  // Running out of template with segments left over is no fit either.
  return tmpl.size() == segs.size() ? fixed : -1;
}

}  // namespace

ForgejoAPI ForgejoAPI::parse(std::string_view table) {
  ForgejoAPI api;
  for (const auto& line : splitOn(table, '\n')) {
    if (line.empty() || line[0] == '#') continue;
    auto cols = splitOn(line, '\t');
    if (cols.size() != 4 || cols[1].empty() || cols[1][0] != '/')
      throw std::runtime_error("malformed Forgejo API line: " + line);
    ForgejoOperation op;
    op.method = cols[0];
    op.templateText = cols[1];
    op.path = splitOn(std::string_view(cols[1]).substr(1), '/');
    op.query = nameSet(cols[2]);
    // The fourth column has three forms: "-" for no body, "*" for a body with any members, which
    // leaves bodyMembers unset, and otherwise a comma-separated list of the allowed members.
    op.takesBody = cols[3] != "-";
    if (op.takesBody && cols[3] != "*") op.bodyMembers = nameSet(cols[3]);
    api.ops_.push_back(std::move(op));
  }
  return api;
}

const ForgejoAPI& ForgejoAPI::published() {
  // Initialised on the first call. If reading or parsing throws, nothing is kept and the next call
  // tries again.
  static const ForgejoAPI api = [] {
    std::ifstream in(std::string(BRASK_SOURCE_DIR) + "/tests/forgejo-api/operations.tsv", std::ios::binary);
    if (!in) throw std::runtime_error("cannot read tests/forgejo-api/operations.tsv");
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
  }();
  return api;
}

std::vector<std::string> ForgejoAPI::unknown(const FakeRequest& r) const {
  const std::string shown = r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query);
  // A doubled slash in front is one: the server cleans the path.
  std::string_view path = r.path;
  while (path.starts_with("//")) path.remove_prefix(1);
  if (!path.starts_with(std::string(kPrefix) + "/")) return {shown + ": not under " + std::string(kPrefix) + "/"};
  // Drops the 8 characters of "/api/v1/", so the segments line up with op.path, which parse stored
  // without its leading slash.
  const auto segs = splitOn(path.substr(kPrefix.size() + 1), '/');
  const ForgejoOperation* best = nullptr;
  int bestFit = -1;
  for (const auto& op : ops_) {
    if (op.method != r.method) continue;
    int f = fit(op.path, segs);
    // Starting from -1 lets a template made only of parameters, with score 0, still win. For
    // "users/search", a template "users/search" scores 2 and beats "users/{name}" with 1; on a tie
    // the earlier line of the table stays.
    if (f > bestFit) {
      bestFit = f;
      best = &op;
    }
  }
  if (best == nullptr) return {shown + ": no such operation in Forgejo's API definition"};
  std::vector<std::string> out;
  const std::string op = best->method + " " + best->templateText;
  if (!r.query.empty()) {
    for (const auto& pair : splitOn(r.query, '&')) {
      // A pair without "=" is a key as a whole, since substr then runs to the end. Keys are
      // compared as sent, without percent-decoding.
      const std::string key = pair.substr(0, pair.find('='));
      if (!best->query.contains(key)) out.push_back(shown + ": query key \"" + key + "\" is not one of " + op);
    }
  }
  if (!best->takesBody && !r.body.empty()) out.push_back(shown + ": " + op + " takes no body");
  if (best->bodyMembers && !r.body.empty()) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // object, so its members go unchecked just as an array's do.
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (doc.is_object()) {
      for (const auto& [key, value] : doc.items())
        if (!best->bodyMembers->contains(key))
          out.push_back(shown + ": body member \"" + key + "\" is not one of " + op);
    }
  }
  return out;
}

void expectKnownToForgejo(const FakeServer& srv) {
  const ForgejoAPI& api = ForgejoAPI::published();
  for (const auto& r : srv.requests())
    for (const auto& what : api.unknown(r)) ADD_FAILURE() << "request outside Forgejo's API: " << what;
}

}  // namespace brask::fakes
