/*
 * Pins the JSON layer in both directions: the exact bytes the writers produce, and what the
 * readers accept, refuse and report. Most tests are tables that run an input through one function
 * and compare the compact text, so the toJSON tests at the top underpin the later ones. Raw text
 * from the database has a path of its own, which is checked against the ordinary writer. The last
 * tests read fields of a parsed body into a struct and compare the error messages word for word.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace core {
namespace {

TEST(JsonWriter, IndentedFormWithFinalLineBreak) {
  Json v = Json::object();
  v["name"] = "x";
  // An empty array or object stays on one line even in the indented form, while one with content
  // puts each element on its own line.
  v["list"] = Json::array({1, Json::object({{"k", true}}), Json::array()});
  v["empty"] = Json::object();
  v["none"] = nullptr;
  EXPECT_EQ(toJSONIndent(v),
            "{\n"
            "  \"name\": \"x\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": true\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": null\n"
            "}\n");
  EXPECT_EQ(toJSON(v), R"({"name":"x","list":[1,{"k":true},[]],"empty":{},"none":null})");
  EXPECT_EQ(toJSONIndent(Json::array()), "[]\n");
  EXPECT_EQ(toJSONIndent(Json::object()), "{}\n");
}

TEST(JsonWriter, Strings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff!", R"("bad\ufffd!")"},
      {"cut\xc3", R"("cut\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong encoding
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(toJSON(Json(c.in)), c.want);
  }
  // Keys are escaped the same way.
  EXPECT_EQ(toJSON(Json::object({{"<k>", 1}})), R"({"\u003ck\u003e":1})");
}

TEST(JsonWriter, Numbers) {
  struct Case {
    Json v;
    const char* want;
  };
  // Whole doubles print without a fraction. Plain notation reaches down to 1e-6 and up to 1e20;
  // 1e-7 and 1e21 switch to an exponent. JSON has no NaN or infinities, so those become strings.
  // The integer limits print exactly, which a detour through double would not allow.
  const Case cases[] = {
      {300.0, "300"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "\"NaN\""},
      {std::numeric_limits<double>::infinity(), "\"+Inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-Inf\""},
      {int64_t{-42}, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(toJSON(c.v), c.want);
  }
}

TEST(JsonWriter, KeyOrder) {
  Json record = Json::object();
  record["zeta"] = 1;
  record["alpha"] = 2;
  EXPECT_EQ(toJSON(record), R"({"zeta":1,"alpha":2})");  // declared order kept

  // The order is by bytes, so the capital A sorts before lowercase a and "Alpha" and "alpha" stay
  // separate keys.
  EXPECT_EQ(toJSON(jsonMap({{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}})),
            R"({"Alpha":2,"alpha":3,"zeta":1})");

  // The sort reaches objects at any depth shown here, including the one inside the array.
  Json nested = Json::parse(R"({"b":[{"y":1,"x":2}],"a":{"d":1,"c":2}})", nullptr, true, false);
  EXPECT_EQ(toJSON(sortKeys(nested)), R"({"a":{"c":2,"d":1},"b":[{"x":2,"y":1}]})");
}

TEST(JsonWriter, FieldHelpers) {
  EXPECT_EQ(toJSON(optJSON(std::optional<int64_t>())), "null");
  EXPECT_EQ(toJSON(optJSON(std::optional<int64_t>(5))), "5");
  // An absent list and an empty one stay distinct: null for the first, [] for the second.
  EXPECT_EQ(toJSON(listJSON(std::optional<std::vector<std::string>>())), "null");
  EXPECT_EQ(toJSON(listJSON(std::optional<std::vector<std::string>>(std::vector<std::string>{}))),
            "[]");
  EXPECT_EQ(toJSON(optTimeJSON(std::nullopt)), "null");
}

TEST(DecodeFirstValue, ReadsOnlyTheFirstValue) {
  struct Case {
    const char* body;
    const char* want;
  };
  // What follows the first value isn't examined, even when it is no JSON at all, such as the lone
  // brace in the fourth case.
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"(  {"a":1} trailing garbage)", R"({"a":1})"},
      {R"([1] [2])", "[1]"},
      {R"({"b":1,"a":2}{)", R"({"b":1,"a":2})"},  // key order of the body kept
      {"\"text\"\n", R"("text")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = decodeFirstValue(c.body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(toJSON(*got), c.want);
  }
  // A body with nothing but blanks gets the fixed message "EOF". The cut-off object further down
  // has begun a value, so it must report something else.
  for (const char* empty : {"", "  \n\t"}) {
    auto got = decodeFirstValue(empty);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "EOF");
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument);
  }
  auto bad = decodeFirstValue("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message(), "EOF");
  // The JSON library starts its exception texts with this prefix, which must not reach the caller.
  EXPECT_FALSE(bad.error().message().starts_with("[json.exception"));
}

TEST(DecodeFirstValue, LinearInKeysAndBoundedInDepth) {
  // One object with 130,000 distinct keys in about 1 MiB: the order-keeping object's own
  // insert scanned every earlier key, which took 15-20 s for this body.
  std::string wide = "{";
  // The keys are numbered in order and all distinct, so the size shows that none was lost, and the
  // first and last keys show that the order held.
  constexpr int kKeys = 130'000;
  for (int i = 0; i < kKeys; ++i) {
    wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  }
  wide += "}";
  auto got = decodeFirstValue(wide);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), size_t{kKeys});
  EXPECT_EQ(got->begin().key(), "0");
  EXPECT_EQ((--got->end()).key(), std::to_string(kKeys - 1));

  // Exactly 64 nested arrays, the deepest body accepted; the case that wraps it in one more pair
  // is the smallest one refused.
  const std::string deep64 = std::string(64, '[') + std::string(64, ']');
  std::string deep_objects;
  for (int i = 0; i < 100; ++i) {
    deep_objects += R"({"a":)";
  }
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // compact form, or the error; null: decodes
  };
  // A repeated key keeps the position of its first appearance and takes the value of its last: a,
  // b, a gives a:3 before b:2. The larger object repeats k1 after 17 distinct keys. The bodies of
  // bare brackets and of deep objects never close, yet must report the depth and not the missing
  // end, so the limit has to act while reading.
  const Case kCases[] = {
      {.name = "repeated key, small object: first place, last value",
       .body = R"({"a":1,"b":2,"a":3})",
       .want = R"({"a":3,"b":2})"},
      {.name = "repeated key, large object",
       .body = R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
               R"("k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k1":"x"})",
       .want = R"({"k0":0,"k1":"x","k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,)"
               R"("k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16})"},
      {.name = "64 levels", .body = deep64, .want = nullptr},
      {.name = "65 levels",
       .body = "[" + deep64 + "]",
       .want = "json: nesting deeper than 64 levels"},
      // 1,040,000 opening brackets built a tree 78 times the body's size before failing.
      {.name = "a megabyte of brackets",
       .body = std::string(1'040'000, '['),
       .want = "json: nesting deeper than 64 levels"},
      {.name = "deep objects", .body = deep_objects, .want = "json: nesting deeper than 64 levels"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = decodeFirstValue(c.body);
    if (c.want == nullptr) {
      EXPECT_TRUE(v) << v.error().message();
    } else if (v) {
      // This also catches an error case that decodes by mistake, since its compact form can't
      // equal the error message.
      EXPECT_EQ(toJSON(*v), c.want);
    } else {
      EXPECT_EQ(v.error().message(), c.want);
      EXPECT_EQ(v.error().kind(), ErrorKind::kInvalidArgument);
    }
  }
}

TEST(RawJSON, NumbersAndLiteralsKeptStringsEscapedLaidOutLikeTheWriter) {
  struct Case {
    const char* name;
    const char* text;  // as the database returns it
    const char* want;  // compact form
  };
  const Case kCases[] = {
      {.name = "numbers a double cannot hold",
       .text = R"({"e": 1e400, "n": 1.50, "big": 123456789012345678901234567890, "z": -0.0})",
       .want = R"({"e":1e400,"n":1.50,"big":123456789012345678901234567890,"z":-0.0})"},
      {.name = "key order of the text",
       .text = R"({"b": 1, "a": [true, false, null], "aa": {}})",
       .want = R"({"b":1,"a":[true,false,null],"aa":{}})"},
      {.name = "strings re-escaped",
       .text = R"(["<a> & \"q\"", "\b\f\n\r\t\/", "\u2028", "\ud83d\ude00", "\ud800x", "\u00e9"])",
       .want = R"(["\u003ca\u003e \u0026 \"q\"","\u0008\u000c\n\r\t/","\u2028",)"
               "\"\xf0\x9f\x98\x80\",\"\xef\xbf\xbdx\",\"\xc3\xa9\"]"},
      {.name = "escaped keys", .text = R"({"<k>": 1})", .want = R"({"\u003ck\u003e":1})"},
      {.name = "scalar", .text = " 42 \n", .want = "42"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_TRUE(appendJSONText(out, c.text, 0, 0));
    EXPECT_EQ(out, c.want);
    // The same text placed in a tree must come out the same through the writer, which covers the
    // route that rawJSON takes.
    EXPECT_EQ(toJSON(Json::array({rawJSON(c.text)})), std::string("[") + c.want + "]");
  }

  // In the indented form, raw text nested in a tree reads as if the tree held its values.
  const char* doc = R"({"phase": "inject", "list": [1, 2.5, {"a": null, "b": []}], "o": {}})";
  const char* list = R"([1, {"x": [2]}])";
  Json tree = Json::object();
  tree["payload"] = rawJSON(doc);
  tree["list"] = Json::array({rawJSON(list)});
  Json parsed = Json::object();
  parsed["payload"] = parseJSON(doc).value();
  parsed["list"] = Json::array({parseJSON(list).value()});
  EXPECT_EQ(toJSONIndent(tree), toJSONIndent(parsed));
  EXPECT_EQ(toJSON(tree), toJSON(parsed));

  // Near misses of the grammar: a missing value, trailing commas, a leading zero, unfinished
  // numbers and literals, a bare tab in a string, and extra text after a complete value.
  for (const char* bad : {"", R"({"a":})", "[1,]", "01", R"({"a" 1})", R"("x)", "[1] x", "nul",
                          R"("\x")", "[1", R"({"a":1,})", "-", "1.", "1e", "\"tab\there\""}) {
    SCOPED_TRACE(bad);
    // Starts non-empty so that the check below can tell a failed append from one that left half
    // its output behind.
    std::string out = "kept";
    EXPECT_FALSE(appendJSONText(out, bad, 2, 1));
    EXPECT_EQ(out, "kept");
    // Raw text that doesn't parse is written as null, so the surrounding document stays valid
    // JSON.
    EXPECT_EQ(toJSON(Json::array({rawJSON(bad)})), "[null]");
  }
  // An ordinary string value is not mistaken for raw text; only a value made by rawJSON gives its
  // text back.
  EXPECT_EQ(rawJSONText(Json("text")), std::nullopt);
  EXPECT_EQ(rawJSONText(rawJSON("[1]")), std::optional<std::string_view>("[1]"));
}

TEST(ParseStoredJSON, NumbersNeverFailTheText) {
  // Numbers out of range are rounded, not refused: 1e400 becomes infinity, 1e-400 becomes zero,
  // and the 30-digit integer the nearest double. Integers that fit 64 bits stay exact, including
  // the largest unsigned one, which no double can hold.
  auto v = parseStoredJSON(
      R"({"big": 1e400, "neg": -1e400, "tiny": 1e-400, "long": 123456789012345678901234567890,)"
      R"( "n": 1.50, "i": -42, "u": 18446744073709551615, "s": "\u003c\ud83d\ude00",)"
      R"( "b": [true, null]})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["big"].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ((*v)["neg"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ((*v)["tiny"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ((*v)["long"].get<double>(), 1.2345678901234568e29);
  EXPECT_EQ((*v)["n"].get<double>(), 1.5);
  EXPECT_EQ((*v)["i"].get<int64_t>(), -42);
  EXPECT_EQ((*v)["u"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ((*v)["s"].get<std::string>(), "<\xf0\x9f\x98\x80");
  EXPECT_EQ(toJSON((*v)["b"]), "[true,null]");
  EXPECT_EQ(v->begin().key(), "big");  // the text's key order
  // Only the range of numbers is forgiven; an object that is never closed still fails.
  EXPECT_FALSE(parseStoredJSON(R"({"a": 1e400)"));
}

TEST(ParseJSON, WholeTextOnly) {
  EXPECT_TRUE(parseJSON(" {\"a\": [1, 2]} \n"));
  // Unlike decodeFirstValue, parseJSON refuses text after the value.
  EXPECT_FALSE(parseJSON("{} x"));
  EXPECT_FALSE(parseJSON(""));
}

// One field for each kind of target the reader is tested with. The -1 in count is a value no body
// here sends, so a test can tell an untouched field from one that was read.
struct Request {
  std::string model;
  bool dry = false;
  int64_t count = -1;
  std::optional<int64_t> limit;
  std::optional<std::vector<std::string>> ids;
  Json extra;
};

// The reads are chained and the outcome is asked for once, at the end. The name "request" is the
// prefix that field errors carry, as in request.model.
Status readRequest(const Json& body, Request& r) {
  return FieldReader(body, "request")
      .read("model", r.model)
      .read("dry_run", r.dry)
      .read("count", r.count)
      .read("limit", r.limit)
      .read("ids", r.ids)
      .read("extra", r.extra)
      .status();
}

TEST(FieldReader, ReadsKnownFieldsWithoutRegardToCase) {
  // The unknown member, nested value included, must be ignored without an error.
  Request r;
  auto st = readRequest(Json::parse(R"({"MODEL":"m1","Dry_Run":true,"count":3,"limit":null,
      "ids":["a","b"],"extra":{"z":1,"a":2},"unknown":{"deep":[1]}})"),
                        r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.model, "m1");
  EXPECT_TRUE(r.dry);
  EXPECT_EQ(r.count, 3);
  EXPECT_FALSE(r.limit.has_value());  // null leaves the field
  EXPECT_EQ(r.ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(toJSON(r.extra), R"({"z":1,"a":2})");

  Request exact;
  // The exact spelling wins even though the other one comes first in the body.
  ASSERT_TRUE(readRequest(Json::parse(R"({"Model":"wrong","model":"right"})"), exact));
  EXPECT_EQ(exact.model, "right");

  Request nulls;
  // Set before the call so that a null that cleared the field would show.
  nulls.model = "kept";
  ASSERT_TRUE(readRequest(Json::parse(R"({"model":null,"count":null})"), nulls));
  EXPECT_EQ(nulls.model, "kept");
  EXPECT_EQ(nulls.count, -1);
  ASSERT_TRUE(readRequest(Json(nullptr), nulls));  // a null body reads nothing
}

TEST(FieldReader, TypeErrors) {
  struct Case {
    const char* body;
    const char* error;
  };
  // A number that doesn't fit int64, by fraction or by size, is quoted in the message; a plain
  // type mismatch names only the type. An optional field is described by the type it holds. A bad
  // list element is reported with the element's type, string, and a bad list with []string. With
  // two bad fields, the one read first is reported, and a body that isn't an object has no field
  // to name.
  const Case cases[] = {
      {R"({"model":5})", "json: cannot unmarshal number into field request.model of type string"},
      {R"({"dry_run":"yes"})",
       "json: cannot unmarshal string into field request.dry_run of type bool"},
      {R"({"count":1.5})",
       "json: cannot unmarshal number 1.5 into field request.count of type int64"},
      {R"({"limit":18446744073709551615})",
       "json: cannot unmarshal number 18446744073709551615 into field request.limit of type "
       "int64"},
      {R"({"count":"3"})", "json: cannot unmarshal string into field request.count of type int64"},
      {R"({"ids":"a"})", "json: cannot unmarshal string into field request.ids of type []string"},
      {R"({"ids":["a",1]})", "json: cannot unmarshal number into field request.ids of type string"},
      {R"({"model":[],"count":"x"})",
       "json: cannot unmarshal array into field request.model of type string"},  // first wins
      {R"([1,2])", "json: cannot unmarshal array into value of type request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Request r;
    auto st = readRequest(Json::parse(c.body), r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(st.error().kind(), ErrorKind::kInvalidArgument);
  }
  Request r;
  // After the refusals, negative and optional integers that fit must still be read.
  ASSERT_TRUE(readRequest(Json::parse(R"({"count":-7,"limit":9})"), r));
  EXPECT_EQ(r.count, -7);
  EXPECT_EQ(r.limit, 9);
}

}  // namespace
}  // namespace core
