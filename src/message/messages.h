// The bodies that pass between the two services, each as one record with one
// encoder and one decoder, so that the dispatcher that writes a message and
// the slot listener that reads it share its shape:
//
//   relay       -> dispatcher, listener  /wakeup           wakeupEvent
//   dispatcher  -> listener              /wakeup           DispatchMessage, StopMessage, BroadcastMessage
//   operator    -> dispatcher            /broadcast        BroadcastMessage
//   slot        -> dispatcher            /slot/free        SlotFree
//   slot        -> dispatcher            /slot/opened-pr   SlotOpenedPR
//   listener's own chat loop (WAKEUP line, /pending, the session)  ChatEvent
//
// Each record's members are listed once, in a table in messages.cpp that
// gives their keys, their order and when an empty one is left out; encoding
// and decoding both follow it. Encoders write compact JSON in the system's
// escaping. Decoders follow the system's rule: unknown members ignored,
// missing or null ones left empty, a member of the wrong type an error; JSON
// null reads as the empty record. A message that names its own "event"
// ("dispatch", "stop", "matrix_message") is refused when it names another.
//
// The listener reads whatever reaches its /wakeup without knowing which of
// these it is; EventView is that reading.
//
// This module knows neither service: both build on it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace brask::message {

// The event record the relay posts, the dispatcher's chat loop produces and
// the dispatcher's queue keeps. Written members in this order: "event" and
// "repo" always; "issue" when not 0; "title", "user", "comment", "branch",
// "status", "matrix_room_id" when not empty; "matrix_source" when true.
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

// As a JSON value, for the queue's items and the state file that hold it.
json::Value toJSON(const wakeupEvent& e);
// Reads an event from a decoded value. Anything but an object or null fails
// with "cannot decode event from JSON <kind>"; a member of the wrong type
// with the reader's type error.
Result<wakeupEvent> parseWakeupEvent(const nlohmann::json& j);

// What the dispatcher sends a slot to hand it a request. Keys in ascending
// byte order: "dispatcher_url", "event" ("dispatch"), "forgejo_token",
// "intent", "issue", "matrix_bot_token", "matrix_room_id", "matrix_source",
// "repo", "title", "user". The token, bot token and room are left out when
// empty, "matrix_source" when false; the others are always written ("issue"
// too when 0). Which values go in (whose room, whether a bot token goes with
// it) is the dispatcher's choice.
struct DispatchMessage {
  std::string dispatcherURL;
  std::string forgejoToken;  // the slot's own token, never the default one
  std::string intent;
  std::int64_t issue = 0;
  std::string matrixBotToken;
  std::string matrixRoomID;
  bool matrixSource = false;  // the request itself came from a chat room
  std::string repo;
  std::string title;
  std::string user;
  bool operator==(const DispatchMessage&) const = default;
};

std::string encodeDispatch(const DispatchMessage& m);
// One JSON value, nothing after it, whose "event" is "dispatch".
Result<DispatchMessage> decodeDispatch(std::string_view body);

// What the dispatcher sends the slot holding a request to stop it:
// "event" ("stop"), "issue" and "repo", in this order, all always written.
struct StopMessage {
  std::int64_t issue = 0;
  std::string repo;
  bool operator==(const StopMessage&) const = default;
};

std::string encodeStop(const StopMessage& m);
// One JSON value, nothing after it, whose "event" is "stop".
Result<StopMessage> decodeStop(std::string_view body);

// A message for every slot: any JSON object the operator sends, delivered
// as it came with its members in ascending key order. It always has an
// "event" member, of whatever value the sender gave it.
struct BroadcastMessage {
  nlohmann::json members = nlohmann::json::object();
  bool operator==(const BroadcastMessage&) const = default;
};

// The `dispatcher broadcast` command's message: {"event":…,"message":…}.
BroadcastMessage broadcast(std::string event, std::string text);
std::string encodeBroadcast(const BroadcastMessage& m);
// One JSON value, nothing after it, that is an object; an object without an
// "event" member gets "event" "broadcast". Anything else fails with the
// parser's error or "a broadcast is a JSON object, not <kind>".
Result<BroadcastMessage> decodeBroadcast(std::string_view body);

// A slot reporting itself free: {"slot":…}.
struct SlotFree {
  std::string slot;
  bool operator==(const SlotFree&) const = default;
};

std::string encodeSlotFree(const SlotFree& m);
// The first JSON value of the body counts; what follows it is ignored.
Result<SlotFree> decodeSlotFree(std::string_view body);

// A slot reporting the pull request it opened: {"pr":…,"slot":…}.
struct SlotOpenedPR {
  std::int64_t pr = 0;
  std::string slot;
  bool operator==(const SlotOpenedPR&) const = default;
};

std::string encodeSlotOpenedPR(const SlotOpenedPR& m);
// The first JSON value of the body counts; what follows it is ignored.
Result<SlotOpenedPR> decodeSlotOpenedPR(std::string_view body);

// The event a slot's listener builds for a chat message from its own Matrix
// loop: "comment", "event" ("matrix_message"), "matrix_room_id",
// "matrix_source" (true) and "user", in this order, all always written.
struct ChatEvent {
  std::string comment;  // the message body
  std::string matrixRoomID;
  std::string user;  // the sender's Matrix ID
  bool operator==(const ChatEvent&) const = default;
};

std::string encodeChatEvent(const ChatEvent& m);
// One JSON value, nothing after it, whose "event" is "matrix_message".
Result<ChatEvent> decodeChatEvent(std::string_view body);

// What a slot's listener reads of any body its /wakeup takes (any of the
// messages above, or whatever else a peer sends), for its filters, the
// session's pipe and the on-dispatch command. Read leniently: a body that is
// not a JSON object reads as empty, and a member of the wrong type is
// skipped without spoiling the others.
struct EventView {
  std::string event;
  std::string workflow;  // action_run events name their workflow file
  std::string matrixRoomID;
  std::string status;
  std::string branch;
  std::string runURL;
  std::string comment;
  std::string user;
  std::string title;
  std::string intent;
  std::string repo;
  std::string slotName;
  std::string dispatcherURL;
  std::int64_t issue = 0;
};

EventView readEventView(std::string_view raw);

}  // namespace brask::message
