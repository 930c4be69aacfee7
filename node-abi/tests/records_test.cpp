// Reading and writing the node records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "node_abi/records.hpp"
#include "testing/json_round_trip.hpp"

using namespace node_abi;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Reads `text` as a T and writes it back.
template <class T>
std::string rewritten(std::string_view text) {
  auto v = from_json_text<T>(text);
  EXPECT_TRUE(v) << text << ": " << v.error().render();
  return v ? to_json(*v) : std::string();
}

template <class T>
std::string refusal(std::string_view text) {
  auto v = from_json_text<T>(text);
  EXPECT_FALSE(v) << text;
  return v ? std::string() : v.error().render();
}

}  // namespace

// Records table: a command without `context` or `params` written back with
// `params` null and no `context`; extra members such as `kind` ignored.
TEST(NodeRecords, CommandsReadAndWriteBackInMemberOrder) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // No params, no context.
      {R"({"protocol_version":1,"request_id":"r1","domain":"d","op":"run"})",
       R"({"protocol_version":1,"request_id":"r1","domain":"d","op":"run","params":null})"},
      // A control message's own members are dropped; a null context is none.
      {R"({"kind":"invoke","op":"run","domain":"d","request_id":"r1","protocol_version":7,"context":null})",
       R"({"protocol_version":7,"request_id":"r1","domain":"d","op":"run","params":null})"},
      // Objects in params come back with their keys in byte order, at every depth.
      {R"({"protocol_version":1,"request_id":"r","domain":"d","op":"o","params":{"b":[{"z":1,"Z":2}],"a":0.5,"_":null}})",
       R"({"protocol_version":1,"request_id":"r","domain":"d","op":"o","params":{"_":null,"a":0.5,"b":[{"Z":2,"z":1}]}})"},
      // Params of another type pass as they are.
      {R"({"protocol_version":1,"request_id":"r","domain":"d","op":"o","params":[3,"x",true]})",
       R"({"protocol_version":1,"request_id":"r","domain":"d","op":"o","params":[3,"x",true]})"},
      // Context members in their own order, absent ones left out; an unknown source is kept.
      {R"({"protocol_version":1,"request_id":"r","domain":"d","op":"o","params":{},)"
       R"("context":{"attempt":-2,"step_id":"s","deployment_id":"dep","source":"ota"}})",
       R"({"protocol_version":1,"request_id":"r","domain":"d","op":"o","params":{},)"
       R"("context":{"source":"ota","deployment_id":"dep","step_id":"s","attempt":-2}})"},
      {R"({"protocol_version":1,"request_id":"r","domain":"d","op":"o","context":{"source":"cli","step_id":null}})",
       R"({"protocol_version":1,"request_id":"r","domain":"d","op":"o","params":null,"context":{"source":"cli"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten<InvokeCommand>(c.in), c.out) << c.in;

  auto cmd = *from_json_text<InvokeCommand>(R"({"protocol_version":1,"request_id":"r","domain":"d","op":"o"})");
  EXPECT_TRUE(cmd.params.is_null());
  EXPECT_FALSE(cmd.context.has_value());
}

// Records table: a missing `op`, a repeated `request_id`, `attempt`
// 2147483648, `cadence_secs` -1, "Healthy" refused with their texts.
TEST(NodeRecords, RefusalsNameTheFault) {
  EXPECT_THAT(refusal<InvokeCommand>(R"({"protocol_version":1,"request_id":"r","domain":"d"})"),
              StartsWith("missing field `op`"));
  EXPECT_THAT(
      refusal<InvokeCommand>(R"({"protocol_version":1,"request_id":"r","request_id":"s","domain":"d","op":"o"})"),
      StartsWith("duplicate field `request_id`"));
  // A repeat is refused even for a member the record ignores.
  EXPECT_THAT(
      refusal<InvokeCommand>(R"({"protocol_version":1,"request_id":"r","domain":"d","op":"o","kind":1,"kind":2})"),
      StartsWith("duplicate field `kind`"));
  EXPECT_THAT(refusal<InvokeCommand>(R"({"protocol_version":-1,"request_id":"r","domain":"d","op":"o"})"),
              StartsWith("invalid value: integer `-1`, expected an unsigned 32-bit integer"));
  EXPECT_THAT(refusal<InvokeCommand>(R"({"protocol_version":4294967296,"request_id":"r","domain":"d","op":"o"})"),
              StartsWith("invalid value: integer `4294967296`, expected an unsigned 32-bit integer"));
  EXPECT_THAT(refusal<InvokeCommand>(R"({"protocol_version":1,"request_id":5,"domain":"d","op":"o"})"),
              StartsWith("invalid type: integer `5`"));
  EXPECT_THAT(
      refusal<InvokeCommand>(R"({"protocol_version":1,"request_id":"r","domain":"d","op":"o","context":"ota"})"),
      StartsWith("invalid type"));
  EXPECT_THAT(refusal<InvokeContext>(R"({"source":"ota","attempt":2147483648})"),
              StartsWith("invalid value: integer `2147483648`, expected a 32-bit integer"));
  EXPECT_THAT(refusal<InvokeContext>(R"({"attempt":1})"), StartsWith("missing field `source`"));
  EXPECT_THAT(refusal<Op>(R"({"name":"n","idempotent":true,"cadence_secs":-1})"),
              StartsWith("invalid value: integer `-1`, expected an unsigned 64-bit integer"));
  EXPECT_THAT(refusal<Op>(R"({"name":"n","idempotent":"yes"})"), StartsWith("invalid type: a string"));
  EXPECT_THAT(refusal<Capabilities>(R"({"abi_version":1,"domain":"d"})"), StartsWith("missing field `ops`"));
  EXPECT_THAT(refusal<Capabilities>(R"({"abi_version":1,"domain":"d","ops":null})"), StartsWith("invalid type: null"));
  EXPECT_THAT(refusal<Capabilities>(R"({"abi_version":1,"domain":"d","ops":[{"name":"x"}]})"),
              StartsWith("missing field `idempotent`"));
  EXPECT_THAT(refusal<Health>(R"({"status":"Healthy","detail":""})"),
              StartsWith("unknown variant `Healthy`, expected one of `healthy`, `degraded`, `unavailable`"));
  EXPECT_THAT(refusal<Health>(R"({"status":"healthy"})"), StartsWith("missing field `detail`"));
  EXPECT_THAT(refusal<HealthStatus>(R"(0)"), StartsWith("invalid type"));
  // The position of the fault is named.
  EXPECT_THAT(refusal<InvokeCommand>("{\"protocol_version\":1,\n\"request_id\":\"r\",\"domain\":\"d\",\"op\":true}"),
              HasSubstr("at line 2"));
}

TEST(NodeRecords, ReadsFromAParsedValueByTheSameRules) {
  auto value =
      zorvik::Json::parse(R"({"op":"o","domain":"d","request_id":"r","protocol_version":1,"context":null,"x":1})");
  auto cmd = from_json_value<InvokeCommand>(value);
  ASSERT_TRUE(cmd) << cmd.error().render();
  EXPECT_EQ(cmd->op, "o");
  EXPECT_FALSE(cmd->context.has_value());

  auto no_op =
      from_json_value<InvokeCommand>(zorvik::Json::parse(R"({"protocol_version":1,"request_id":"r","domain":"d"})"));
  ASSERT_FALSE(no_op);
  EXPECT_THAT(no_op.error().render(), StartsWith("missing field `op`"));

  auto status = from_json_value<HealthStatus>(zorvik::Json("degraded"));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, HealthStatus::degraded);
  EXPECT_FALSE(from_json_value<Health>(zorvik::Json::parse(R"({"status":"HEALTHY","detail":""})")));
}

// Records table: an `Op` written with both nulls.
TEST(NodeRecords, CapabilitiesWriteOptionalOpMembersAsNull) {
  EXPECT_EQ(to_json(Op{"scan", true, std::nullopt, std::nullopt}),
            R"({"name":"scan","idempotent":true,"cadence_secs":null,"input_schema":null})");
  // A null schema reads as absent; a given one is written with sorted keys.
  EXPECT_EQ(
      rewritten<Capabilities>(R"({"ops":[{"input_schema":null,"idempotent":false,"name":"a"},)"
                              R"({"name":"b","idempotent":true,"cadence_secs":18446744073709551615,)"
                              R"("input_schema":{"type":"object","properties":{}}}],"domain":"inv","abi_version":1})"),
      R"({"abi_version":1,"domain":"inv","ops":[{"name":"a","idempotent":false,"cadence_secs":null,"input_schema":null},)"
      R"({"name":"b","idempotent":true,"cadence_secs":18446744073709551615,)"
      R"("input_schema":{"properties":{},"type":"object"}}]})");
  auto caps = *from_json_text<Capabilities>(
      R"({"abi_version":2,"domain":"d","ops":[{"name":"a","idempotent":true,"input_schema":null}]})");
  EXPECT_EQ(caps.abi_version, 2u);
  EXPECT_FALSE(caps.ops.at(0).input_schema.has_value());
}

TEST(NodeRecords, HealthWordsAreExact) {
  for (auto [word, status] :
       {std::pair{"healthy", HealthStatus::healthy}, std::pair{"degraded", HealthStatus::degraded},
        std::pair{"unavailable", HealthStatus::unavailable}}) {
    auto h = from_json_text<Health>(std::string(R"({"detail":"ok","status":")") + word + "\"}");
    ASSERT_TRUE(h) << word;
    EXPECT_EQ(h->status, status);
    EXPECT_EQ(to_json(*h), std::string(R"({"status":")") + word + R"(","detail":"ok"})");
  }
  EXPECT_EQ(static_cast<int>(HealthStatus::unavailable), 2);
}

TEST(NodeRecords, ContextConstructorsAndOtaRequestIds) {
  EXPECT_EQ(to_json(InvokeContext::control()), R"({"source":"control"})");
  EXPECT_EQ(to_json(InvokeContext::sched()), R"({"source":"sched"})");
  EXPECT_EQ(to_json(InvokeContext::ota("dep-1", "step-2", 3)),
            R"({"source":"ota","deployment_id":"dep-1","step_id":"step-2","attempt":3})");

  // Records table: `ota_request_id` with a negative attempt.
  EXPECT_EQ(ota_request_id("dep-1", "step-2", 3), "ota:dep-1:step-2:3");
  EXPECT_EQ(ota_request_id("dep-1", "step-2", -1), "ota:dep-1:step-2:-1");
  EXPECT_EQ(ota_request_id("a:b", "c", INT32_MIN), "ota:a:b:c:-2147483648");
}

TEST(NodeRecords, AnswersAndReportsWriteInMemberOrder) {
  InvokeCommand cmd{1, "req", "dom", "op", zorvik::Json::object(), InvokeContext::sched()};
  EXPECT_EQ(to_json(InvokeResult::answer(cmd, return_code::kIntegrityChanged, "INTEGRITY_CHANGED: x")),
            R"({"protocol_version":1,"request_id":"req","domain":"dom","op":"op","return_code":-105,)"
            R"("return_message":"INTEGRITY_CHANGED: x"})");

  EXPECT_EQ(to_json(HealthReport{1, "dom", HealthStatus::degraded, "slow", "2025-03-04T05:06:07Z"}),
            R"({"protocol_version":1,"domain":"dom","status":"degraded","detail":"slow","ts":"2025-03-04T05:06:07Z"})");

  NodeRegistryEntry entry{"dom",
                          "1.2.0",
                          1,
                          "unknown",
                          false,
                          "ota",
                          zorvik::Json::parse(R"({"ops":[],"abi_version":1})"),
                          {{"s1", "dom", "scan", 3600, 1700000000, true}}};
  EXPECT_EQ(
      to_json(NodeRegistryReport{1, "2025-03-04T05:06:07.25Z", {entry}}),
      R"({"protocol_version":1,"ts":"2025-03-04T05:06:07.25Z","nodes":[{"domain":"dom","version":"1.2.0",)"
      R"("abi_version":1,"health":"unknown","enabled":false,"source":"ota","capabilities":{"abi_version":1,"ops":[]},)"
      R"("schedule":[{"id":"s1","domain":"dom","op":"scan","interval_secs":3600,"next_run_at":1700000000,"enabled":true}]}]})");
  EXPECT_EQ(to_json(NodeRegistryReport{1, "t", {}}), R"({"protocol_version":1,"ts":"t","nodes":[]})");
}

// Records table: `now_rfc3339` with and without a fraction.
TEST(NodeRecords, ReportTimesCarryAFractionOnlyWhenNotWhole) {
  using namespace std::chrono;
  const zorvik::SystemTime whole{sys_days{year{2025} / 3 / 4}.time_since_epoch() + hours{5} + minutes{6} + seconds{7}};
  EXPECT_EQ(rfc3339_text(whole), "2025-03-04T05:06:07Z");
  EXPECT_EQ(rfc3339_text(whole + milliseconds{250}), "2025-03-04T05:06:07.25Z");
  EXPECT_EQ(rfc3339_text(whole + nanoseconds{1}), "2025-03-04T05:06:07.000000001Z");
  EXPECT_EQ(rfc3339_text(whole + nanoseconds{123456789}), "2025-03-04T05:06:07.123456789Z");
  EXPECT_TRUE(std::regex_match(now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
      << now_rfc3339();
}

TEST(NodeRecords, EachReadRecordRoundTripsAndRefusesRepeatsWrongNumbersAndMissingMembers) {
  using zorvik::testing::json_round_trip;
  auto record = []<class T>(std::string name, std::string text, zorvik::testing::JsonRefusals refusals) {
    return json_round_trip<T>(
        std::move(name), [](std::string_view t) { return from_json_text<T>(t); }, [](const T& v) { return to_json(v); },
        std::move(text), std::move(refusals));
  };
  zorvik::testing::check_json_records({
      record.operator()<InvokeContext>(
          "InvokeContext", R"({"source":"ota","deployment_id":"d","step_id":"s","attempt":2})",
          {{R"({"source":"ota","source":"sched"})", "duplicate field `source` at line 1 column 17"},
           {R"({"source":"ota","attempt":2.0})",
            "invalid type: floating point `2.0`, expected a 32-bit integer at line 1 column 27"},
           {R"({"step_id":"s"})", "missing field `source` at line 1 column 15"}}),
      record.operator()<InvokeCommand>(
          "InvokeCommand",
          R"({"protocol_version":1,"request_id":"r","domain":"d","op":"o","params":{"a":[1,2.5,null]},)"
          R"("context":{"source":"control"}})",
          {{R"({"protocol_version":1,"request_id":"r","domain":"d","domain":"e","op":"o"})",
            "duplicate field `domain` at line 1 column 53"},
           {R"({"protocol_version":1.0,"request_id":"r","domain":"d","op":"o"})",
            "invalid type: floating point `1.0`, expected an unsigned 32-bit integer at line 1 column 21"},
           {R"({"protocol_version":1,"request_id":"r","op":"o"})", "missing field `domain` at line 1 column 48"}}),
      record.operator()<Op>(
          "Op", R"({"name":"scan","idempotent":true,"cadence_secs":60,"input_schema":{"type":"object"}})",
          {{R"({"name":"a","idempotent":true,"idempotent":false})", "duplicate field `idempotent` at line 1 column 31"},
           {R"({"name":"a","idempotent":true,"cadence_secs":-60})",
            "invalid value: integer `-60`, expected an unsigned 64-bit integer at line 1 column 46"},
           {R"({"name":"a"})", "missing field `idempotent` at line 1 column 12"}}),
      record.operator()<Capabilities>(
          "Capabilities",
          R"({"abi_version":1,"domain":"inv","ops":[{"name":"a","idempotent":false,"cadence_secs":null,)"
          R"("input_schema":null}]})",
          {{R"({"abi_version":1,"abi_version":1,"domain":"d","ops":[]})",
            "duplicate field `abi_version` at line 1 column 18"},
           {R"({"abi_version":1e0,"domain":"d","ops":[]})",
            "invalid type: floating point `1.0`, expected an unsigned 32-bit integer at line 1 column 16"},
           {R"({"abi_version":1,"ops":[]})", "missing field `domain` at line 1 column 26"}}),
      record.operator()<Health>(
          "Health", R"({"status":"degraded","detail":"slow"})",
          {{R"({"status":"healthy","status":"degraded","detail":""})", "duplicate field `status` at line 1 column 21"},
           {R"({"status":1,"detail":""})", "invalid type: integer `1`, expected a health status at line 1 column 11"},
           {R"({"status":"healthy"})", "missing field `detail` at line 1 column 20"}}),
  });
}
