// The Matrix room commands: `matrix-send` posts a plain-text message,
// `matrix-read` prints a room's recent messages oldest first, and
// `matrix-rooms` lists the joined rooms with their names, each under the
// current slot's own Matrix identity (resolveMatrixToken).
//
// They are one-shot clients of the client-server API and share nothing with
// the sync loop: every request builds its own HTTP client, carries only
// Authorization "Bearer <token>" (and Content-Type on the send), and is sent
// once. An alias is first resolved to its room ID (resolveRoom). Rules
// common to all their requests:
//   - the base URL is --homeserver with every trailing "/" removed;
//   - a room ID or alias in a path is escaped as one path segment (letters,
//     digits, "-_.~" and "$&+:=@" stay; "!" becomes %21, "#" %23);
//   - the whole answer is read, any status below 300 succeeds, any other
//     gives "Matrix returned HTTP %d: %s" with the body trimmed (kind http);
//     a success body that is not the expected JSON gives "parsing response:
//     …"; transport errors come back as the HTTP client words them.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/context.h"
#include "core/error.h"

namespace brask::matrix {

// Overall time-out of each request, and of each room-name lookup.
inline constexpr std::chrono::seconds kRoomRequestTimeout{15};
inline constexpr std::chrono::seconds kRoomNameTimeout{10};

// Sends one m.text message with body `body` to `roomID`, as a PUT of
// {"body":…,"msgtype":"m.text"} to …/rooms/<room>/send/m.room.message/<txn>
// where the transaction ID is ctx.now() in nanoseconds since the Unix epoch.
// Prints the new event ID and a newline on ctx.out; nothing on failure.
Result<void> matrixSendMessage(const Context& ctx, std::string_view homeserver, std::string_view token,
                               std::string_view roomID, std::string_view body);

// Fetches the room's latest `limit` events (dir=b, no from token; `limit` is
// sent as given) and prints each m.room.message oldest first as
// "[15:04:05] sender: body" in local time. Events of other types, and
// messages whose content is missing or whose body is not a string, are
// skipped without a word.
Result<void> matrixGetMessages(std::ostream& out, std::string_view homeserver, std::string_view token,
                               std::string_view roomID, int limit);

// The room ID to put in a room's path: `room` itself when it is a room ID,
// and for an alias ("#name:server", which the room paths do not take) the
// room_id the directory answers at /_matrix/client/v3/directory/room/<alias>
// (the alias escaped as one segment). Errors: "room alias %q not found" on
// 404 (kind not_found); "resolving room alias %q: %w" around the status
// error or "parsing response: …".
Result<std::string> resolveRoom(std::string_view homeserver, std::string_view token, std::string_view room);

// Prints each joined room, in the server's order, as "ID  name", or the bare
// ID when it has no name. Names are looked up one room at a time and each
// line is flushed as its lookup returns; a failed lookup never fails the
// listing.
Result<void> matrixListRoomsTo(std::ostream& out, std::string_view homeserver, std::string_view token);

// The room's m.room.name, or "" when it has none or it cannot be fetched
// (any status but 200, a transport error, an answer that does not decode).
std::string matrixRoomName(std::string_view homeserver, std::string_view token, std::string_view roomID);

struct SendOptions {
  std::string homeserver;
  std::string body;
  bool fromStdin = false;
};

struct ReadOptions {
  std::string homeserver;
  int limit = 50;
};

struct RoomsOptions {
  std::string homeserver;
};

// `matrix-send`: the body checks ("--body and --stdin are mutually
// exclusive", "reading stdin: …", "message body is empty; use --body or
// --stdin") come before the token is resolved, so they need no credentials.
Result<void> runMatrixSend(Context& ctx, const SendOptions& opts, std::string_view roomID);
// `matrix-read` and `matrix-rooms`: the token first, then the requests.
Result<void> runMatrixRead(Context& ctx, const ReadOptions& opts, std::string_view roomID);
Result<void> runMatrixRooms(Context& ctx, const RoomsOptions& opts);

inline constexpr cli::CommandSummary kMatrixSendSummary{"matrix-send <room-id>", "Send a message to a Matrix room"};
std::unique_ptr<cli::Command> makeMatrixSendCommand();
inline constexpr cli::CommandSummary kMatrixReadSummary{"matrix-read <room-id>",
                                                        "Read recent messages from a Matrix room"};
std::unique_ptr<cli::Command> makeMatrixReadCommand();
inline constexpr cli::CommandSummary kMatrixRoomsSummary{"matrix-rooms", "List Matrix rooms the bot has joined"};
std::unique_ptr<cli::Command> makeMatrixRoomsCommand();

}  // namespace brask::matrix
