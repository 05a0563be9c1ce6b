// Event intake: /wakeup events from the relay and chat messages from the
// embedded sync loop become routing calls and stops.
#include <fmt/format.h>

#include "core/text.h"
#include "dispatcher/answers.h"
#include "dispatcher/state.h"

namespace brask::dispatcher {

namespace {

// Case-insensitive (ASCII) search; the marker is plain ASCII, and no
// non-ASCII letter folds to one of its letters.
std::size_t findFold(std::string_view haystack, std::string_view needle) {
  // Folds only the haystack, so the needle has to be passed in lower case. An upper-case letter in
  // it would never match.
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < needle.size() && match; ++k) {
      char c = haystack[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == needle[k];
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  // Cutting the text to the prefix's length leaves a single position to try, so the search gives 0
  // or npos and does not scan a long message.
  return s.size() >= prefix.size() && findFold(s.substr(0, prefix.size()), prefix) == 0;
}

}  // namespace

bool Dispatcher::isBotUser(const std::string& user) const {
  // CI echoes requests back; so would Forgejo with the dispatcher's own
  // acknowledgements, which may quote an intent such as "/claude stop".
  if (user == "forgejo-actions") return true;
  // An event without a user is no bot. Settled before the comparisons, so a commenter whose author
  // name is empty cannot match it.
  if (user.empty()) return false;
  if (commenter_ && commenter_->author() == user) return true;
  for (const auto& [name, c] : slotCommenters_)
    if (c->author() == user) return true;
  return false;
}

// Takes the first marker anywhere in the text, in either case, and keeps one line after it:
// "Please /Claude Fix the build" gives the intent "Fix the build". Without a marker, found stays
// false, which callers must check first, because a bare "/claude" also has an empty intent.
claudeCommand parseClaudeCommand(std::string_view text) {
  constexpr std::string_view kMarker = "/claude";
  std::size_t at = findFold(text, kMarker);
  if (at == std::string_view::npos) return {};
  std::string rest = text::trimSpace(text.substr(at + kMarker.size()));
  if (auto nl = rest.find('\n'); nl != std::string::npos) rest = rest.substr(0, nl);
  std::string intent = text::trimSpace(rest);
  std::string lower = text::toLower(intent);
  // The whole line has to be the word: "/claude Stop" stops, while "/claude stop the flaky test"
  // is passed on as an ordinary intent.
  if (lower == "stop" || lower == "cancel") return {"", true, true};
  return {std::move(intent), false, true};
}

http::ServerResponse Dispatcher::HandleWakeup(const http::ServerRequest& req) {
  if (req.method != "POST") return errorAnswer(405, "method not allowed");
  std::string_view body = req.body;
  // An oversized body is cut, not refused for its size. A JSON object that loses its end no longer
  // parses and so gets the 400 below.
  if (body.size() > kMaxEventBody) body = body.substr(0, kMaxEventBody);
  auto parsed = json::parse(body);
  // Starts out as a failure, so text that is not JSON and JSON that is no valid event leave
  // through the same branch.
  Result<wakeupEvent> evt = fail("invalid JSON");
  if (parsed) evt = parseWakeupEvent(*parsed);
  if (!evt) {
    // No event name can be relied on at this point, so the refusal is counted under an empty one.
    countEvent("", "refused");
    return errorAnswer(400, "invalid JSON");
  }
  // Shared: answered once stored; the leader routes it.
  if (store_) return storeEvent("wakeup", std::string(body));
  // Answered only once routing, its slot calls and its comments are done.
  routeEvent(*evt);
  // Routing returns no result, so the sender gets this same answer for an ignored event as for a
  // dispatched one.
  return emptyAnswer();
}

void Dispatcher::routeEvent(const wakeupEvent& evt) {
  if (evt.Event == "issue_comment") {
    handleIssueComment(evt);
  } else if (evt.Event == "pull_request_closed") {
    handlePullRequestClosed(evt);
  } else if (evt.Event == "matrix_message") {
    handleMatrixMessage(evt);
  } else if (evt.Event == "action_run") {
    countEvent(evt.Event, "ignored");
    log_->logf("dispatcher: action_run event repo={} branch={} status={} (no action)", evt.Repo, evt.Branch,
               evt.Status);
  } else {
    // An unknown type is counted and logged but is not an error, so a sender with newer event
    // types still gets a normal answer.
    countEvent(evt.Event, "ignored");
    log_->logf("dispatcher: ignoring event type {}", text::quote(evt.Event));
  }
}

void Dispatcher::handleIssueComment(const wakeupEvent& evt) {
  // Comes before the parsing, so that a bot comment quoting a command cannot start or stop work.
  if (isBotUser(evt.User)) {
    countEvent(evt.Event, "ignored");
    log_->logf("dispatcher: ignoring issue_comment from bot user {}", text::quote(evt.User));
    return;
  }
  claudeCommand cmd = parseClaudeCommand(evt.Comment);
  if (!cmd.found) {
    countEvent(evt.Event, "ignored");
    return;
  }
  if (cmd.stop) {
    countEvent(evt.Event, "stopped");
    // The stop goes first and the acknowledgement after it, so work does not wait for the comment
    // to be posted.
    stopSlotForIssue(evt.Repo, evt.Issue);
    comment(*commenter_, evt.Repo, evt.Issue, "Stopping work on this issue.",
            "dispatcher: post stop-ack comment failed: ");
    return;
  }
  dispatchIssue(cmd.intent.empty() ? std::string(kDefaultIntent) : cmd.intent, evt);
}

// Status only reaches the log; whatever its value, the slot is stopped. The pull request number
// travels in the Issue field.
void Dispatcher::handlePullRequestClosed(const wakeupEvent& evt) {
  countEvent(evt.Event, "stopped");
  log_->logf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.Issue, evt.Status, evt.Repo);
  stopSlotForIssue(evt.Repo, evt.Issue);
}

// Shared by relay events and the sync loop's messages. No marker is looked for here:
// handleChatMessage has already removed it, and a relay event's whole comment is taken as the
// intent.
void Dispatcher::handleMatrixMessage(const wakeupEvent& evt) {
  std::string intent = text::trimSpace(evt.Comment);
  if (intent.empty()) intent = kDefaultIntent;
  log_->logf("dispatcher: matrix_message room={} user={} intent={}", evt.MatrixRoomID, evt.User, text::quote(intent));
  if (roomBoundMatrix_)
    dispatchMatrixBound(intent, evt);
  else
    dispatchIssue(intent, evt);
}

void Dispatcher::handleChatMessage(const std::string& room, const std::string& sender, const std::string& body) {
  constexpr std::string_view kMarker = "!claude";
  std::string msg = text::trimSpace(body);
  // Unlike in issue comments, the marker must open the message, so a mention of it further on is
  // ignored. "!Claude fix CI" gives the intent "fix CI".
  if (!hasPrefixFold(msg, kMarker)) {
    countEvent("matrix_message", "ignored");
    return;
  }
  std::string intent = text::trimSpace(std::string_view(msg).substr(kMarker.size()));
  if (intent.empty()) intent = kDefaultIntent;
  // Builds the event in the relay's form so both sources share one path. Repo and Issue are left
  // unset, as a chat message names neither.
  wakeupEvent evt;
  evt.Event = "matrix_message";
  evt.Title = "Matrix message from " + sender;
  evt.User = sender;
  evt.Comment = intent;
  evt.MatrixRoomID = room;
  evt.MatrixSource = true;
  handleMatrixMessage(evt);
}

// The callback captures this object by pointer, so the dispatcher must outlive whatever holds the
// callback.
ChatCallback Dispatcher::chatIntake() {
  return [this](const std::string& room, const std::string& sender, const std::string& body) {
    handleChatMessage(room, sender, body);
  };
}

}  // namespace brask::dispatcher
