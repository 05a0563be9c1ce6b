/*
 * Answers Forgejo API requests from an in-memory model of accounts, tokens and collaborator
 * grants. The constructor installs answer() as the server's default handler; it splits the path
 * into segments, takes the lock, and tries one route after another until one returns. Token
 * creation is matched first because it authenticates as the user with Basic credentials, while
 * every route after it needs the administrator token. The test's own calls read and change the
 * same maps, so each takes the same mutex.
 */
#include "fakes/fake_forgejo_admin.h"

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

namespace brask::fakes {

namespace {

using Json = nlohmann::json;

// The path's segments after "/api/v1/", each unescaped.
std::vector<std::string> segments(const std::string& path) {
  // The caller must have checked the "/api/v1/" prefix, which is cut off by length alone.
  // Splitting comes before unescaping, so an escaped slash stays inside its segment:
  // "/api/v1/users/a%2Fb" gives {"users", "a/b"}.
  std::vector<std::string> out;
  std::string rest = path.substr(std::string("/api/v1/").size());
  std::size_t start = 0;
  for (;;) {
    auto slash = rest.find('/', start);
    out.push_back(httplib::detail::decode_url(rest.substr(start, slash - start), false));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

FakeAnswer message(int status, const std::string& text) {
  return FakeAnswer::json(status, Json{{"message", text}}.dump() + "\n");
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit number, read out as four 6-bit indexes from the top down.
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (std::size_t rest = data.size() - i; rest > 0) {
    // One or two bytes are left over; the missing low bits stay zero and '=' fills the group to
    // four characters. "M" (0x4D) gives indexes 19 and 16, hence "TQ=="; "Ma" gives "TWE=".
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

FakeForgejoAdmin::FakeForgejoAdmin(std::string adminToken) : adminToken_(std::move(adminToken)) {
  srv_.setDefault([this](const FakeRequest& r) { return answer(r); });
}

std::string FakeForgejoAdmin::host() const { return "127.0.0.1:" + std::to_string(srv_.port()); }

void FakeForgejoAdmin::addUser(const std::string& login, const std::string& password) {
  std::lock_guard lock(mu_);
  // Adding a login that already exists replaces its password.
  passwords_[login] = password;
}

bool FakeForgejoAdmin::hasUser(const std::string& login) const {
  std::lock_guard lock(mu_);
  return passwords_.contains(login);
}

std::optional<std::string> FakeForgejoAdmin::password(const std::string& login) const {
  std::lock_guard lock(mu_);
  auto it = passwords_.find(login);
  if (it == passwords_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeForgejoAdmin::tokens(const std::string& login) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(login);
  // Returns a copy, since a reference into the map would be used after the lock is gone. An
  // unknown user and one without tokens both give an empty list.
  return it == tokens_.end() ? std::vector<std::string>{} : it->second;
}

std::set<std::tuple<std::string, std::string, std::string>> FakeForgejoAdmin::collaborators() const {
  std::lock_guard lock(mu_);
  return collaborators_;
}

FakeAnswer FakeForgejoAdmin::answer(const FakeRequest& r) {
  if (!r.path.starts_with("/api/v1/")) return FakeAnswer::text(404, "404 page not found\n");
  const auto seg = segments(r.path);
  // Held until the answer is built, so a lookup and the change that follows are one step. The
  // public accessors lock the same non-recursive mutex and must not be called from here.
  std::lock_guard lock(mu_);

  // Token creation: Basic authentication as the user, under its password.
  if (r.method == "POST" && seg.size() == 3 && seg[0] == "users" && seg[2] == "tokens") {
    auto it = passwords_.find(seg[1]);
    if (it == passwords_.end() || r.header("Authorization") != "Basic " + base64(seg[1] + ":" + it->second))
      return message(401, "user does not exist or password is wrong");
    // With exceptions turned off, malformed JSON parses to a discarded value, which is not an
    // object and so ends in the 422 below.
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("name")) return message(422, "name is required");
    // The counter is shared by all users: a first token for "a" is "sha1-a-1", and one for "b"
    // after it is "sha1-b-2".
    const std::string sha1 = "sha1-" + seg[1] + "-" + std::to_string(++minted_);
    tokens_[seg[1]].push_back(sha1);
    return FakeAnswer::json(201, Json{{"id", minted_}, {"name", body["name"]}, {"sha1", sha1}}.dump());
  }

  // Stands before the remaining routes, so even an unknown path gets 401 rather than 404 without
  // the administrator token.
  if (r.header("Authorization") != "token " + adminToken_) return message(401, "token is required");

  // The admin user list as Forgejo serves it: one page in name order, of
  // `limit` accounts (50 at most), whatever else the query holds.
  if (r.method == "GET" && seg == std::vector<std::string>{"admin", "users"}) {
    // A limit of 0 becomes 1 and 200 becomes 50.
    const int limit = r.queryParam("limit").empty() ? 50 : std::clamp(std::stoi(r.queryParam("limit")), 1, 50);
    Json list = Json::array();
    for (const auto& [login, pw] : passwords_) {
      if (static_cast<int>(list.size()) == limit) break;
      list.push_back({{"id", list.size() + 1}, {"login", login}});
    }
    return FakeAnswer::json(200, list.dump());
  }
  // One account by name; names compare without regard to case, as Forgejo's do.
  if (r.method == "GET" && seg.size() == 2 && seg[0] == "users") {
    // The answer carries the stored spelling, so asking for "bob" can return "Bob".
    for (const auto& [login, pw] : passwords_)
      if (lower(login) == lower(seg[1])) return FakeAnswer::json(200, Json{{"id", 1}, {"login", login}}.dump());
    return message(404, "user redirect does not exist [name: " + seg[1] + "]");
  }
  if (r.method == "POST" && seg == std::vector<std::string>{"admin", "users"}) {
    Json body = Json::parse(r.body, nullptr, false);
    // The object test must come first, as indexing an array or a string by key throws. On an
    // object, a missing key yields null, which is not a string and is refused too.
    if (!body.is_object() || !body["username"].is_string() || !body["password"].is_string())
      return message(422, "invalid body");
    const std::string login = body["username"];
    if (passwords_.contains(login)) return message(422, "user already exists [name: " + login + "]");
    passwords_[login] = body["password"];
    return FakeAnswer::json(201, Json{{"login", login}}.dump());
  }
  if (r.method == "PATCH" && seg.size() == 3 && seg[0] == "admin" && seg[1] == "users") {
    auto it = passwords_.find(seg[2]);
    if (it == passwords_.end()) return message(404, "user does not exist");
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body["password"].is_string()) return message(422, "invalid body");
    // Later token requests must use the new password; tokens already minted stay listed.
    it->second = body["password"];
    return FakeAnswer::json(200, Json{{"login", seg[2]}}.dump());
  }
  if (r.method == "PUT" && seg.size() == 5 && seg[0] == "repos" && seg[3] == "collaborators") {
    if (!passwords_.contains(seg[4])) return message(422, "user does not exist");
    // Segments 1, 2 and 4 are owner, repo and user. The set absorbs a repeated grant, which gets
    // 204 again.
    collaborators_.insert({seg[1], seg[2], seg[4]});
    return FakeAnswer{204, "", {}, {}};
  }
  return FakeAnswer::text(404, "404 page not found\n");
}

}  // namespace brask::fakes
