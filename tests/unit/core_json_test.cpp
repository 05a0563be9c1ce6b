#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "core/json.h"

namespace brask::json {
namespace {

TEST(CoreJsonWrite, EscapesAsGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"<&>", R"("\u003c\u0026\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {"\x7f/é☺", "\"\x7f/é☺\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(quote(in), want);
    EXPECT_EQ(write(Value(in)), want);
  }
  EXPECT_EQ(write(Value{{"a", "<&>"}}), R"({"a":"\u003c\u0026\u003e"})");
  EXPECT_EQ(write(Value{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(CoreJsonWrite, NumbersAsGo) {
  const std::pair<Value, std::string> cases[] = {
      {Value(0), "0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(3.0), "3"},
      {Value(-0.0), "-0"},
      {Value(0.1), "0.1"},
      {Value(1.5), "1.5"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(123456789e15), "1.23456789e+23"},
      {Value(0.000001), "0.000001"},
      {Value(0.0000001), "1e-7"},
      {Value(-1.5e-10), "-1.5e-10"},
      {Value(1e-100), "1e-100"},
      {Value(std::nan("")), "null"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(write(v), want);
  }
}

TEST(CoreJsonWrite, CompactAndIndentedLayout) {
  Value v = Value::object();
  v["name"] = "slot-1";
  v["n"] = 2;
  v["ok"] = true;
  v["none"] = nullptr;
  v["list"] = Value::array({1, "x"});
  v["emptyList"] = Value::array();
  v["emptyObj"] = Value::object();
  v["nested"] = Value{{"z", Value::array({Value::object()})}};

  EXPECT_EQ(write(v), R"({"name":"slot-1","n":2,"ok":true,"none":null,"list":[1,"x"],"emptyList":[],)"
                      R"("emptyObj":{},"nested":{"z":[{}]}})");
  EXPECT_EQ(write(v, 2), R"({
  "name": "slot-1",
  "n": 2,
  "ok": true,
  "none": null,
  "list": [
    1,
    "x"
  ],
  "emptyList": [],
  "emptyObj": {},
  "nested": {
    "z": [
      {}
    ]
  }
})");
  EXPECT_EQ(write(Value::array(), 2), "[]");
  EXPECT_EQ(write(Value::object(), 2), "{}");
}

TEST(CoreJsonWrite, SortKeysRecursively) {
  Value v = Value::object();
  v["b"] = 1;
  v["a"] = Value::array({Value{{"y", 1}, {"x", 2}}});
  v["B"] = Value{{"k2", 1}, {"k1", 2}};
  EXPECT_EQ(write(sortKeys(v)), R"({"B":{"k1":2,"k2":1},"a":[{"x":2,"y":1}],"b":1})");
}

TEST(CoreJsonParse, ReadsValues) {
  auto r = parse(R"( {"s":"a\u00e9\ud83d\ude00\n","i":-12,"u":18446744073709551615,"f":1.5e2,
                      "b":false,"n":null,"a":[1,{}],"dup":1,"dup":2} )");
  ASSERT_TRUE(r) << r.error().message();
  const nlohmann::json& j = *r;
  EXPECT_EQ(j["s"], "aé😀\n");
  EXPECT_TRUE(j["i"].is_number_integer());
  EXPECT_EQ(j["i"].get<std::int64_t>(), -12);
  EXPECT_EQ(j["u"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_DOUBLE_EQ(j["f"].get<double>(), 150.0);
  EXPECT_TRUE(j["n"].is_null());
  EXPECT_EQ(j["a"].size(), 2u);
  EXPECT_EQ(j["dup"], 2);
}

TEST(CoreJsonParse, RepairsTextAsGoDoes) {
  // Invalid UTF-8 and lone surrogates decode to U+FFFD instead of failing.
  auto r = parse("[\"a\xff\", \"\\ud800x\", \"\\udc00\", \"\\ud800\\u0041\"]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[0], "a\ufffd");
  EXPECT_EQ((*r)[1], "\ufffdx");
  EXPECT_EQ((*r)[2], "\ufffd");
  EXPECT_EQ((*r)[3], "\ufffdA");
}

TEST(CoreJsonParse, ErrorsAsGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"(["x)", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"<html>", "invalid character '<' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a",1})", "invalid character ',' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nul", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = parse(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(CoreJsonParse, TrailingTextAndDepth) {
  auto r = parse(R"({"a":1}garbage)", true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["a"], 1);

  std::string deep(10001, '[');
  EXPECT_EQ(parse(deep).error().message(), "exceeded max depth");
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  auto deepOk = parse(ok);
  ASSERT_TRUE(deepOk) << deepOk.error().message();
  const nlohmann::json* level = &*deepOk;
  int depth = 0;
  while (level->is_array() && !level->empty()) {
    level = &(*level)[0];
    ++depth;
  }
  EXPECT_EQ(depth, 9999);
  std::string objects;
  for (int i = 0; i < 10000; ++i) objects += R"({"k":)";
  objects += "1" + std::string(10000, '}');
  EXPECT_TRUE(parse(objects));
  EXPECT_EQ(parse(objects + "}").error().message(), "invalid character '}' after top-level value");
}

TEST(CoreJsonMembers, ReadersFollowTheRule) {
  auto j = *parse(R"({"s":"v","i":7,"b":true,"nul":null,"f":1.5,"big":18446744073709551615})");
  EXPECT_EQ(*getString(j, "s"), "v");
  EXPECT_EQ(*getString(j, "missing"), "");
  EXPECT_EQ(*getString(j, "nul"), "");
  EXPECT_EQ(*getInt(j, "i"), 7);
  EXPECT_EQ(*getInt(j, "nul"), 0);
  EXPECT_TRUE(*getBool(j, "b"));
  EXPECT_FALSE(*getBool(j, "missing"));

  EXPECT_EQ(getString(j, "i").error().message(), R"(json: cannot unmarshal number into field "i" of type string)");
  EXPECT_EQ(getInt(j, "s").error().message(), R"(json: cannot unmarshal string into field "s" of type int64)");
  EXPECT_EQ(getInt(j, "f").error().message(), R"(json: cannot unmarshal number 1.5 into field "f" of type int64)");
  EXPECT_EQ(getInt(j, "big").error().message(),
            R"(json: cannot unmarshal number 18446744073709551615 into field "big" of type int64)");
  EXPECT_EQ(getBool(j, "s").error().message(), R"(json: cannot unmarshal string into field "s" of type bool)");
  // Not an object: every member is absent.
  EXPECT_EQ(*getString(nlohmann::json::array(), "s"), "");
}

// A record read through member tables: a nested record, a list of them and
// a member read by a reader of the caller's.
struct point {
  std::int64_t x = 0;
};
struct shape {
  std::string name;
  bool closed = false;
  point origin;
  std::vector<point> corners;
  std::string label;  // the member "label", upper-cased
};

Result<std::string> upper(const nlohmann::json& obj, std::string_view key) {
  BRASK_TRY_ASSIGN(std::string s, getString(obj, key));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

constexpr Field<point> kPointFields[] = {field<&point::x>("x")};
constexpr Field<shape> kShapeFields[] = {
    field<&shape::name>("name"),
    field<&shape::closed>("closed"),
    field<&shape::origin, getRecord<point, kPointFields>>("origin"),
    field<&shape::corners, getRecords<point, kPointFields>>("corners"),
    field<&shape::label, upper>("label"),
};

Result<shape> readShape(std::string_view text) {
  return readRecord(*parse(text), kShapeFields, [](const nlohmann::json& v) { return typeError(v, "", "shape"); });
}

TEST(CoreJsonRecords, TableReadsEveryMember) {
  auto s = readShape(
      R"({"name":"tri","closed":true,"origin":{"x":-1},"corners":[{"x":1},null,{"x":3}],"label":"ab","other":[1]})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->name, "tri");
  EXPECT_TRUE(s->closed);
  EXPECT_EQ(s->origin.x, -1);
  ASSERT_EQ(s->corners.size(), 3u);
  EXPECT_EQ(s->corners[0].x, 1);
  EXPECT_EQ(s->corners[1].x, 0);  // a null element is the zero record
  EXPECT_EQ(s->corners[2].x, 3);
  EXPECT_EQ(s->label, "AB");

  // Null, missing and null members leave the zero record.
  for (const char* text : {"null", "{}", R"({"name":null,"origin":null,"corners":null,"label":null})"}) {
    SCOPED_TRACE(text);
    auto z = readShape(text);
    ASSERT_TRUE(z) << z.error().message();
    EXPECT_EQ(z->name, "");
    EXPECT_EQ(z->origin.x, 0);
    EXPECT_TRUE(z->corners.empty());
  }
}

TEST(CoreJsonRecords, FirstFailureInTableOrder) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[]", "json: cannot unmarshal array into value of type shape"},
      {R"("s")", "json: cannot unmarshal string into value of type shape"},
      {R"({"name":1})", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"closed":"yes","name":2})", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"origin":[]})", R"(json: cannot unmarshal array into field "origin" of type object)"},
      {R"({"origin":{"x":"1"}})", R"(json: cannot unmarshal string into field "x" of type int64)"},
      {R"({"corners":{}})", R"(json: cannot unmarshal object into field "corners" of type array)"},
      {R"({"corners":[{"x":1},7]})", R"(json: cannot unmarshal number into field "corners" of type object)"},
      {R"({"corners":[{"x":1.5}]})", R"(json: cannot unmarshal number 1.5 into field "x" of type int64)"},
      {R"({"label":false})", R"(json: cannot unmarshal bool into field "label" of type string)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = readShape(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
}

TEST(CoreJsonRecords, ReadEachStopsAtTheFirstFailure) {
  auto list = *parse(R"([1,2,"x",4])");
  int calls = 0;
  auto r = readEach(list, [&calls](const nlohmann::json& e) -> Result<std::int64_t> {
    ++calls;
    if (!e.is_number_integer()) return fail("not a number");
    return e.get<std::int64_t>();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a number");
  EXPECT_EQ(calls, 3);
  auto ok = readEach(*parse("[5,6]"), [](const nlohmann::json& e) -> Result<std::int64_t> { return e.get<int>(); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::int64_t>{5, 6}));
}

}  // namespace
}  // namespace brask::json
