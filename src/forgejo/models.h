// Forgejo's pull request, issue and comment objects as the forge commands
// read them: members not named here are ignored, absent or null ones stay
// empty, and a member of the wrong type is an error naming it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"

namespace brask::forgejo {

struct pullRequest {
  std::int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  std::string HTMLURL;
  std::string UserLogin;  // user.login
  std::string HeadRef;    // head.ref
  std::string BaseRef;    // base.ref
  timefmt::Time CreatedAt;
};

struct issueResponse {
  std::int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  std::string UserLogin;  // user.login
  timefmt::Time CreatedAt;
  std::string HTMLURL;
};

// A comment on an issue or on a pull request's conversation.
struct issueComment {
  std::int64_t ID = 0;
  std::string Body;
  std::string UserLogin;  // user.login
  timefmt::Time CreatedAt;
};
using pullRequestComment = issueComment;

// The most comments a `view --comments` shows, the first in the server's
// order. The comments endpoint takes no page size and answers with them all.
inline constexpr std::size_t kMaxComments = 50;

// A comment of a review on one line of the diff.
struct reviewComment : issueComment {
  std::string Path;
  // The line in the changed file (position), or for a comment on a removed
  // line the line in the old file (original_position); 0 when neither.
  std::int64_t Line = 0;
};

// A review of a pull request, with its inline comments once fetched.
struct pullReview {
  std::int64_t ID = 0;
  std::string State;  // APPROVED, REQUEST_CHANGES, COMMENT, PENDING, REQUEST_REVIEW
  std::string Body;
  std::string UserLogin;  // user.login
  std::int64_t CommentsCount = 0;
  timefmt::Time SubmittedAt;
  std::vector<reviewComment> Comments;
};

// Each decodes a whole answer body holding one JSON value.
Result<pullRequest> decodePullRequest(std::string_view body);
Result<std::vector<pullRequest>> decodePullRequests(std::string_view body);
Result<issueResponse> decodeIssue(std::string_view body);
Result<std::vector<issueResponse>> decodeIssues(std::string_view body);
Result<issueComment> decodeComment(std::string_view body);
Result<std::vector<issueComment>> decodeComments(std::string_view body);
Result<std::vector<pullReview>> decodeReviews(std::string_view body);
Result<std::vector<reviewComment>> decodeReviewComments(std::string_view body);

// A number argument given in base 10 (a sign allowed, as "+7") that must be
// 1 or more. Error: "<what> must be a positive integer, got %q".
Result<std::int64_t> positiveNumber(std::string_view arg, std::string_view what);

// A body or comment as `view` prints it: the text, or "_(no body)_" when it
// is empty, then a newline.
void printBody(std::ostream& out, std::string_view body);
// The comments under a `view --comments`, each after a "---" rule.
void printComments(std::ostream& out, const std::vector<issueComment>& comments);

// The reviews under a `pr view --comments`, after the comments: each after
// a "---" rule with its reviewer, time and state, then its body, then its
// inline comments with the file and line each is on.
void printReviews(std::ostream& out, const std::vector<pullReview>& reviews);

// The --json forms of a comment and a review, members in ascending order
// of their keys, times in RFC 3339.
json::Value jsonComment(const issueComment& c);
json::Value jsonReview(const pullReview& r);

// A cell of a table column: `s` when it is at most `limit` bytes long, else
// its first `limit` - 3 bytes, never splitting a character, and "...".
std::string cutCell(std::string_view s, std::size_t limit);

}  // namespace brask::forgejo
