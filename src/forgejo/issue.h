// `brask issue view|list|create` and `brask comment`: read Forgejo issues,
// open new ones and comment on issues and pull requests under the slot's own
// Forgejo identity.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"
#include "forgejo/client.h"
#include "forgejo/models.h"

namespace brask::forgejo {

// The calls behind the commands; each builds its own client for `baseURL`
// ("https://" + host) and reports an answer that does not decode as
// "parsing response: %w".
Result<issueResponse> getIssue(std::string_view baseURL, std::string_view repo, std::int64_t issue, std::string token);
Result<std::vector<issueComment>> getIssueComments(std::string_view baseURL, std::string_view repo, std::int64_t issue,
                                                   std::string token);
Result<issueResponse> createIssue(std::string_view baseURL, std::string_view repo, std::string_view title,
                                  std::string_view body, std::string token);
// The first `limit` issues (50 by default, as many pages as that takes) and
// the total the server reported (-1 when it did not).
Result<Listed<issueResponse>> listIssues(std::string_view baseURL, std::string_view repo, std::string_view state,
                                         std::string token, int limit = 50);
// The new comment's ID.
Result<std::int64_t> postCommentTo(std::string_view baseURL, std::string_view repo, std::int64_t issue,
                                   std::string_view body, std::string token);
Result<std::int64_t> postComment(std::string_view host, std::string_view repo, std::int64_t issue,
                                 std::string_view body, std::string token);

struct issueOptions {
  std::string host;
  std::string repo;
};

struct issueViewOptions {
  bool comments = false;
  bool json = false;
};

struct issueListOptions {
  std::string state;
  bool json = false;
  int limit = 50;
};

struct issueCreateOptions {
  std::string title;
  std::string body;
  bool fromStdin = false;
};

struct commentOptions {
  std::string host;
  std::string repo;
  std::string body;
  bool fromStdin = false;
};

Result<void> runIssueView(Context& ctx, const issueOptions& o, const std::vector<std::string>& args,
                          const issueViewOptions& v);
Result<void> runIssueList(Context& ctx, const issueOptions& o, const issueListOptions& l);
Result<void> runIssueCreate(Context& ctx, const issueOptions& o, const std::vector<std::string>& args,
                            const issueCreateOptions& c);
Result<void> runComment(Context& ctx, const commentOptions& o, const std::vector<std::string>& args);

inline constexpr cli::CommandSummary kIssueSummary{"issue", "Manage Forgejo issues"};
std::unique_ptr<cli::Command> makeIssueCommand();
inline constexpr cli::CommandSummary kCommentSummary{"comment [repo] <issue>",
                                                     "Post a comment on a Forgejo issue or PR"};
std::unique_ptr<cli::Command> makeCommentCommand();

}  // namespace brask::forgejo
