// Each message's members in one table (key, field, when an empty one is
// left out), and the one writer and reader that every table drives.
#include "message/messages.h"

#include <fmt/format.h>

#include <span>
#include <type_traits>
#include <utility>
#include <variant>

namespace brask::message {

namespace {

// A string member that every message of a kind carries with the same value
// ("event"): always written, and a message that holds another is refused.
struct fixedText {
  std::string_view text;
};
// A boolean member that every message of a kind carries as true.
struct fixedTrue {};

enum class When {
  always,
  unlessEmpty,  // left out when "", 0 or false
};

// One member of a record: its key, where its value lives (or the value it
// always has), and whether an empty one is written. A record's table lists
// its members in the order they are written.
template <class R>
struct member {
  std::string_view key;
  std::variant<std::string R::*, std::int64_t R::*, bool R::*, fixedText, fixedTrue> field;
  When when = When::always;
};

template <class R>
using table = std::span<const member<R>>;

template <class R>
json::Value write(const R& r, table<R> members) {
  json::Value v = json::Value::object();
  for (const member<R>& m : members) {
    std::visit(
        [&](const auto& field) {
          using F = std::decay_t<decltype(field)>;
          const std::string key(m.key);
          if constexpr (std::is_same_v<F, fixedText>) {
            v[key] = std::string(field.text);
          } else if constexpr (std::is_same_v<F, fixedTrue>) {
            v[key] = true;
          } else {
            const auto& value = r.*field;
            if (m.when == When::always || value != std::decay_t<decltype(value)>{}) v[key] = value;
          }
        },
        m.field);
  }
  return v;
}

enum class Rule {
  strict,   // a member of the wrong type, or another fixed value, is an error
  lenient,  // such a member is skipped; a value that is no object reads as empty
};

template <class R>
Result<R> read(const nlohmann::json& j, table<R> members, std::string_view what, Rule rule) {
  R r;
  if (j.is_null()) return r;
  if (!j.is_object()) {
    if (rule == Rule::lenient) return r;
    return fail(fmt::format("cannot decode {} from JSON {}", what, j.type_name()));
  }
  for (const member<R>& m : members) {
    Result<void> got = std::visit(
        [&](const auto& field) -> Result<void> {
          using F = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<F, fixedText> || std::is_same_v<F, fixedTrue>) {
            auto it = j.find(m.key);
            bool same = false;
            std::string want = "true";
            if constexpr (std::is_same_v<F, fixedText>) {
              same = it != j.end() && it->is_string() && it->template get_ref<const std::string&>() == field.text;
              want = json::quote(field.text);
            } else {
              same = it != j.end() && it->is_boolean() && it->template get<bool>();
            }
            if (same) return {};
            return fail(fmt::format("not a {}: {} is {}, not {}", what, json::quote(m.key),
                                    it == j.end() ? "missing" : json::write(*it), want));
          } else if constexpr (std::is_same_v<F, std::string R::*>) {
            BRASK_TRY_ASSIGN(r.*field, json::getString(j, m.key));
            return {};
          } else if constexpr (std::is_same_v<F, std::int64_t R::*>) {
            BRASK_TRY_ASSIGN(r.*field, json::getInt(j, m.key));
            return {};
          } else {
            BRASK_TRY_ASSIGN(r.*field, json::getBool(j, m.key));
            return {};
          }
        },
        m.field);
    if (!got && rule == Rule::strict) return std::unexpected(std::move(got.error()));
  }
  return r;
}

// One JSON value from a body: the whole body, or its first value when
// `trailing` text may follow.
template <class R>
Result<R> decode(std::string_view body, table<R> members, std::string_view what, bool trailing = false) {
  BRASK_TRY_ASSIGN(nlohmann::json j, json::parse(body, trailing));
  return read(j, members, what, Rule::strict);
}

const member<wakeupEvent> kWakeupEvent[] = {
    {"event", &wakeupEvent::Event},
    {"repo", &wakeupEvent::Repo},
    {"issue", &wakeupEvent::Issue, When::unlessEmpty},
    {"title", &wakeupEvent::Title, When::unlessEmpty},
    {"user", &wakeupEvent::User, When::unlessEmpty},
    {"comment", &wakeupEvent::Comment, When::unlessEmpty},
    {"branch", &wakeupEvent::Branch, When::unlessEmpty},
    {"status", &wakeupEvent::Status, When::unlessEmpty},
    {"matrix_room_id", &wakeupEvent::MatrixRoomID, When::unlessEmpty},
    {"matrix_source", &wakeupEvent::MatrixSource, When::unlessEmpty},
};

const member<DispatchMessage> kDispatch[] = {
    {"dispatcher_url", &DispatchMessage::dispatcherURL},
    {"event", fixedText{"dispatch"}},
    {"forgejo_token", &DispatchMessage::forgejoToken, When::unlessEmpty},
    {"intent", &DispatchMessage::intent},
    {"issue", &DispatchMessage::issue},
    {"matrix_bot_token", &DispatchMessage::matrixBotToken, When::unlessEmpty},
    {"matrix_room_id", &DispatchMessage::matrixRoomID, When::unlessEmpty},
    {"matrix_source", &DispatchMessage::matrixSource, When::unlessEmpty},
    {"repo", &DispatchMessage::repo},
    {"title", &DispatchMessage::title},
    {"user", &DispatchMessage::user},
};

const member<StopMessage> kStop[] = {
    {"event", fixedText{"stop"}},
    {"issue", &StopMessage::issue},
    {"repo", &StopMessage::repo},
};

const member<SlotFree> kSlotFree[] = {
    {"slot", &SlotFree::slot},
};

const member<SlotOpenedPR> kSlotOpenedPR[] = {
    {"pr", &SlotOpenedPR::pr},
    {"slot", &SlotOpenedPR::slot},
};

const member<ChatEvent> kChatEvent[] = {
    {"comment", &ChatEvent::comment},
    {"event", fixedText{"matrix_message"}},
    {"matrix_room_id", &ChatEvent::matrixRoomID},
    {"matrix_source", fixedTrue{}},
    {"user", &ChatEvent::user},
};

// Read only, so the order is free; never written.
const member<EventView> kEventView[] = {
    {"event", &EventView::event},
    {"workflow", &EventView::workflow},
    {"matrix_room_id", &EventView::matrixRoomID},
    {"status", &EventView::status},
    {"branch", &EventView::branch},
    {"run_url", &EventView::runURL},
    {"comment", &EventView::comment},
    {"user", &EventView::user},
    {"title", &EventView::title},
    {"intent", &EventView::intent},
    {"repo", &EventView::repo},
    {"slot_name", &EventView::slotName},
    {"dispatcher_url", &EventView::dispatcherURL},
    {"issue", &EventView::issue},
};

}  // namespace

json::Value toJSON(const wakeupEvent& e) { return write<wakeupEvent>(e, kWakeupEvent); }

Result<wakeupEvent> parseWakeupEvent(const nlohmann::json& j) {
  return read<wakeupEvent>(j, kWakeupEvent, "event", Rule::strict);
}

std::string encodeDispatch(const DispatchMessage& m) { return json::write(write<DispatchMessage>(m, kDispatch)); }

Result<DispatchMessage> decodeDispatch(std::string_view body) {
  return decode<DispatchMessage>(body, kDispatch, "dispatch message");
}

std::string encodeStop(const StopMessage& m) { return json::write(write<StopMessage>(m, kStop)); }

Result<StopMessage> decodeStop(std::string_view body) { return decode<StopMessage>(body, kStop, "stop message"); }

BroadcastMessage broadcast(std::string event, std::string text) {
  BroadcastMessage m;
  m.members["event"] = std::move(event);
  m.members["message"] = std::move(text);
  return m;
}

// Written straight from the decoded value (its members are already in key
// order): a converted copy would recurse once per level of nesting.
std::string encodeBroadcast(const BroadcastMessage& m) { return json::write(m.members); }

Result<BroadcastMessage> decodeBroadcast(std::string_view body) {
  BRASK_TRY_ASSIGN(nlohmann::json j, json::parse(body));
  if (!j.is_object()) return fail(fmt::format("a broadcast is a JSON object, not {}", j.type_name()));
  if (!j.contains("event")) j["event"] = "broadcast";
  return BroadcastMessage{std::move(j)};
}

std::string encodeSlotFree(const SlotFree& m) { return json::write(write<SlotFree>(m, kSlotFree)); }

Result<SlotFree> decodeSlotFree(std::string_view body) {
  return decode<SlotFree>(body, kSlotFree, "slot report", /*trailing=*/true);
}

std::string encodeSlotOpenedPR(const SlotOpenedPR& m) { return json::write(write<SlotOpenedPR>(m, kSlotOpenedPR)); }

Result<SlotOpenedPR> decodeSlotOpenedPR(std::string_view body) {
  return decode<SlotOpenedPR>(body, kSlotOpenedPR, "slot report", /*trailing=*/true);
}

std::string encodeChatEvent(const ChatEvent& m) { return json::write(write<ChatEvent>(m, kChatEvent)); }

Result<ChatEvent> decodeChatEvent(std::string_view body) { return decode<ChatEvent>(body, kChatEvent, "chat event"); }

EventView readEventView(std::string_view raw) {
  auto parsed = json::parse(raw);
  if (!parsed) return {};
  return *read<EventView>(*parsed, kEventView, "event", Rule::lenient);
}

}  // namespace brask::message
