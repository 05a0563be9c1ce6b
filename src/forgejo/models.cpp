/*
 * Turns Forgejo's JSON answers into plain records and writes those records back out as terminal
 * text or JSON. An answer body is parsed once, then a table of fields says which key fills which
 * member, with small readers for nested objects and times. Lists and single objects share the same
 * tables, so an object is read the same way in both. Errors travel back as Result values, and a
 * decoder hands back either the complete value or an error. The printing and JSON functions work
 * on decoded records alone and send no requests.
 */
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

// Words the error the way Go's JSON package does, so a string where a list was wanted gives "json:
// cannot unmarshal string into Go value of type []pullRequest". The last branch catches whatever
// the four tests before it did not; the callers in view that can meet a null deal with it first.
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
  // An absent key and a null both come back as a successful nullptr, so callers must test the
  // pointer before using it. The pointer refers into `obj` and is good only while that value
  // lives.
  if (it == obj.end() || it->is_null()) return static_cast<const JV*>(nullptr);
  if (!it->is_object()) return fail(typeError(*it, "struct"));
  return &*it;
}

// Reads one string two levels down. With {"user":{"login":"ann"}}, key "user" and member "login"
// it gives "ann"; with "user" absent or null it gives an empty string and no error.
Result<std::string> nestedString(const JV& obj, std::string_view key, std::string_view member) {
  BRASK_TRY_ASSIGN(const JV* inner, object(obj, key));
  if (inner == nullptr) return std::string();
  return json::getString(*inner, member);
}

// Gives the default Time for an absent or null key, so a record without the timestamp still
// decodes. A string that is present has to parse as RFC 3339, otherwise the parse error is
// returned.
Result<timefmt::Time> time(const JV& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return timefmt::Time{};
  if (!it->is_string()) return fail(typeError(*it, "time.Time"));
  return timefmt::parseRFC3339(it->get<std::string>());
}

// A member holding an object (user, head, base) read for one string of it.
template <const std::string_view& Member>
Result<std::string> nested(const JV& obj, std::string_view key) {
  return nestedString(obj, key, Member);
}
// These are named constants at namespace scope because `nested` takes its member name as a
// reference template parameter, which needs an object with static storage. A string literal could
// not be passed there.
constexpr std::string_view kLogin = "login";
constexpr std::string_view kRef = "ref";

// An entry with no second template argument uses the default reader for the member's type; the
// others name `nested` or `time`. To read another key, add the member to the struct and an entry
// here.
constexpr json::Field<pullRequest> kPullRequestFields[] = {
    json::field<&pullRequest::Number>("number"),
    json::field<&pullRequest::Title>("title"),
    json::field<&pullRequest::State>("state"),
    json::field<&pullRequest::Body>("body"),
    json::field<&pullRequest::HTMLURL>("html_url"),
    json::field<&pullRequest::UserLogin, nested<kLogin>>("user"),
    json::field<&pullRequest::HeadRef, nested<kRef>>("head"),
    json::field<&pullRequest::BaseRef, nested<kRef>>("base"),
    json::field<&pullRequest::CreatedAt, time>("created_at"),
};

constexpr json::Field<issueResponse> kIssueFields[] = {
    json::field<&issueResponse::Number>("number"),
    json::field<&issueResponse::Title>("title"),
    json::field<&issueResponse::State>("state"),
    json::field<&issueResponse::Body>("body"),
    json::field<&issueResponse::UserLogin, nested<kLogin>>("user"),
    json::field<&issueResponse::CreatedAt, time>("created_at"),
    json::field<&issueResponse::HTMLURL>("html_url"),
};

constexpr json::Field<issueComment> kCommentFields[] = {
    json::field<&issueComment::ID>("id"),
    json::field<&issueComment::Body>("body"),
    json::field<&issueComment::UserLogin, nested<kLogin>>("user"),
    json::field<&issueComment::CreatedAt, time>("created_at"),
};

// What a review comment has beside a comment's members: the line is worked
// out from two of them after the read.
struct reviewCommentExtra {
  std::string Path;
  std::int64_t Position = 0;
  std::int64_t OriginalPosition = 0;
};
constexpr json::Field<reviewCommentExtra> kReviewCommentFields[] = {
    json::field<&reviewCommentExtra::Path>("path"),
    json::field<&reviewCommentExtra::Position>("position"),
    json::field<&reviewCommentExtra::OriginalPosition>("original_position"),
};

// Comments has no entry because the reviews answer is not where they are read from: getReviews
// fills them with further requests, using comments_count to decide whether one is needed.
constexpr json::Field<pullReview> kReviewFields[] = {
    json::field<&pullReview::ID>("id"),
    json::field<&pullReview::State>("state"),
    json::field<&pullReview::Body>("body"),
    json::field<&pullReview::UserLogin, nested<kLogin>>("user"),
    json::field<&pullReview::CommentsCount>("comments_count"),
    json::field<&pullReview::SubmittedAt, time>("submitted_at"),
};

// The record `fields` read from `v`, its Go type named `typeName` in the
// error for a value that is no object.
template <class T, std::size_t N>
Result<T> record(const JV& v, const json::Field<T> (&fields)[N], std::string_view typeName) {
  return json::readRecord(v, fields, [typeName](const JV& bad) { return typeError(bad, typeName); });
}

// Reads the same JSON object twice, once for the members shared with issueComment and once for the
// path and positions, then joins the two. Both passes name "reviewComment" in their errors, so the
// split does not show in a message.
Result<reviewComment> reviewCommentFrom(const JV& v) {
  BRASK_TRY_ASSIGN(issueComment comment, record(v, kCommentFields, "reviewComment"));
  BRASK_TRY_ASSIGN(reviewCommentExtra extra, record(v, kReviewCommentFields, "reviewComment"));
  reviewComment c{std::move(comment)};
  c.Path = std::move(extra.Path);
  // A position above 0 wins. Position 12 with original_position 9 gives 12; position 0 or absent
  // with original_position 17 gives 17; both absent give 0, which printReviews shows as a path
  // without a line.
  c.Line = extra.Position > 0 ? extra.Position : extra.OriginalPosition;
  return c;
}

template <class T, std::size_t N>
Result<T> decodeOne(std::string_view body, const json::Field<T> (&fields)[N], std::string_view typeName) {
  BRASK_TRY_ASSIGN(JV v, json::parse(body));
  return record(v, fields, typeName);
}

// T appears only in the return type, so it cannot be deduced and callers of this overload must
// write it out, as in decodeList<reviewComment>.
template <class T, class F>
Result<std::vector<T>> decodeList(std::string_view body, F from, std::string_view typeName) {
  BRASK_TRY_ASSIGN(JV v, json::parse(body));
  // A null answer counts as an empty list, not as a type error, so this test has to come before
  // the array test.
  if (v.is_null()) return std::vector<T>{};
  if (!v.is_array()) return fail(typeError(v, "[]" + std::string(typeName)));
  return json::readEach(v, from);
}

// The table form: T is deduced from the fields, and each element is read through `record`. The
// lambda captures by reference, which holds because it is used up before this call returns.
template <class T, std::size_t N>
Result<std::vector<T>> decodeList(std::string_view body, const json::Field<T> (&fields)[N], std::string_view typeName) {
  return decodeList<T>(
      body, [&](const JV& e) { return record(e, fields, typeName); }, typeName);
}

}  // namespace

Result<pullRequest> decodePullRequest(std::string_view body) {
  return decodeOne(body, kPullRequestFields, "pullRequest");
}

Result<std::vector<pullRequest>> decodePullRequests(std::string_view body) {
  return decodeList(body, kPullRequestFields, "pullRequest");
}

Result<issueResponse> decodeIssue(std::string_view body) { return decodeOne(body, kIssueFields, "issueResponse"); }

Result<std::vector<issueResponse>> decodeIssues(std::string_view body) {
  return decodeList(body, kIssueFields, "issueResponse");
}

Result<issueComment> decodeComment(std::string_view body) { return decodeOne(body, kCommentFields, "issueComment"); }

Result<std::vector<issueComment>> decodeComments(std::string_view body) {
  return decodeList(body, kCommentFields, "issueComment");
}

Result<std::vector<pullReview>> decodeReviews(std::string_view body) {
  return decodeList(body, kReviewFields, "pullReview");
}

// Takes the function form of decodeList because Line is computed from two keys, which a table
// entry cannot express.
Result<std::vector<reviewComment>> decodeReviewComments(std::string_view body) {
  return decodeList<reviewComment>(body, reviewCommentFrom, "reviewComment");
}

// Text that is no number and a number below 1 end in the same error, so "abc", "0" and "-3" are
// all refused with the argument quoted back.
Result<std::int64_t> positiveNumber(std::string_view arg, std::string_view what) {
  auto n = text::parseDecimal(arg);
  if (n && *n >= 1) return *n;
  return fail(fmt::format("{} must be a positive integer, got {}", what, text::quote(arg)));
}

// Emptiness is tested on the raw body, and the placeholder is written as it stands. Text from the
// server goes through outsideText together with the stream it is meant for.
void printBody(std::ostream& out, std::string_view body) {
  out << (body.empty() ? std::string("_(no body)_") : outsideText(out, body, text::Layout::body)) << '\n';
}

void printComments(std::ostream& out, const std::vector<issueComment>& comments) {
  // The time layout is spelled as Go's reference time, so 5 March 2024 at 14:07 prints as
  // "2024-03-05 14:07". Unlike printBody, an empty comment gets no placeholder.
  for (const auto& c : comments)
    out << fmt::format("\n---\n**@{}** · {}\n\n{}\n", outsideText(out, c.UserLogin),
                       timefmt::formatLayout(c.CreatedAt, "2006-01-02 15:04"),
                       outsideText(out, c.Body, text::Layout::body));
}

void printReviews(std::ostream& out, const std::vector<pullReview>& reviews) {
  for (const auto& r : reviews) {
    out << fmt::format("\n---\n**@{}** · {} · review {}\n\n", outsideText(out, r.UserLogin),
                       timefmt::formatLayout(r.SubmittedAt, "2006-01-02 15:04"), outsideText(out, r.State));
    printBody(out, r.Body);
    for (const auto& c : r.Comments) {
      std::string path = outsideText(out, c.Path);
      std::string where = c.Line > 0 ? fmt::format("{}:{}", path, c.Line) : path;
      out << fmt::format("\n`{}` **@{}** · {}\n\n{}\n", where, outsideText(out, c.UserLogin),
                         timefmt::formatLayout(c.CreatedAt, "2006-01-02 15:04"),
                         outsideText(out, c.Body, text::Layout::body));
    }
  }
}

// The keys are assigned in ascending order, since nothing here sorts them afterwards. A new key
// has to go in at its alphabetical place.
json::Value jsonComment(const issueComment& c) {
  json::Value v = json::Value::object();
  v["author"] = c.UserLogin;
  v["body"] = c.Body;
  v["created_at"] = timefmt::formatRFC3339(c.CreatedAt);
  v["id"] = c.ID;
  return v;
}

json::Value jsonReview(const pullReview& r) {
  json::Value comments = json::Value::array();
  for (const auto& c : r.Comments) {
    json::Value cv = jsonComment(c);  // its members sort before these
    cv["line"] = c.Line;
    cv["path"] = c.Path;
    comments.push_back(std::move(cv));
  }
  // Reuses the comment form by packing the review into an issueComment. The braces fill members by
  // position, so this depends on the order ID, Body, UserLogin, CreatedAt in that struct.
  json::Value v = jsonComment(issueComment{r.ID, r.Body, r.UserLogin, r.SubmittedAt});
  // The borrowed form names the time created_at; a review reports it as submitted_at instead,
  // added below.
  v.erase("created_at");
  v["comments"] = std::move(comments);
  v["state"] = r.State;
  v["submitted_at"] = timefmt::formatRFC3339(r.SubmittedAt);
  // "comments" was added after "id", so the keys are out of order until this sort.
  return json::sortKeys(v);
}

// The limit counts bytes, not screen columns, and must be at least 3, since 3 is subtracted from
// an unsigned value. With limit 39, a title of 45 bytes keeps at most 36 and gains "...", ending
// at 39 or less; it is less when byte 36 falls inside a character.
std::string cutCell(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return std::string(s);
  return std::string(text::cutUTF8(s, limit - 3)) + "...";
}

}  // namespace brask::forgejo
