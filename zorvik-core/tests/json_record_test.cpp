#include "common/json_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using zorvik::JsonNode;
using zorvik::JsonRecord;
using zorvik::JsonWriter;
using Kind = JsonNode::Kind;

namespace {

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string parse_error(std::string_view text) {
  auto r = zorvik::parse_json_node(text);
  return r ? std::string("(parsed)") : r.error().message();
}

// A record {a: required text, b: list defaulting to empty, c: optional i32}.
struct Abc {
  std::string a;
  std::vector<std::string> b;
  std::optional<std::int32_t> c;
};

zorvik::Result<Abc> read_abc(std::string_view text) {
  auto node = ZV_TRY(zorvik::parse_json_node(text));
  auto r = ZV_TRY(JsonRecord::open(node, {"a", "b", "c"}, "Abc"));
  Abc out;
  out.a = ZV_TRY(r.required(0, zorvik::json_string));
  out.b = ZV_TRY(r.list(1, zorvik::json_string));
  out.c = ZV_TRY(r.optional(2, zorvik::json_i32));
  return out;
}

}  // namespace

TEST(JsonRecord, ParsesValuesKeepingRepeatsAndPositions) {
  EXPECT_EQ(parse_error("[1, 1e999]"), "number out of range at line 1 column 5");

  auto node = *zorvik::parse_json_node(
      "{\"x\":1,\n  \"x\":\"\\u00e9\\ud83d\\ude00\", \"n\": [0, -0, 9223372036854775808, 2.5e0]}");
  ASSERT_EQ(node.members.size(), 3u);
  EXPECT_EQ(node.members[1].name, "x");
  EXPECT_EQ(node.members[1].at.line, 2u);
  EXPECT_EQ(node.members[1].at.column, 3u);
  EXPECT_EQ(node.members[1].value.text, "\xc3\xa9\xf0\x9f\x98\x80");
  const auto& n = node.members[2].value.items;
  EXPECT_EQ(n[0].kind, Kind::Int);
  EXPECT_EQ(n[1].kind, Kind::Int);
  EXPECT_EQ(n[2].kind, Kind::Uint);
  EXPECT_EQ(n[3].kind, Kind::Float);
  // The generic value takes the later of two members of one name.
  EXPECT_EQ(zorvik::json_value_of(node)["x"], "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonRecord, RefusesWhatIsNotOneJsonDocument) {
  EXPECT_EQ(parse_error(nested(128)), "(parsed)");
  EXPECT_EQ(parse_error(nested(129)), "nesting deeper than 128 levels at line 1 column 129");
  EXPECT_EQ(parse_error("{\"a\":" + nested(128) + "}"), "nesting deeper than 128 levels at line 1 column 133");
  EXPECT_EQ(parse_error("{} x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(parse_error(""), "unexpected end of input at line 1 column 1");
  EXPECT_EQ(parse_error("\"\\ud800\""), "lone surrogate in an escape at line 1 column 8");
  EXPECT_EQ(parse_error("\"\xc0\xaf\""), "invalid UTF-8 at line 1 column 2");
  EXPECT_EQ(parse_error("\"a\nb\""), "control character in a string at line 1 column 3");
  EXPECT_EQ(parse_error("01"), "trailing characters at line 1 column 2");
  EXPECT_EQ(parse_error("[1.]"), "invalid number at line 1 column 4");
  EXPECT_EQ(parse_error("\xef\xbb\xbf{}"), "expected a value at line 1 column 1");

  // A parsed value nested too deeply is refused as well.
  zorvik::Json deep = zorvik::Json::array();
  for (int i = 0; i < 129; ++i) deep = zorvik::Json::array({deep});
  EXPECT_FALSE(zorvik::json_node_from(deep));
}

TEST(JsonRecord, ReadsRecordsByNameOrPosition) {
  auto ok = *read_abc(R"({"c":null,"z":{"deep":[1]},"a":"x"})");
  EXPECT_EQ(ok.a, "x");
  EXPECT_TRUE(ok.b.empty());
  EXPECT_EQ(ok.c, std::nullopt);
  auto arr = *read_abc(R"(["x",["y"],7])");
  EXPECT_EQ(arr.b, std::vector<std::string>{"y"});
  EXPECT_EQ(arr.c, 7);

  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":"x","z":1,"z":2})", "duplicate field `z` at line 1 column 16"},
      {"{\"b\":[]\n}", "missing field `a` at line 2 column 1"},
      {R"({"a":null})", "invalid type: null, expected a string at line 1 column 6"},
      {R"({"a":"x","b":null})", "invalid type: null, expected a list at line 1 column 14"},
      {R"({"a":"x","c":2147483648})",
       "invalid value: integer `2147483648`, expected a 32-bit integer at line 1 column 14"},
      {R"({"a":"x","c":1.0})", "invalid type: floating point `1.0`, expected a 32-bit integer at line 1 column 14"},
      {R"(["x",[],1,2])", "invalid length 4, expected at most 3 elements for Abc at line 1 column 1"},
      {R"("x")", "invalid type: a string, expected Abc as an object at line 1 column 1"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read_abc(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), error) << text;
  }
}

TEST(JsonRecord, WritesCompactCanonicalJson) {
  JsonWriter w;
  w.begin_object().member("s", "q\"\\/\b\f\n\r\t\x01\x7f\xc3\xa9").key("raw");
  w.value(*zorvik::parse_json_strict(R"({"b":[1,-2,18446744073709551615,1e2,0.5,true,null],"a":{}})"));
  w.key("e").begin_array().end_array().end_object();
  EXPECT_EQ(
      w.text(),
      "{\"s\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f\xc3\xa9\",\"raw\":{\"a\":{},\"b\":[1,-2,18446744073709551615,"
      "100.0,0.5,true,null]},\"e\":[]}");

  const std::pair<double, std::string> numbers[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e16, "1.25e16"},
      {1e21, "1e21"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
  };
  for (const auto& [v, text] : numbers) EXPECT_EQ(zorvik::json_number_text(v), text) << text;
}

// Text another writer made goes in as one value, its bytes untouched, with
// the commas and colons around it placed as for any value.
TEST(JsonRecord, WritesRawTextAsOneValue) {
  JsonWriter w;
  w.begin_array().raw("{\"b\":1e+21,\"a\":\"\\/\"}").raw("[]");
  w.begin_object().key("x").raw("-0.0").key("y").integer(1).end_object().end_array();
  EXPECT_EQ(w.text(), "[{\"b\":1e+21,\"a\":\"\\/\"},[],{\"x\":-0.0,\"y\":1}]");
}

// A tree deeper than any reader here would take (built in code, as a caller
// may build one) is written without exhausting the stack: arrays, objects
// and the two mixed, each level with a member after its deep one.
TEST(JsonRecord, WritesATreeOfAnyDepth) {
  constexpr std::size_t kDepth = 200'000;
  for (int shape = 0; shape < 3; ++shape) {
    SCOPED_TRACE(shape);
    zorvik::Json root;
    zorvik::Json* at = &root;
    std::string expected;
    std::vector<std::string_view> closes;
    for (std::size_t i = 0; i < kDepth; ++i) {
      if (shape == 1 || (shape == 2 && i % 2 == 1)) {
        *at = zorvik::Json::object();
        (*at)["z"] = 1;
        at = &(*at)["a"];
        expected += "{\"a\":";
        closes.push_back(",\"z\":1}");
      } else {
        *at = zorvik::Json::array({nullptr, true});
        at = &(*at)[0];
        expected += "[";
        closes.push_back(",true]");
      }
    }
    *at = zorvik::Json::array();
    expected += "[]";
    for (auto it = closes.rbegin(); it != closes.rend(); ++it) expected += *it;
    EXPECT_TRUE(zorvik::compact_json(root) == expected);
  }
}

// The canonical text made while parsing equals the writer's text of the
// parsed value, and is refused where the tree reader refuses.
TEST(JsonRecord, CanonicalTextOfADocument) {
  const char* texts[] = {
      R"( {"b":1,"a":[{"z":"\u0001\u00e9\"\/","y":1.50,"x":null}],"b":{"k":2,"k":[3,-0,1e21,18446744073709551615]},"":true} )",
      R"({"\u00e9":1,"z":2,"Z":3,"z":4})",
      R"({"a":{"c":1,"b":2},"b":[{"y":1,"x":2}]})",
      "[]",
      "{}",
      "\"s\"",
      "-0.0",
  };
  for (const char* text : texts) {
    auto doc = zorvik::canonical_json_document(text);
    ASSERT_TRUE(doc) << text;
    JsonWriter from_value;
    from_value.value(zorvik::json_value_of(*zorvik::parse_json_node(text)));
    EXPECT_EQ(doc->text, from_value.text()) << text;
  }

  // The outermost object's members, where they stand in the text.
  auto doc = *zorvik::canonical_json_document(R"({"s":[1, 2],"a":"x","s":{ }})");
  EXPECT_EQ(doc.text, R"({"a":"x","s":{}})");
  EXPECT_TRUE(doc.is_object);
  ASSERT_EQ(doc.members.size(), 2u);
  EXPECT_EQ(doc.members[1].name, "s");
  EXPECT_EQ(doc.text.substr(doc.members[1].begin, doc.members[1].end - doc.members[1].begin), R"("s":{})");
  EXPECT_EQ(doc.text.substr(doc.members[0].value, doc.members[0].end - doc.members[0].value), R"("x")");
  EXPECT_FALSE(zorvik::canonical_json_document("[{}]")->is_object);

  for (const char* bad : {"", "{\"a\":1,}", "[1] 2", "{\"a\" 1}", "\"\\ud800\"", "1e400", "[01]", "\"\x01\""}) {
    auto tree = zorvik::parse_json_node(bad);
    auto canonical = zorvik::canonical_json_document(bad);
    ASSERT_FALSE(tree) << bad;
    ASSERT_FALSE(canonical) << bad;
    EXPECT_EQ(canonical.error().message(), tree.error().message()) << bad;
  }
  EXPECT_EQ(zorvik::canonical_json_document(std::string(129, '[') + std::string(129, ']')).error().message(),
            "nesting deeper than 128 levels at line 1 column 129");
}
