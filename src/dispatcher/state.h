// The dispatcher's record: the fixed slot table with each slot's assignment,
// the bounded queue of requests no slot could take, the state file that
// carries both across restarts, and the collaborators routing needs (the HTTP
// client for calls to slots and the Forgejo commenters).
//
// Routing (routing.cpp), event intake (intake.cpp) and the HTTP API (api.cpp)
// are operations of the same record.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/timefmt.h"
#include "dispatcher/tasks.h"
#include "identity/api_token.h"

namespace brask::dispatcher {

// One configured slot, fixed for the life of the process.
struct SlotConfig {
  std::string Name;
  std::string URL;    // base URL of the slot's wakeup listener, no trailing slash
  std::string Token;  // the slot's own Forgejo token; never written out
  std::string MatrixRoomID;
};

inline constexpr std::string_view kStatusFree = "free";
inline constexpr std::string_view kStatusBusy = "busy";

// The live record of one slot.
struct slotState {
  SlotConfig Config;
  std::string Status{kStatusFree};
  std::int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  timefmt::Time AssignedAt;  // zero when cleared
  std::int64_t OpenedPR = 0;
  // True while a queue drain checks and delivers to this (still free) slot
  // without the lock, so that no other routing picks the same slot meanwhile.
  // Never listed or saved.
  bool reserved = false;
};

// The slot listing's form: {"Config":{"Name","URL","MatrixRoomID"},"status",
// "assigned_issue"?,"assigned_repo"?,"assigned_at","opened_pr"?}, compact,
// appended to `out`. No token.
void appendJSON(std::string& out, const slotState& s);

// The event record the relay posts, the sync loop produces and the queue keeps.
struct wakeupEvent {
  std::string Event;
  std::string Repo;
  std::int64_t Issue = 0;
  std::string Title;
  std::string User;
  std::string Comment;
  std::string Branch;
  std::string Status;
  std::string MatrixRoomID;
  bool MatrixSource = false;
  bool operator==(const wakeupEvent&) const = default;
};

json::Value toJSON(const wakeupEvent& e);
// Reads an event: unknown members ignored, missing or null ones left empty;
// JSON null gives the empty event; anything but an object or null, or a
// member of the wrong type, is an error.
Result<wakeupEvent> parseWakeupEvent(const nlohmann::json& j);

struct queuedWork {
  wakeupEvent Evt;
  std::string Intent;
  bool operator==(const queuedWork&) const = default;
};

json::Value toJSON(const queuedWork& w);
Result<queuedWork> parseQueuedWork(const nlohmann::json& j);

// One slot as the state file keeps it.
struct persistedSlot {
  std::string Status;
  std::int64_t AssignedIssue = 0;
  std::string AssignedRepo;
  timefmt::Time AssignedAt;
  std::int64_t OpenedPR = 0;
};

// The state file's content.
struct dispatcherState {
  std::map<std::string, persistedSlot> Slots;  // written in ascending name order
  std::vector<queuedWork> Queue;               // oldest first; empty is written as null
};

// Indented by two spaces, no trailing line feed.
Result<std::string> encodeState(const dispatcherState& st);
Result<dispatcherState> decodeState(std::string_view data);

// Posts comments on Forgejo issues and pull requests.
class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  virtual Result<void> PostComment(const std::string& repo, std::int64_t issue, const std::string& text) = 0;
  // The login of the account this commenter posts as, learnt from a comment
  // it created; "" until then. Forgejo sends a webhook for every comment,
  // the dispatcher's own included, so the dispatcher ignores comments by
  // these logins as it ignores the CI bot's. Safe from any thread.
  virtual std::string author() const { return ""; }
  // A commenter of the same kind that posts under `token`, or null when this
  // kind has no notion of a token (slots then use the default commenter).
  virtual std::shared_ptr<ForgejoCommenter> withToken(const std::string& token) const {
    (void)token;
    return nullptr;
  }
};

// True for "owner/name": exactly one "/", both parts non-empty and neither
// "." nor "..". Events arrive unauthenticated, so nothing else may shape a
// comment's URL path.
bool validRepo(std::string_view repo);

// Comments through the Forgejo REST API.
class HTTPCommenter final : public ForgejoCommenter {
 public:
  HTTPCommenter() = default;
  HTTPCommenter(std::string baseURL, std::string token, std::shared_ptr<http::Client> client)
      : BaseURL(std::move(baseURL)), Token(std::move(token)), Client(std::move(client)) {}

  // POST BaseURL/api/v1/repos/{owner}/{name}/issues/{issue}/comments with
  // {"body": text}. Owner and name are escaped as one path segment each; a
  // repository that is not owner/name is refused. A status of 300 or more
  // fails with "Forgejo returned HTTP %d: %s". On success the created
  // comment's "user"."login" becomes author() (an answer without one leaves
  // it as it was).
  Result<void> PostComment(const std::string& repo, std::int64_t issue, const std::string& text) override;
  std::string author() const override;
  std::shared_ptr<ForgejoCommenter> withToken(const std::string& token) const override;

  std::string BaseURL;
  std::string Token;
  std::shared_ptr<http::Client> Client;

 private:
  mutable std::mutex authorMu_;
  std::string author_;
};

// Collaborators a test (or the service) can supply instead of the defaults.
struct DispatcherOptions {
  std::shared_ptr<http::Client> client;  // null: a new client with a 5 s time-out
  Clock now;                             // null: the system clock
  // Turns a moment into the time written out (zone offset included); null:
  // the process's local zone.
  std::function<timefmt::Time(timefmt::TimePoint)> localTime;
  log::Logger* logger = nullptr;  // null: the standard logger
  // The service token: who may call the API (Router), and the bearer sent on
  // every call to a slot. Default: none.
  identity::serviceAuth auth;
};

// What parseClaudeCommand finds in a comment.
struct claudeCommand {
  std::string intent;
  bool stop = false;
  bool found = false;
};

// Finds the first "/claude" (any case) and takes the rest of its line as the
// intent; "stop" or "cancel" (any case) make a stop request.
claudeCommand parseClaudeCommand(std::string_view text);

// The intent used when a request carries no instruction text.
inline constexpr std::string_view kDefaultIntent = "(no specific instructions)";
// Requests in the queue at most, when adding.
inline constexpr std::size_t kQueueLimit = 20;
// Longest /wakeup and /broadcast body read.
inline constexpr std::size_t kMaxEventBody = 65536;

using ChatCallback = std::function<void(const std::string& room, const std::string& sender, const std::string& body)>;

// The dispatcher's one record. Use: NewDispatcher, setRoomBoundMatrix, load;
// then serve the handlers (registerRoutes), start a first drain (startDrain)
// and give chatIntake() to the sync loop; at shutdown stop the server and the
// loop, then waitTasks (the destructor does so too). Every operation takes
// the lock it needs; callers hold none. The default commenter must be set.
class Dispatcher {
 public:
  Dispatcher(std::string repo, std::string selfURL, std::string relayURL, std::string matrixBotToken,
             const std::vector<SlotConfig>& slots, std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile,
             DispatcherOptions opts = {});
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  // Waits for background drains (see waitTasks).
  ~Dispatcher();

  // Chat routing mode: true for "bound", false for "any". Set once, before
  // load and before serving.
  void setRoomBoundMatrix(bool bound) { roomBoundMatrix_ = bound; }
  bool roomBoundMatrix() const { return roomBoundMatrix_; }

  // --- state and persistence ---
  // Writes the state file (path + ".tmp", then rename); failures are logged.
  // Never call while holding mu_.
  void save();
  // Restores slot assignments and the queue from the state file, once, before
  // anything else touches the record; failures are logged.
  void load();
  // Nothing when the slot's listener answers /healthz as this slot (or names
  // no slot), else why not.
  Result<void> verifySlotIdentity(const slotState& slot);

  // --- routing and queue ---
  void dispatchIssue(const std::string& intent, const wakeupEvent& evt);
  void dispatchMatrixBound(const std::string& intent, const wakeupEvent& evt);
  // Hands the oldest queued request to one free slot, if both exist.
  void tryDrainQueue();
  void stopSlotForIssue(const std::string& repo, std::int64_t issue);
  Result<void> postToSlot(const slotState& slot, std::string_view body);
  std::string dispatchMsg(const std::string& intent, const std::string& slotName, const wakeupEvent& evt) const;
  // Runs tryDrainQueue as a background task (tracked; see waitTasks).
  void startDrain();
  // Refuses further background tasks and waits for the running ones. The
  // service calls this after the HTTP server and the sync loop have stopped.
  void waitTasks();

  // --- intake ---
  http::ServerResponse HandleWakeup(const http::ServerRequest& req);
  void handleIssueComment(const wakeupEvent& evt);
  void handlePullRequestClosed(const wakeupEvent& evt);
  void handleMatrixMessage(const wakeupEvent& evt);
  // The sync loop's message callback: a "!claude" message becomes a request.
  void handleChatMessage(const std::string& room, const std::string& sender, const std::string& body);
  ChatCallback chatIntake();

  // --- slot control API ---
  http::ServerResponse HandleSlotFree(const http::ServerRequest& req);
  http::ServerResponse HandleSlotOpenedPR(const http::ServerRequest& req);
  http::ServerResponse HandleSlots(const http::ServerRequest& req);
  http::ServerResponse HandleQueue(const http::ServerRequest& req);
  http::ServerResponse HandleBroadcast(const http::ServerRequest& req);
  static http::ServerResponse HandleHealth(const http::ServerRequest& req);
  // The exact paths and their handlers, each behind the service token's rule
  // for its path: /healthz and /readyz open, /wakeup the bearer or the relay
  // key, every other path the bearer. The handlers call into this record,
  // which must outlive the server that runs them.
  std::vector<std::pair<std::string, http::Handler>> Router();
  const identity::serviceAuth& auth() const { return auth_; }
  void registerRoutes(http::Server& server);

  // --- inspection (copies taken under the lock) ---
  std::map<std::string, slotState> slotsSnapshot();
  std::vector<queuedWork> queueSnapshot();

 private:
  enum class Outcome { followUp, owner, assigned, queued, merged, full, dropped };

  ForgejoCommenter& commenterFor(const std::string& slotName);
  // "forgejo-actions", or a login one of the commenters has posted as.
  bool isBotUser(const std::string& user) const;
  // Posts a comment unless the repository is malformed; failures are logged
  // as `failPrefix` followed by the error.
  void comment(ForgejoCommenter& c, const std::string& repo, std::int64_t issue, const std::string& text,
               std::string_view failPrefix);
  // The enqueue step of the issue path; mu_ held.
  Outcome enqueueLocked(const std::string& intent, const wakeupEvent& evt, std::size_t& len);
  // Marks a slot busy with a request; mu_ held.
  void assignLocked(slotState& slot, const wakeupEvent& evt);
  static std::string stopMsg(const std::string& repo, std::int64_t issue);

  std::string repo_;
  std::string selfURL_;
  std::string relayURL_;
  std::string matrixBotToken_;
  std::shared_ptr<ForgejoCommenter> commenter_;
  std::map<std::string, std::shared_ptr<ForgejoCommenter>> slotCommenters_;
  std::shared_ptr<http::Client> client_;
  identity::serviceAuth auth_;
  std::string stateFile_;
  bool roomBoundMatrix_ = false;
  std::mutex mu_;      // slot assignments and the queue
  std::mutex saveMu_;  // whole-file writes, one at a time; taken before mu_
  // Walked in name order; nothing depends on which free slot comes first.
  std::map<std::string, std::shared_ptr<slotState>> slots_;
  std::deque<queuedWork> queue_;
  std::size_t drainTurn_ = 0;  // which free slot the next drain tries first

  Clock now_;
  std::function<timefmt::Time(timefmt::TimePoint)> localTime_;
  log::Logger* log_;
  TaskGroup tasks_;  // last: joined before the members the tasks use go
};

std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL, std::string relayURL,
                                          std::string matrixBotToken, const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile,
                                          DispatcherOptions opts = {});

}  // namespace brask::dispatcher
