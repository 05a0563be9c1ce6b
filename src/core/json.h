// JSON as the system writes it: records in declaration order, maps in
// ascending key order, compact or indented by two spaces, and <, >, & written
// as \u003c, \u003e, \u0026 (invalid UTF-8 becomes U+FFFD).
//
// nlohmann::ordered_json holds values whose member order matters; write()
// applies the system's escaping and layout to it.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace brask::json {

using Value = nlohmann::ordered_json;

// A JSON string literal with the system's escaping.
std::string quote(std::string_view s);
// The same, appended to `out`: for answers written without building a Value.
void appendQuoted(std::string& out, std::string_view s);

// Compact ("{"a":1}") when indent is 0, else indented by `indent` spaces per
// level, Go's json.MarshalIndent layout (empty objects and arrays as {} and
// []). Object members are written in the order the Value holds them; build
// maps with sorted keys (or call sortKeys) where ascending order is wanted.
std::string write(const Value& v, int indent = 0);
// The same for a value as parse() gives it, whose object members are held,
// and so written, in ascending byte order of their keys.
std::string write(const nlohmann::json& v, int indent = 0);

// Valid JSON text (as parse() accepts it) without the white space between
// its tokens. Strings keep their bytes apart from what write() always
// escapes (<, >, &, U+2028, U+2029) and invalid UTF-8, which becomes \ufffd;
// so numbers, escapes, key order and repeated keys stay as the sender wrote
// them.
std::string compact(std::string_view valid);

// quote() and compact() of a long text, handed to `sink` in pieces of about
// `piece` bytes as they are written, so that the whole written text (up to
// six times the input, each control byte a \u00XX) is never held at once.
// The pieces joined are what quote() and compact() return.
using PieceSink = std::function<void(std::string_view)>;
void writeQuoted(std::string_view s, std::size_t piece, const PieceSink& sink);
void writeCompact(std::string_view valid, std::size_t piece, const PieceSink& sink);

// Recursively orders every object's members by ascending byte order of keys.
Value sortKeys(const Value& v);

// Parses one JSON value. Trailing text after it is ignored when
// `allowTrailing`, else an error. Error text names what was wrong, as
// "unexpected end of JSON input" for empty input.
Result<nlohmann::json> parse(std::string_view text, bool allowTrailing = false);
// Reads the first JSON value of a stream, as a decoder reading an answer body
// or a file does: text after the value is ignored, nothing but white space is
// "EOF" and a value cut short is "unexpected EOF".
Result<nlohmann::json> parseStream(std::string_view text);

// How a value's kind is named in type errors: "string", "bool", "array",
// "object", "number" (with the value for floats and large integers).
std::string kindName(const nlohmann::json& v);

// Member readers following the system's rule: missing or null members leave
// the default; a member of the wrong type is an error naming the key.
Result<std::string> getString(const nlohmann::json& obj, std::string_view key);
Result<std::int64_t> getInt(const nlohmann::json& obj, std::string_view key);
Result<bool> getBool(const nlohmann::json& obj, std::string_view key);
// The member when it is an object (an array), nullptr when it is missing or
// null; a member of another kind is an error naming the key.
Result<const nlohmann::json*> getObject(const nlohmann::json& obj, std::string_view key);
Result<const nlohmann::json*> getArray(const nlohmann::json& obj, std::string_view key);

// The error of the readers above for a value `v` of the wrong kind found
// under `key`: json: cannot unmarshal string into field "key" of type int64.
// An empty `key` names a value that is no member (a whole document):
// json: cannot unmarshal array into value of type object.
Error typeError(const nlohmann::json& v, std::string_view key, std::string_view type);

// --- records read through a member table ------------------------------------
//
// A record's reader lists its members once, each with its key and how it is
// read, and one call reads them all:
//
//   constexpr json::Field<run> kRunFields[] = {
//       json::field<&run::ID>("id"),                    // getInt by the member's type
//       json::field<&run::Created, getTime>("created"),  // a reader of the caller's
//   };
//   Result<run> r = json::readRecord(v, kRunFields, notAnObject);

// One member of a record `T`: the key it is read from and how.
template <class T>
struct Field {
  std::string_view key;
  Result<void> (*read)(const nlohmann::json& obj, std::string_view key, T& record);
};

namespace detail {
template <class M>
struct memberOf;
template <class T, class V>
struct memberOf<V T::*> {
  using record = T;
  using value = V;
};
template <class V>
constexpr auto defaultGetter() {
  if constexpr (std::is_same_v<V, std::string>)
    return &getString;
  else if constexpr (std::is_same_v<V, std::int64_t>)
    return &getInt;
  else if constexpr (std::is_same_v<V, bool>)
    return &getBool;
  else
    static_assert(sizeof(V) == 0, "no default reader for this member type: name one");
}
}  // namespace detail

// The member `Member` read from `key` by `Get` (Result<V>(const
// nlohmann::json& obj, std::string_view key)); by default getString,
// getInt or getBool as the member's type is std::string, std::int64_t or
// bool.
template <auto Member, auto Get = detail::defaultGetter<typename detail::memberOf<decltype(Member)>::value>()>
constexpr Field<typename detail::memberOf<decltype(Member)>::record> field(std::string_view key) {
  using Record = typename detail::memberOf<decltype(Member)>::record;
  return {key, [](const nlohmann::json& obj, std::string_view k, Record& r) -> Result<void> {
            BRASK_TRY_ASSIGN(r.*Member, Get(obj, k));
            return {};
          }};
}

// Reads every member of `fields` from `obj` into `record`, in the table's
// order; the first failure comes back unchanged. A non-object `obj` has no
// members: each keeps its value.
template <class T, std::size_t N>
Result<void> readFields(const nlohmann::json& obj, const Field<T> (&fields)[N], T& record) {
  for (const Field<T>& f : fields) {
    BRASK_TRY(f.read(obj, f.key, record));
  }
  return {};
}

// The record `fields` read from `v`: the default record when `v` is null,
// the error `notObject(v)` gives when it is no object.
template <class T, std::size_t N, class NotObject>
Result<T> readRecord(const nlohmann::json& v, const Field<T> (&fields)[N], NotObject&& notObject) {
  T record{};
  if (v.is_null()) return record;
  if (!v.is_object()) return fail(notObject(v));
  BRASK_TRY(readFields(v, fields, record));
  return record;
}

// Each element of the array `arr` read by `readOne` (Result<T>(const
// nlohmann::json&)), in order; the first failure comes back unchanged.
template <class ReadOne>
auto readEach(const nlohmann::json& arr, ReadOne&& readOne)
    -> Result<std::vector<typename std::invoke_result_t<ReadOne&, const nlohmann::json&>::value_type>> {
  std::vector<typename std::invoke_result_t<ReadOne&, const nlohmann::json&>::value_type> out;
  out.reserve(arr.size());
  for (const nlohmann::json& e : arr) {
    BRASK_TRY_ASSIGN(auto one, readOne(e));
    out.push_back(std::move(one));
  }
  return out;
}

// The record under `key` of `obj` read by `Fields`, with getObject's rules:
// missing or null is the default record, another kind an error naming the
// key. As a `Get` of field(): json::getRecord<stats, kStatsFields>.
template <class T, const auto& Fields>
Result<T> getRecord(const nlohmann::json& obj, std::string_view key) {
  BRASK_TRY_ASSIGN(const nlohmann::json* m, getObject(obj, key));
  T record{};
  if (m != nullptr) BRASK_TRY(readFields(*m, Fields, record));
  return record;
}

// The records of the array under `key` (missing or null: none), each read
// by `Fields`; a null element is the default record, an element of another
// kind than object an error naming the key.
template <class T, const auto& Fields>
Result<std::vector<T>> getRecords(const nlohmann::json& obj, std::string_view key) {
  BRASK_TRY_ASSIGN(const nlohmann::json* arr, getArray(obj, key));
  if (arr == nullptr) return std::vector<T>{};
  return readEach(*arr, [key](const nlohmann::json& e) {
    return readRecord(e, Fields, [key](const nlohmann::json& v) { return typeError(v, key, "object"); });
  });
}

}  // namespace brask::json
