#include "common/json_fields.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace zorvik::json_table;

namespace {

enum class Colour : std::uint8_t { red, blue };

// A value read and written through a codec of its own.
struct ColourCodec {
  static zorvik::Result<Colour> read(const zorvik::JsonNode& n) {
    auto text = ZV_TRY(zorvik::json_string(n));
    if (text == "red") return Colour::red;
    if (text == "blue") return Colour::blue;
    return zorvik::fail("unknown colour" + zorvik::json_where(n.at));
  }
  static void write(zorvik::JsonWriter& w, Colour c) { w.string(c == Colour::red ? "red" : "blue"); }
};

struct Inner {
  std::int32_t n = 0;
  bool operator==(const Inner&) const = default;
  static zorvik::Result<Inner> read(const zorvik::JsonNode& node);
  void write(zorvik::JsonWriter& out) const;
};

constexpr auto kInner = json_fields("Inner", json_field("n", &Inner::n));

zorvik::Result<Inner> Inner::read(const zorvik::JsonNode& node) {
  return json_read(node, kInner);
}
void Inner::write(zorvik::JsonWriter& out) const {
  json_write(out, *this, kInner);
}

// One member for each way a member reads and is written.
struct Sample {
  std::string name;
  std::optional<std::int64_t> count;
  std::optional<std::string> note;
  bool enabled = true;
  std::vector<std::string> tags;
  std::map<std::string, std::uint32_t> sizes;
  std::optional<Inner> inner;
  Colour colour = Colour::red;
  std::optional<std::string> secret;
  bool operator==(const Sample&) const = default;
};

constexpr auto kSample = json_fields(  //
    "Sample",                          //
    json_field("name", &Sample::name), json_field("count", &Sample::count, kOptional),
    json_field("note", &Sample::note, kOptional, kIfGiven), json_field("enabled", &Sample::enabled, kDefaulted),
    json_field("tags", &Sample::tags, kDefaulted, kIfNotEmpty), json_field("sizes", &Sample::sizes, kOptional),
    json_field("inner", &Sample::inner, kOptional, kIfGiven),
    json_field<ColourCodec>("colour", &Sample::colour, kDefaulted),
    json_field("secret", &Sample::secret, kOptional, kNever));

// The text written for what `text` reads as, or the reader's message.
std::string rewritten(std::string_view text) {
  auto node = zorvik::parse_json_node(text);
  if (!node) return node.error().message();
  auto v = json_read(*node, kSample);
  if (!v) return v.error().message();
  zorvik::JsonWriter w;
  json_write(w, *v, kSample);
  return w.take();
}

}  // namespace

TEST(JsonFields, OneTableReadsAndWritesEveryKindOfMember) {
  const std::pair<std::string, std::string> cases[] = {
      // Only the required member: the defaults are written by their rules.
      {R"({"name":"n"})", R"({"name":"n","count":null,"enabled":true,"sizes":{},"colour":"red"})"},
      // Everything given, out of order and beside an unknown member; the
      // secret is read and not written, the map in byte order of its names.
      {R"({"secret":"s","colour":"blue","inner":{"n":-1},"sizes":{"b":2,"a":4294967295},"tags":["t"],)"
       R"("enabled":false,"note":"x","count":-9223372036854775808,"name":"n","later":[{}]})",
       R"({"name":"n","count":-9223372036854775808,"note":"x","enabled":false,"tags":["t"],)"
       R"("sizes":{"a":4294967295,"b":2},"inner":{"n":-1},"colour":"blue"})"},
      // Null reads as absent for optional members.
      {R"({"name":"n","count":null,"note":null,"sizes":null,"inner":null,"secret":null})",
       R"({"name":"n","count":null,"enabled":true,"sizes":{},"colour":"red"})"},
      // The array form: the members by position.
      {R"(["n",3,null,false])", R"({"name":"n","count":3,"enabled":false,"sizes":{},"colour":"red"})"},
      // Of a repeated name inside a map the later value wins.
      {R"({"name":"n","sizes":{"a":1,"a":2}})",
       R"({"name":"n","count":null,"enabled":true,"sizes":{"a":2},"colour":"red"})"},

      {R"({"name":"n",
  "name":"m"})",
       "duplicate field `name` at line 2 column 3"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 9"},
      {R"({"name":"n","enabled":null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"name":"n","tags":null})", "invalid type: null, expected a list at line 1 column 20"},
      {R"({"name":"n","colour":null})", "invalid type: null, expected a string at line 1 column 22"},
      {R"({"name":"n","count":1.0})",
       "invalid type: floating point `1.0`, expected a 64-bit integer at line 1 column 21"},
      {R"({"name":"n","count":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected a 64-bit integer at line 1 column 21"},
      {R"({"name":"n","sizes":{"a":-1}})",
       "invalid value: integer `-1`, expected an unsigned 32-bit integer at line 1 column 26"},
      {R"({"name":"n","inner":{"n":2147483648}})",
       "invalid value: integer `2147483648`, expected a 32-bit integer at line 1 column 26"},
      {R"({"name":"n","inner":{}})", "missing field `n` at line 1 column 22"},
      {R"({"name":"n","inner":7})", "invalid type: integer `7`, expected Inner as an object at line 1 column 21"},
      {R"({"name":"n","colour":"green"})", "unknown colour at line 1 column 22"},
      // The first fault in table order is the one reported.
      {R"({"colour":"green","count":1.5})", "missing field `name` at line 1 column 30"},
      {R"({"colour":"green","count":1.5,"name":"n"})",
       "invalid type: floating point `1.5`, expected a 64-bit integer at line 1 column 27"},
      {R"(["n",1,2,true,[],{},null,"red","s","extra"])",
       "invalid length 10, expected at most 9 elements for Sample at line 1 column 1"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(rewritten(text), expected) << text;
}

TEST(JsonFields, WrittenRecordsReadBackEqual) {
  const Sample samples[] = {
      Sample{},
      Sample{"n", 0, "", false, {"a", ""}, {{"", 0}}, Inner{7}, Colour::blue, std::nullopt},
  };
  for (const auto& s : samples) {
    zorvik::JsonWriter w;
    json_write(w, s, kSample);
    auto back = json_read(*zorvik::parse_json_node(w.text()), kSample);
    ASSERT_TRUE(back) << w.text();
    EXPECT_EQ(*back, s) << w.text();
  }
}

TEST(JsonFields, ARuleTheMemberCannotFollowIsRefused) {
  // In a constexpr table these do not compile.
  EXPECT_THROW(json_field("name", &Sample::name, kOptional, kIfGiven), std::logic_error);
  EXPECT_THROW(json_field("enabled", &Sample::enabled, kDefaulted, kIfNotEmpty), std::logic_error);
}
