// The dispatcher's record: the fixed slot table with each slot's assignment,
// the bounded queue of requests no slot could take, the state file that
// carries both across restarts, and the collaborators routing needs (the HTTP
// client for calls to slots and the Forgejo commenters).
//
// Routing (routing.cpp), event intake (intake.cpp) and the HTTP API (api.cpp)
// are operations of the same record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/metrics.h"
#include "core/timefmt.h"
#include "dispatcher/store.h"
#include "dispatcher/tasks.h"
#include "identity/api_token.h"
#include "message/messages.h"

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
  // True while routing, a stop or a queue drain calls this slot without the
  // lock, so that nothing else picks the same slot meanwhile. Never listed or
  // saved.
  bool reserved = false;
  // Calls in a row the slot did not answer at all (refused, reset, timed
  // out), and until when routing and drains leave it alone for that. Any
  // answer, or the slot's own /slot/free, clears both. Never listed or saved.
  int misses = 0;
  std::chrono::steady_clock::time_point quietUntil{};
};

// The slot listing's form: {"Config":{"Name","URL","MatrixRoomID"},"status",
// "assigned_issue"?,"assigned_repo"?,"assigned_at","opened_pr"?}, compact,
// appended to `out`. No token.
void appendJSON(std::string& out, const slotState& s);

// The event record the relay posts, the sync loop produces and the queue
// keeps, with its JSON form (toJSON, parseWakeupEvent): one of the messages
// between the services.
using message::parseWakeupEvent;
using message::toJSON;
using message::wakeupEvent;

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

// Reads a state file: nothing when there is none, or when it does not decode
// (logged); an error for a file that cannot be trusted or read (see
// Dispatcher::load).
Result<std::optional<dispatcherState>> readStateFile(const std::string& path, log::Logger& log);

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
  // How long a slot that did not answer is left alone: the first period,
  // doubled with each further miss up to the longest.
  std::chrono::milliseconds slotBackoff{5000};
  std::chrono::milliseconds slotBackoffMax{300000};
};

// What the dispatcher counts, in its registry. Label values come from fixed
// sets: an event type the dispatcher knows (else "other"), an outcome it
// names; never a repository, user, room or anything else an event carries.
struct dispatcherMetrics {
  explicit dispatcherMetrics(metrics::Registry& r);
  // {event, outcome}: outcome routed, queued, merged, stopped, ignored or
  // refused.
  metrics::Family<metrics::Counter>& events;
  metrics::Family<metrics::Counter>& deliveries;          // {outcome}: ok, failed, skipped
  metrics::Family<metrics::Histogram>& slotCalls;         // {call}: healthz, wakeup
  metrics::Family<metrics::Counter>& comments;            // {outcome}: ok, failed, refused
  metrics::Family<metrics::Counter>& saves;               // {outcome}: ok, failed
  metrics::Family<metrics::Histogram>& saveDuration;      // no labels
  metrics::Family<metrics::Counter>& relayRegistrations;  // {outcome}: ok, failed
  metrics::Family<metrics::Counter>& matrixSyncs;         // {outcome}: ok, failed
};

// The event label for an event type: the known types as they are, anything
// else "other".
std::string_view eventLabel(std::string_view event);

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
  // Writes the state file (to a new file of a unique name beside it, then
  // renamed over it); failures are logged. Never call while holding mu_.
  void save();
  // Restores slot assignments and the queue from the state file, once, before
  // anything else touches the record; a file that does not decode is logged
  // and skipped. A state file that is not a regular file of this user's, or
  // that others may write, is refused with an error naming it (nothing
  // restored), and so is a link planted at its path; nothing there can make
  // the read wait.
  Result<void> load();
  // Nothing when the slot's listener answers /healthz as this slot (or names
  // no slot), else why not. Never call while holding mu_.
  Result<void> verifySlotIdentity(const slotState& slot);

  // --- routing and queue ---
  void dispatchIssue(const std::string& intent, const wakeupEvent& evt);
  void dispatchMatrixBound(const std::string& intent, const wakeupEvent& evt);
  // Hands the oldest queued request to one free slot, if both exist.
  void tryDrainQueue();
  void stopSlotForIssue(const std::string& repo, std::int64_t issue);
  // Never call while holding mu_.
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
  // key, every other path (/metrics among them) the bearer. The handlers call
  // into this record, which must outlive the server that runs them.
  // GET /metrics answers the registry below in the Prometheus text format.
  http::ServerResponse HandleMetrics(const http::ServerRequest& req);
  std::vector<std::pair<std::string, http::Handler>> Router();
  // What each of those paths accepts: the event and control bodies are
  // small JSON, read up to kMaxEventBody.
  static http::RouteOptions routeOptions(std::string_view path);
  const identity::serviceAuth& auth() const { return auth_; }
  void registerRoutes(http::Server& server);

  // --- metrics ---
  // The dispatcher's registry: its own counters, the queue and slot gauges
  // and the process's figures; the service adds its HTTP server's and the
  // relay's and Matrix loop's outcomes (see counters()).
  metrics::Registry& registry() { return *registry_; }
  dispatcherMetrics& counters() { return *metrics_; }

  // --- shared mode (several replicas over one Store) ---
  // Turns shared mode on: requests are stored as events in `store` (which
  // must outlive the record) and only the leader routes them, from its
  // working copy of the slots and queue. Set once, before serving.
  void setStore(Store* store) { store_ = store; }
  bool shared() const { return store_ != nullptr; }
  // Takes the lead under `epoch`: the working copy is loaded from the store
  // and the acknowledgements a former leader left are posted.
  Result<void> lead(std::int64_t epoch);
  // Stops routing: every change this record still makes under the old epoch
  // is refused, by the store and here.
  void stepDown();
  // The epoch this record leads under; 0 when it does not lead.
  std::int64_t epoch() const { return epoch_.load(); }
  // Handles one stored event as the leader: its state changes committed with
  // the acknowledgements they owe, which are then posted. Fails with
  // ErrorKind::conflict when the lead was lost meanwhile.
  Result<void> handleStored(const storedEvent& ev);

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

  // --- calls to slots, made without mu_ ---
  // A slot picked under the lock, reserved, and why it is not to be called
  // (its back-off period) if so.
  struct pick {
    std::shared_ptr<slotState> slot;
    std::optional<Error> quiet;
    // Shared mode: when the slot was reserved in the store.
    std::chrono::steady_clock::time_point claimed{};
  };
  // Reserves `s` and notes whether it is in its back-off period; mu_ held.
  pick reserveLocked(const std::shared_ptr<slotState>& s);
  // Sends one request to a slot and notes whether it answered at all.
  // `call` names it in the call-duration histogram: "healthz" or "wakeup".
  Result<http::Response> callSlot(const slotState& slot, const http::Request& req, std::string_view call);
  // Records an answer (ends the back-off) or a miss (starts or doubles it,
  // and retries the queue when it ends). Takes mu_.
  void noteAnswer(const slotState& slot, bool answered);
  // Tries the queue again at `until` (a background task) if it holds work.
  void retryDrainAt(std::chrono::steady_clock::time_point until);
  // verifySlotIdentity, or the back-off's error without a call.
  Result<void> checkPick(const pick& p);
  // postToSlot, or the back-off's error without a call.
  Result<void> deliverPick(const pick& p, std::string_view body);
  // The first of `picks`, in their order, that passes its identity check and
  // takes the message made for it. A check that does not answer at once has
  // the later ones run beside it, so however many slots never answer, this
  // lasts about one client time-out. Failures are logged in order as
  // `failedCheck` and `failedPost` (slot name, cause).
  std::shared_ptr<slotState> firstTaker(const std::vector<pick>& picks,
                                        const std::function<std::string(const std::string&)>& message,
                                        std::string_view failedCheck, std::string_view failedPost);
  // Ends the reservations of `picks`; starts a drain that found only reserved
  // slots meanwhile. mu_ held; returns whether to start a drain.
  bool releaseLocked(const std::vector<pick>& picks);
  static std::string stopMsg(const std::string& repo, std::int64_t issue);
  // Counts one event of this type with this outcome.
  void countEvent(std::string_view event, std::string_view outcome);
  // save's work: whether the file was written.
  bool writeState();
  // The slots and queue as held now, as the state file or the store keeps
  // them. Takes mu_.
  dispatcherState currentState();
  // Routes a parsed event by its type (the /wakeup handler's work).
  void routeEvent(const wakeupEvent& evt);
  // The state changes of /slot/free and /slot/opened-pr; false for a slot
  // that is not configured. Take mu_.
  bool markSlotFree(const std::string& name);
  bool markOpenedPR(const std::string& name, std::int64_t pr);

  // --- shared mode ---
  // The changes one operation of the leader makes (an event, a drain): the
  // record is committed once at its end, with the comments it owes.
  struct sharedBatch {
    std::int64_t epoch = 0;
    bool dirty = false;  // save() was called
    std::vector<pendingAck> acks;
    std::vector<std::string> failPrefixes;  // one per ack, for the log
  };
  // Runs `fn` as one batch under the current epoch, then commits and posts;
  // nothing runs when this record does not lead.
  Result<void> runBatch(const std::function<void()>& fn);
  // The batch the calling thread runs, if any.
  static thread_local sharedBatch* batch_;
  Result<void> commitBatch(sharedBatch& b);
  // Posts stored acknowledgements and tells the store, one by one.
  void postAcks(std::int64_t epoch, const std::vector<pendingAck>& acks, const std::vector<std::string>& prefixes);
  // Reserves the picked slots in the store too; a slot another leader still
  // holds (or one the store cannot reserve) becomes a pick not to call.
  void claimShared(std::vector<pick>& picks);
  bool claimOne(const slotState& slot);
  // Nothing while a reservation made at `claimed` still holds (and this
  // record still leads), else why the slot is not to be called any more: a
  // leader paused past it must not call a slot another may have by now.
  Result<void> claimHeld(std::chrono::steady_clock::time_point claimed);
  // A stored request: 200 when stored, 503 when the store failed.
  http::ServerResponse storeEvent(const std::string& kind, const std::string& body);
  // The slot listing and the queue as the store last committed them.
  Result<dispatcherState> sharedSnapshot();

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
  // One routing decision (issue path, room-bound path, stop) at a time, held
  // across its calls to slots so that each sees what the one before chose.
  // Taken before mu_; the API handlers and drains never take it.
  std::mutex routeMu_;
  std::condition_variable released_;  // a reservation ended, or stopping_ was set
  bool drainMissed_ = false;          // a drain found every free slot reserved by routing
  bool stopping_ = false;             // waitTasks was called; back-off retries end
  std::chrono::milliseconds backoff_;
  std::chrono::milliseconds backoffMax_;
  // Walked in name order; nothing depends on which free slot comes first.
  std::map<std::string, std::shared_ptr<slotState>> slots_;
  std::deque<queuedWork> queue_;
  std::size_t drainTurn_ = 0;  // which free slot the next drain tries first

  Clock now_;
  std::function<timefmt::Time(timefmt::TimePoint)> localTime_;
  log::Logger* log_;
  std::unique_ptr<metrics::Registry> registry_;
  std::unique_ptr<dispatcherMetrics> metrics_;
  Store* store_ = nullptr;
  std::atomic<std::int64_t> epoch_{0};
  TaskGroup tasks_;  // last: joined before the members the tasks use go
};

std::unique_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL, std::string relayURL,
                                          std::string matrixBotToken, const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile,
                                          DispatcherOptions opts = {});

}  // namespace brask::dispatcher
