/*
 * Builds the three room commands and carries out their requests to the Matrix client-server API.
 * Each make function fills an options struct from the flags and hands it to its run function,
 * which resolves the token first, then any room alias, and only then sends, reads or lists.
 * Requests go through send, which builds a client for each one; call adds the status check and
 * JSON decoding shared by the main operations. Alias resolution and name lookup use send directly,
 * because they treat statuses differently. Failures travel back as Result values, except in name
 * lookup, where they become an empty name.
 */
#include "matrix/rooms.h"

#include <brask/site_defaults.h>
#include <fmt/format.h>

#include <algorithm>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "core/terminal.h"
#include "core/text.h"
#include "core/timefmt.h"
#include "identity/credentials.h"

namespace brask::matrix {

namespace {

using Json = nlohmann::json;

// Ends in a newline, so the extra one that roomCommand adds after it leaves a blank line before
// the examples.
constexpr const char* kTokenOrder =
    "The access token is resolved in this order:\n"
    "  1. $MATRIX_TOKEN environment variable\n"
    "  2. ~/.config/brask/credentials.json (current slot)\n"
    "  3. $MATRIX_BOT_TOKEN environment variable (legacy)\n";

std::string baseURL(std::string_view homeserver) {
  while (homeserver.ends_with('/')) homeserver.remove_suffix(1);
  return std::string(homeserver);
}

std::string roomURL(std::string_view homeserver, std::string_view roomID) {
  // Without the escaping, a "/" inside the ID would split it into two path segments and address
  // something else.
  return fmt::format("{}/_matrix/client/v3/rooms/{}", baseURL(homeserver), http::escapePathSegment(roomID));
}

// One request on a client of its own. A transport failure is returned as the
// client words it; any answer, whatever its status, is a response.
Result<http::Response> send(std::string method, std::string url, std::string_view token,
                            std::optional<std::string> body, std::chrono::seconds timeout) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  // An absent body differs from an empty one: only a request that carries a body declares a
  // content type.
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  // The time-out belongs to the client, not to the request, so callers with different limits can
  // share this function.
  return http::newClient({.timeout = timeout})->send(req);
}

// The body of a success answer as a JSON object (null reads as an empty
// one), or the status error, or "parsing response: …".
Result<Json> call(std::string method, std::string url, std::string_view token,
                  std::optional<std::string> body = std::nullopt) {
  BRASK_TRY_ASSIGN(http::Response resp,
                   send(std::move(method), std::move(url), token, std::move(body), kRoomRequestTimeout));
  // Checked before parsing, so that an error page that is not JSON is reported with its status and
  // text and not as a parsing failure.
  if (resp.status >= 300)
    return fail(fmt::format("Matrix returned HTTP {}: {}", resp.status, text::trimSpace(resp.body)), ErrorKind::http);
  auto doc = json::parse(resp.body);
  if (!doc) return fail("parsing response", std::move(doc.error()));
  // Together with the next check this guarantees callers an object, so they can use find on the
  // result without testing its type.
  if (doc->is_null()) return Json::object();
  if (!doc->is_object()) return fail("parsing response: expected a JSON object");
  return std::move(*doc);
}

// Gives errors found in single members of an answer the same prefix that call puts on a body that
// does not parse.
Result<void> parsingFailure(Error e) { return fail("parsing response", std::move(e)); }

// One event of a /messages chunk; `content` is nullopt when the member is
// absent, so that a missing content can be told from a null one.
struct roomEvent {
  std::string sender;
  std::string type;
  std::int64_t originServerTS = 0;
  std::optional<Json> content;
};

// Strict about shape: one event that is neither an object nor null, or one member that getString
// or getInt rejects, fails the whole chunk. An absent or null chunk counts as no events.
Result<std::vector<roomEvent>> parseChunk(const Json& doc) {
  std::vector<roomEvent> events;
  auto chunk = doc.find("chunk");
  if (chunk == doc.end() || chunk->is_null()) return events;
  if (!chunk->is_array()) return fail("json: cannot unmarshal chunk: expected an array");
  for (const Json& ev : *chunk) {
    roomEvent e;
    // A null entry becomes an event with an empty type, which the type filter in matrixGetMessages
    // then drops.
    if (ev.is_null()) {
      events.push_back(std::move(e));
      continue;
    }
    if (!ev.is_object()) return fail("json: cannot unmarshal chunk: expected an array of objects");
    BRASK_TRY_ASSIGN(e.sender, json::getString(ev, "sender"));
    BRASK_TRY_ASSIGN(e.type, json::getString(ev, "type"));
    BRASK_TRY_ASSIGN(e.originServerTS, json::getInt(ev, "origin_server_ts"));
    // A null content is stored as a JSON null inside the optional, which keeps it apart from the
    // absent case that messageBody rejects.
    if (auto c = ev.find("content"); c != ev.end()) e.content = *c;
    events.push_back(std::move(e));
  }
  return events;
}

// The body of a message's content, or nullopt when the content cannot be
// read as a message: absent, neither an object nor null, or a body that is
// not a string. A null content or a missing body reads as "".
std::optional<std::string> messageBody(const std::optional<Json>& content) {
  if (!content) return std::nullopt;
  // Has to come before the object test, since a null is not an object and would otherwise be
  // rejected.
  if (content->is_null()) return std::string();
  if (!content->is_object()) return std::nullopt;
  auto body = json::getString(*content, "body");
  if (!body) return std::nullopt;
  return std::move(*body);
}

// Milliseconds since the Unix epoch as a local time. Counted in the Time
// record rather than the clock's nanoseconds, so that no value a server sends
// can overflow.
timefmt::Time localTimeOfMillis(std::int64_t ms) {
  timefmt::Time t = timefmt::Time::utc(timefmt::TimePoint{});
  std::int64_t secs = ms / 1000;
  std::int64_t rem = ms % 1000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder, while the
  // nanoseconds must count forward. For ms = -1, secs is 0 and rem is -1; the adjustment gives
  // secs = -1 and rem = 999, one millisecond before the epoch.
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  t.seconds += secs;
  // The remainder is now between 0 and 999, so the product is at most 999,000,000 and fits 32
  // bits.
  t.nanos = static_cast<std::int32_t>(rem * 1'000'000);
  // The offset is looked up for the event's own time, not for the present, so a message from the
  // other side of a daylight-saving change gets the offset of its day.
  return t.withOffset(timefmt::Time::local(t.toTimePoint()).offsetSeconds);
}

}  // namespace

Result<void> matrixSendMessage(const Context& ctx, std::string_view homeserver, std::string_view token,
                               std::string_view roomID, std::string_view body) {
  // The API treats a repeated PUT with the same transaction ID as the same message, so a new
  // message needs a new ID. It is taken from the context's clock, which lets a caller that
  // controls the clock predict the URL.
  const auto txnID = std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.now().time_since_epoch()).count();
  json::Value payload = json::Value::object();
  payload["body"] = std::string(body);
  payload["msgtype"] = "m.text";
  BRASK_TRY_ASSIGN(Json doc, call("PUT", fmt::format("{}/send/m.room.message/{}", roomURL(homeserver, roomID), txnID),
                                  token, json::write(payload)));
  auto eventID = json::getString(doc, "event_id");
  // By this point the server has accepted the message, so an error here concerns only the form of
  // the answer. Running the command again would post a second message.
  if (!eventID) return parsingFailure(std::move(eventID.error()));
  ctx.out << *eventID << '\n';
  return {};
}

Result<void> matrixGetMessages(std::ostream& out, std::string_view homeserver, std::string_view token,
                               std::string_view roomID, int limit) {
  // dir first, then limit: the order the server is asked in.
  BRASK_TRY_ASSIGN(Json doc,
                   call("GET", fmt::format("{}/messages?dir=b&limit={}", roomURL(homeserver, roomID), limit), token));
  // The whole chunk is decoded before anything is printed, so a malformed answer produces an error
  // and no partial output.
  auto events = parseChunk(doc);
  if (!events) return parsingFailure(std::move(events.error()));
  // The server answers newest first.
  std::reverse(events->begin(), events->end());
  for (const roomEvent& ev : *events) {
    // The filter runs after the fetch, so a limit of 50 can print fewer than 50 lines when the
    // room also had joins, reactions or other events.
    if (ev.type != "m.room.message") continue;
    auto body = messageBody(ev.content);
    // Only an unreadable content is skipped. A message whose body is an empty string still gets
    // its line, with nothing after the colon.
    if (!body) continue;
    out << fmt::format("[{}] {}: {}\n", timefmt::formatLayout(localTimeOfMillis(ev.originServerTS), "15:04:05"),
                       outsideText(out, ev.sender), outsideText(out, *body, text::Layout::body));
  }
  return {};
}

// Works in two passes: every ID is decoded first, so a malformed list prints nothing, and then
// names are fetched one by one. Three rooms therefore cost four requests and, if each one ran to
// its limit, 15 + 3 × 10 = 45 seconds.
Result<void> matrixListRoomsTo(std::ostream& out, std::string_view homeserver, std::string_view token) {
  BRASK_TRY_ASSIGN(Json doc, call("GET", fmt::format("{}/_matrix/client/v3/joined_rooms", baseURL(homeserver)), token));
  std::vector<std::string> rooms;
  if (auto list = doc.find("joined_rooms"); list != doc.end() && !list->is_null()) {
    if (!list->is_array()) return fail("parsing response: json: cannot unmarshal joined_rooms: expected an array");
    for (const Json& room : *list) {
      if (room.is_null()) {
        rooms.emplace_back();
        continue;
      }
      if (!room.is_string()) return fail("parsing response: json: cannot unmarshal joined_rooms: expected strings");
      rooms.push_back(room.get<std::string>());
    }
  }
  for (const std::string& room : rooms) {
    const std::string name = matrixRoomName(homeserver, token, room);
    if (name.empty())
      out << outsideText(out, room) << '\n';
    else
      out << fmt::format("{}  {}\n", outsideText(out, room), outsideText(out, name));
    // Without this, finished lines could sit in the stream's buffer while later lookups are still
    // waiting.
    out.flush();
  }
  return {};
}

// Goes through send and not call, because it needs the shorter time-out and because every failure
// ends the same way here: the caller sees "" and prints the bare ID.
std::string matrixRoomName(std::string_view homeserver, std::string_view token, std::string_view roomID) {
  // The name state event has the empty state key, hence the final "/".
  auto resp = send("GET", roomURL(homeserver, roomID) + "/state/m.room.name/", token, std::nullopt, kRoomNameTimeout);
  if (!resp || resp->status != 200) return "";
  auto doc = json::parse(resp->body);
  if (!doc) return "";
  auto name = json::getString(*doc, "name");
  return name ? *name : "";
}

Result<std::string> resolveRoom(std::string_view homeserver, std::string_view token, std::string_view room) {
  // Anything that does not start with "#" is passed on unchecked and costs no request; a mistyped
  // ID is therefore reported by the request that uses it.
  if (!room.starts_with('#')) return std::string(room);
  const std::string url =
      fmt::format("{}/_matrix/client/v3/directory/room/{}", baseURL(homeserver), http::escapePathSegment(room));
  BRASK_TRY_ASSIGN(http::Response resp, send("GET", url, token, std::nullopt, kRoomRequestTimeout));
  // Must precede the general status check, which would also match 404 but report it with kind http
  // in place of not_found.
  if (resp.status == 404) return fail(fmt::format("room alias {} not found", text::quote(room)), ErrorKind::not_found);
  const std::string context = fmt::format("resolving room alias {}", text::quote(room));
  if (resp.status >= 300)
    return fail(context, Error(fmt::format("Matrix returned HTTP {}: {}", resp.status, text::trimSpace(resp.body)),
                               ErrorKind::http));
  auto doc = json::parse(resp.body);
  if (!doc) return fail(context, Error::wrap("parsing response", std::move(doc.error())));
  // A valid answer that is not an object, such as null or [], is turned into an empty ID, so it
  // ends in the "no room_id" error below and getString is never called on it.
  auto id = doc->is_object() ? json::getString(*doc, "room_id") : Result<std::string>(std::string());
  if (!id) return fail(context, Error::wrap("parsing response", std::move(id.error())));
  if (id->empty()) return fail(context, Error("parsing response: no room_id"));
  return std::move(*id);
}

Result<void> runMatrixSend(Context& ctx, const SendOptions& opts, std::string_view roomID) {
  std::string body = opts.body;
  if (opts.fromStdin) {
    // The conflict is judged by the text and not by whether the flag was given, so an empty --body
    // together with --stdin is accepted and standard input is read.
    if (!opts.body.empty()) return fail("--body and --stdin are mutually exclusive");
    // Input is taken byte for byte, including a final newline: "hi" followed by a newline is sent
    // as three characters.
    body.assign(std::istreambuf_iterator<char>(ctx.in), std::istreambuf_iterator<char>());
    if (ctx.in.bad()) return fail("reading stdin", Error("read error"));
  }
  // Only a body of length zero is refused; nothing is trimmed, so a body of blanks or a lone
  // newline passes.
  if (body.empty()) return fail("message body is empty; use --body or --stdin");
  BRASK_TRY_ASSIGN(std::string token, identity::resolveMatrixToken(ctx));
  // Needs the token from the step above, because the directory lookup is sent with it. An unknown
  // alias stops the command before any message is posted.
  BRASK_TRY_ASSIGN(std::string room, resolveRoom(opts.homeserver, token, roomID));
  return matrixSendMessage(ctx, opts.homeserver, token, room, body);
}

Result<void> runMatrixRead(Context& ctx, const ReadOptions& opts, std::string_view roomID) {
  // The token serves both the alias lookup and the fetch, so a missing one fails before any room
  // request is made.
  BRASK_TRY_ASSIGN(std::string token, identity::resolveMatrixToken(ctx));
  BRASK_TRY_ASSIGN(std::string room, resolveRoom(opts.homeserver, token, roomID));
  return matrixGetMessages(ctx.out, opts.homeserver, token, room, opts.limit);
}

Result<void> runMatrixRooms(Context& ctx, const RoomsOptions& opts) {
  BRASK_TRY_ASSIGN(std::string token, identity::resolveMatrixToken(ctx));
  return matrixListRoomsTo(ctx.out, opts.homeserver, token);
}

namespace {

// A room command: its long help is `about`, the token order and the
// examples; --homeserver binds to `homeserver`.
std::unique_ptr<cli::Command> roomCommand(const cli::CommandSummary& summary, std::string_view about,
                                          std::string_view examples, cli::ArgRule args, std::string* homeserver) {
  auto cmd = std::make_unique<cli::Command>(summary);
  cmd->longDesc = fmt::format("{}\n\n{}\nExamples:\n{}", about, kTokenOrder, examples);
  cmd->args = args;
  cmd->environment = {
      {"MATRIX_TOKEN", "the Matrix access token, ahead of the slot's credentials"},
      {"MATRIX_BOT_TOKEN", "the access token when neither MATRIX_TOKEN nor the slot's credentials give one"}};
  // The flag keeps this pointer and writes through it later, so the string must live as long as
  // the command. The make functions pass a member of the options struct that their run lambda
  // keeps alive.
  cmd->flags().string(homeserver, "homeserver", site::kMatrixHomeserver, "Matrix homeserver base URL");
  return cmd;
}

}  // namespace

// The options live in a shared_ptr because both the flag bindings and the run lambda use them
// after this function has returned.
std::unique_ptr<cli::Command> makeMatrixSendCommand() {
  auto opts = std::make_shared<SendOptions>();
  auto cmd = roomCommand(kMatrixSendSummary,
                         "Send a text message to a Matrix room via the Client-Server API.\n"
                         "\n"
                         "The room is given either as an internal room ID (!roomid:server) or as a\n"
                         "room alias (#alias:server). The message is sent as plain text (m.text),\n"
                         "exactly as given; with --stdin all of standard input is the body.",
                         fmt::format("  brask matrix-send '!abc123:{0}' --body \"Hello\"\n"
                                     "  cat reply.md | brask matrix-send '!abc123:{0}' --stdin\n",
                                     site::kMatrixServerName),
                         cli::ArgRule::exactly(1), &opts->homeserver);
  cmd->flags().string(&opts->body, "body", "", "message body text");
  cmd->flags().boolean(&opts->fromStdin, "stdin", false, "read message body from stdin");
  // Capturing opts by value is what keeps the bound flag targets alive; a reference would dangle
  // once this function returns. Reading args[0] relies on the rule of exactly one argument set
  // above.
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args& args) { return runMatrixSend(ctx, *opts, args[0]); };
  return cmd;
}

std::unique_ptr<cli::Command> makeMatrixReadCommand() {
  auto opts = std::make_shared<ReadOptions>();
  auto cmd = roomCommand(kMatrixReadSummary,
                         "Fetch and print recent messages from a Matrix room in chronological order.\n"
                         "\n"
                         "Fetches the room's latest --limit events and prints the messages among\n"
                         "them, oldest first, as \"[HH:MM:SS] sender: body\" in local time. The room\n"
                         "is a room ID (!roomid:server) or an alias (#alias:server).",
                         fmt::format("  brask matrix-read '!abc123:{0}'\n"
                                     "  brask matrix-read '!abc123:{0}' --limit 100\n",
                                     site::kMatrixServerName),
                         cli::ArgRule::exactly(1), &opts->homeserver);
  // This default matches the initial value of ReadOptions::limit; change both together, so that
  // code filling the struct directly behaves like the command.
  cmd->flags().integer(&opts->limit, "limit", 50, "number of messages to fetch");
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args& args) { return runMatrixRead(ctx, *opts, args[0]); };
  return cmd;
}

std::unique_ptr<cli::Command> makeMatrixRoomsCommand() {
  auto opts = std::make_shared<RoomsOptions>();
  auto cmd = roomCommand(kMatrixRoomsSummary,
                         "List all Matrix rooms the current identity has joined, with room names where available.\n"
                         "\n"
                         "Prints one room per line: the room ID, two spaces and the room's name, or\n"
                         "the room ID alone when the room has no name.",
                         fmt::format("  brask matrix-rooms\n"
                                     "  brask matrix-rooms --homeserver {}\n",
                                     site::kMatrixHomeserver),
                         cli::ArgRule::noArgs(), &opts->homeserver);
  // The arguments are ignored because noArgs leaves none to read.
  cmd->run = [opts](Context& ctx, cli::Command&, const cli::Args&) { return runMatrixRooms(ctx, *opts); };
  return cmd;
}

}  // namespace brask::matrix
