// The session thought stream: GET /thoughts on the wakeup listener follows
// the agent session's stream-json log (/tmp/claude-<slot>.log) like a tail and
// sends a reduced view of it (session start, assistant and user messages,
// tool results, the final result) as Server-Sent Events.
//
// The log is written by the session's launcher; this side only reads it, and
// skips whatever is not one JSON object per line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"

namespace brask::agent {

// Timings of the stream. Tests shorten them; the listener uses the defaults.
struct ThoughtOptions {
  // How often the log is read for new lines (and the client checked).
  std::chrono::milliseconds pollInterval{100};
  // How often ": waiting for session" is sent while the log cannot be opened.
  std::chrono::milliseconds waitInterval{2000};
  // How often ": " is sent as keep-alive once connected.
  std::chrono::milliseconds keepAliveInterval{15000};
};

// "/tmp/claude-<slot>.log"; an empty slot gives "/tmp/claude-.log".
std::string thoughtLogPath(std::string_view slot);

// The text without carriage returns and terminal escape sequences: ESC "["
// control sequences (optional <, =, > or ? marker, digits and ";", then one
// final byte) vanish entirely; ESC and any other byte drop both bytes.
std::string stripANSI(std::string_view text);

// The compact JSON record for one log line, or nullopt when the line is not
// a JSON object, has a member of the wrong type, or is of no recognised kind:
//   system/init -> {"kind":"init","session_id":…}
//   assistant   -> {"content":<message.content>,"kind":"assistant"}
//   user        -> {"content":<message.content>,"kind":"user"}
//   tool        -> {"content":<content>,"is_error":…,"kind":"tool_result","tool_use_id":…}
//   result      -> {"kind":"result","result":…,"subtype":…}
// "content" is the line's own JSON, compacted (null when absent), with <, >
// and & in strings written as \u003c, \u003e, \u0026 and invalid UTF-8 as
// \ufffd.
std::optional<std::string> formatThoughtEvent(std::string_view line);

// Streams the log at `path` to `w` until the client goes away or the server
// shuts down: ": waiting for session" comments until the file can be opened,
// ": connected" once, then one "data: <record>" event per recognised line
// (what the log already holds first, then appended lines; a trailing line
// without its newline waits for it) and ": " keep-alives. The file is opened
// once; a replaced or truncated log is not followed. Only a regular file
// owned by this process's user or by root is read, never through a symbolic
// link; anything else at the path is named once (": not reading the log:
// <why>") and then waited past like a missing log.
void tailThoughts(http::StreamWriter& w, const std::string& path, const ThoughtOptions& opts = {});

// The /thoughts handler, for any method: a text/event-stream answer
// (Cache-Control "no-cache", X-Accel-Buffering "no") running tailThoughts.
http::ServerResponse serveThoughts(const http::ServerRequest& req, std::string logPath, ThoughtOptions opts = {});

}  // namespace brask::agent
