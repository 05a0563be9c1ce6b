#include "forgejo/models.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ostream>

#include "core/json.h"
#include "core/terminal.h"
#include "core/text.h"

namespace brask::forgejo {

namespace {

using JV = nlohmann::json;

Error typeError(const JV& v, std::string_view what) {
  std::string kind = v.is_array()     ? "array"
                     : v.is_object()  ? "object"
                     : v.is_string()  ? "string"
                     : v.is_boolean() ? "bool"
                                      : "number";
  return Error("json: cannot unmarshal " + kind + " into Go value of type " + std::string(what));
}

// The nested object `key` (user, head, base), or nullptr when absent or null.
Result<const JV*> object(const JV& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const JV*>(nullptr);
  if (!it->is_object()) return fail(typeError(*it, "struct"));
  return &*it;
}

Result<std::string> nestedString(const JV& obj, std::string_view key, std::string_view member) {
  BRASK_TRY_ASSIGN(const JV* inner, object(obj, key));
  if (inner == nullptr) return std::string();
  return json::getString(*inner, member);
}

Result<timefmt::Time> time(const JV& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return timefmt::Time{};
  if (!it->is_string()) return fail(typeError(*it, "time.Time"));
  return timefmt::parseRFC3339(it->get<std::string>());
}

Result<pullRequest> pullRequestFrom(const JV& v) {
  pullRequest pr;
  if (v.is_null()) return pr;
  if (!v.is_object()) return fail(typeError(v, "pullRequest"));
  BRASK_TRY_ASSIGN(pr.Number, json::getInt(v, "number"));
  BRASK_TRY_ASSIGN(pr.Title, json::getString(v, "title"));
  BRASK_TRY_ASSIGN(pr.State, json::getString(v, "state"));
  BRASK_TRY_ASSIGN(pr.Body, json::getString(v, "body"));
  BRASK_TRY_ASSIGN(pr.HTMLURL, json::getString(v, "html_url"));
  BRASK_TRY_ASSIGN(pr.UserLogin, nestedString(v, "user", "login"));
  BRASK_TRY_ASSIGN(pr.HeadRef, nestedString(v, "head", "ref"));
  BRASK_TRY_ASSIGN(pr.BaseRef, nestedString(v, "base", "ref"));
  BRASK_TRY_ASSIGN(pr.CreatedAt, time(v, "created_at"));
  return pr;
}

Result<issueResponse> issueFrom(const JV& v) {
  issueResponse is;
  if (v.is_null()) return is;
  if (!v.is_object()) return fail(typeError(v, "issueResponse"));
  BRASK_TRY_ASSIGN(is.Number, json::getInt(v, "number"));
  BRASK_TRY_ASSIGN(is.Title, json::getString(v, "title"));
  BRASK_TRY_ASSIGN(is.State, json::getString(v, "state"));
  BRASK_TRY_ASSIGN(is.Body, json::getString(v, "body"));
  BRASK_TRY_ASSIGN(is.UserLogin, nestedString(v, "user", "login"));
  BRASK_TRY_ASSIGN(is.CreatedAt, time(v, "created_at"));
  BRASK_TRY_ASSIGN(is.HTMLURL, json::getString(v, "html_url"));
  return is;
}

Result<issueComment> commentFrom(const JV& v) {
  issueComment c;
  if (v.is_null()) return c;
  if (!v.is_object()) return fail(typeError(v, "issueComment"));
  BRASK_TRY_ASSIGN(c.ID, json::getInt(v, "id"));
  BRASK_TRY_ASSIGN(c.Body, json::getString(v, "body"));
  BRASK_TRY_ASSIGN(c.UserLogin, nestedString(v, "user", "login"));
  BRASK_TRY_ASSIGN(c.CreatedAt, time(v, "created_at"));
  return c;
}

template <class T, class F>
Result<T> decodeOne(std::string_view body, F from) {
  BRASK_TRY_ASSIGN(JV v, json::parse(body));
  return from(v);
}

template <class T, class F>
Result<std::vector<T>> decodeList(std::string_view body, F from, std::string_view typeName) {
  BRASK_TRY_ASSIGN(JV v, json::parse(body));
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail(typeError(v, "[]" + std::string(typeName)));
  out.reserve(v.size());
  for (const JV& e : v) {
    BRASK_TRY_ASSIGN(T item, from(e));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

Result<pullRequest> decodePullRequest(std::string_view body) { return decodeOne<pullRequest>(body, pullRequestFrom); }

Result<std::vector<pullRequest>> decodePullRequests(std::string_view body) {
  return decodeList<pullRequest>(body, pullRequestFrom, "pullRequest");
}

Result<issueResponse> decodeIssue(std::string_view body) { return decodeOne<issueResponse>(body, issueFrom); }

Result<std::vector<issueResponse>> decodeIssues(std::string_view body) {
  return decodeList<issueResponse>(body, issueFrom, "issueResponse");
}

Result<issueComment> decodeComment(std::string_view body) { return decodeOne<issueComment>(body, commentFrom); }

Result<std::vector<issueComment>> decodeComments(std::string_view body) {
  return decodeList<issueComment>(body, commentFrom, "issueComment");
}

Result<std::int64_t> positiveNumber(std::string_view arg, std::string_view what) {
  auto n = text::parseDecimal(arg);
  if (n && *n >= 1) return *n;
  return fail(fmt::format("{} must be a positive integer, got {}", what, text::quote(arg)));
}

void printBody(std::ostream& out, std::string_view body) {
  out << (body.empty() ? std::string("_(no body)_") : outsideText(out, body, text::Layout::body)) << '\n';
}

void printComments(std::ostream& out, const std::vector<issueComment>& comments) {
  for (const auto& c : comments)
    out << fmt::format("\n---\n**@{}** · {}\n\n{}\n", outsideText(out, c.UserLogin),
                       timefmt::formatLayout(c.CreatedAt, "2006-01-02 15:04"),
                       outsideText(out, c.Body, text::Layout::body));
}

std::string cutCell(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  return std::string(text::cutUTF8(s, limit - 3)) + "...";
}

}  // namespace brask::forgejo
