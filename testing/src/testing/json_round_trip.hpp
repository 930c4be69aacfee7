#pragma once
// Tables of JSON record cases: a record's text with every member given reads,
// writes back byte for byte and reads back equal; each refusal gives its
// exact message (with the line and column).

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json_record.hpp"

namespace zorvik::testing {

// A text and the message reading it gives.
using JsonRefusals = std::vector<std::pair<std::string, std::string>>;

struct JsonRecordCase {
  std::string record;
  std::function<void()> check;
};

template <class T>
using JsonReadText = std::function<zorvik::Result<T>(std::string_view)>;
template <class T>
using JsonWriteText = std::function<std::string(const T&)>;

namespace detail {

template <class T>
void expect_refusals(const JsonReadText<T>& read, const JsonRefusals& refusals) {
  for (const auto& [text, message] : refusals) {
    auto v = read(text);
    EXPECT_EQ(v ? std::string("(read)") : v.error().message(), message) << text;
  }
}

}  // namespace detail

// A record read and written: `text` is what the writer gives for it.
template <class T>
JsonRecordCase json_round_trip(std::string record, JsonReadText<T> read, JsonWriteText<T> write, std::string text,
                               JsonRefusals refusals) {
  return {std::move(record), [read, write, text, refusals] {
            auto v = read(text);
            ASSERT_TRUE(v) << text << ": " << v.error().message();
            const std::string written = write(*v);
            EXPECT_EQ(written, text);
            auto again = read(written);
            ASSERT_TRUE(again) << written << ": " << again.error().message();
            EXPECT_TRUE(*again == *v) << written;
            detail::expect_refusals(read, refusals);
          }};
}

// A record that is only read: `text` reads as `expected`.
template <class T>
JsonRecordCase json_read_only(std::string record, JsonReadText<T> read, std::string text, T expected,
                              JsonRefusals refusals) {
  return {std::move(record), [read, text, expected, refusals] {
            auto v = read(text);
            ASSERT_TRUE(v) << text << ": " << v.error().message();
            EXPECT_TRUE(*v == expected) << text;
            detail::expect_refusals(read, refusals);
          }};
}

// A record with its own static read and, unless only read, its write.
template <class T>
JsonReadText<T> json_member_reader() {
  return [](std::string_view text) -> zorvik::Result<T> {
    auto node = ZV_TRY(zorvik::parse_json_node(text));
    return T::read(node);
  };
}
template <class T>
JsonRecordCase json_member_round_trip(std::string record, std::string text, JsonRefusals refusals) {
  return json_round_trip<T>(
      std::move(record), json_member_reader<T>(),
      [](const T& v) {
        zorvik::JsonWriter w;
        v.write(w);
        return w.take();
      },
      std::move(text), std::move(refusals));
}

template <class T>
JsonRecordCase json_member_read_only(std::string record, std::string text, T expected, JsonRefusals refusals) {
  return json_read_only<T>(std::move(record), json_member_reader<T>(), std::move(text), std::move(expected),
                           std::move(refusals));
}

inline void check_json_records(const std::vector<JsonRecordCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    c.check();
  }
}

}  // namespace zorvik::testing
