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

// Each decodes a whole answer body holding one JSON value.
Result<pullRequest> decodePullRequest(std::string_view body);
Result<std::vector<pullRequest>> decodePullRequests(std::string_view body);
Result<issueResponse> decodeIssue(std::string_view body);
Result<std::vector<issueResponse>> decodeIssues(std::string_view body);
Result<issueComment> decodeComment(std::string_view body);
Result<std::vector<issueComment>> decodeComments(std::string_view body);

// A number argument given in base 10 (a sign allowed, as "+7") that must be
// 1 or more. Error: "<what> must be a positive integer, got %q".
Result<std::int64_t> positiveNumber(std::string_view arg, std::string_view what);

// A body or comment as `view` prints it: the text, or "_(no body)_" when it
// is empty, then a newline.
void printBody(std::ostream& out, std::string_view body);
// The comments under a `view --comments`, each after a "---" rule.
void printComments(std::ostream& out, const std::vector<issueComment>& comments);

// A cell of a table column: `s` when it is at most `limit` bytes long, else
// its first `limit` - 3 bytes, never splitting a character, and "...".
std::string cutCell(std::string_view s, std::size_t limit);

}  // namespace brask::forgejo
