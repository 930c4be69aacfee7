#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/topic.hpp"

using namespace zorvik_core::topic;

namespace {

const std::string kWildcardTail =
    ": MQTT wildcards (+, #) are legal in a subscribe filter but never in a publish topic, and there is no way to "
    "tell which topic was meant";

TEST(Topic, Collapse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" a//b///c/ ", "a/b/c"},
      {"/a/", "/a"},
      {"//x//", "/x"},
      {"/", ""},
      {"//", ""},
      {"   ", ""},
      {"a/ /", "a/ "},
      {"", ""},
      {"a/", "a"},
      {"/a//", "/a"},
      {"\u00a0a/b\u3000", "a/b"},  // Unicode white space is trimmed too
  };
  for (const auto& c : cases) EXPECT_EQ(collapse(c.in), c.out) << c.in;
}

TEST(Topic, NormalizeRoot) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"zorvik/dev1", "/zorvik/dev1"},
      {" /zorvik//dev1/ ", "/zorvik/dev1"},
      {"///", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"x", "/x"},
      {"//x//y//", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_root(c.in), c.out) << c.in;
}

TEST(Topic, NormalizePublishTopic) {
  struct Case {
    std::string root, in, out;
    bool copy;
  } cases[] = {
      {"zorvik/dev1", "ota/report/success", "/zorvik/dev1/ota/report/success", true},
      {"zorvik/dev1", "/ota//report/", "/zorvik/dev1/ota/report", true},
      {"zorvik/dev1", "/zorvik/dev1/node/report/result", "/zorvik/dev1/node/report/result", false},
      {"zorvik/dev1", "/zorvik/dev1", "/zorvik/dev1", false},
      {"zorvik/dev1", "/zorvik/dev1/", "/zorvik/dev1", true},
      // A level boundary: dev10 is not under dev1.
      {"zorvik/dev1", "/zorvik/dev10/x", "/zorvik/dev1/zorvik/dev10/x", true},
      // The root written without its leading slash is still the root: not repeated.
      {"zorvik/dev1", "zorvik/dev1/config/reported", "/zorvik/dev1/config/reported", true},
      {"zorvik/dev1", "zorvik/dev1", "/zorvik/dev1", true},
      {"zorvik/dev1", "zorvik/dev10/x", "/zorvik/dev1/zorvik/dev10/x", true},
      {"zorvik/dev1", "$vantrel/devices/dev1/trust", "$vantrel/devices/dev1/trust", false},
      {"zorvik/dev1", " $vantrel//devices/dev1/cert/renew/", "$vantrel/devices/dev1/cert/renew", true},
      {"", "a//b/", "a/b", true},
      {"", "  a  ", "a", true},
      {"   ", "x/y", "x/y", false},
  };
  for (const auto& c : cases) {
    auto r = normalize_publish_topic(c.root, c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().render();
    EXPECT_EQ(r->topic, c.out) << c.in;
    EXPECT_EQ(r->original, c.copy ? std::optional<std::string>(c.in) : std::nullopt) << c.in;
  }
}

TEST(Topic, NormalizePublishTopicRefusals) {
  struct Case {
    std::string in, message;
  } cases[] = {
      {"ota/+/x", "refusing to publish to \"ota/+/x\"" + kWildcardTail},
      {"ota/#", "refusing to publish to \"ota/#\"" + kWildcardTail},
      // The wildcard check runs on the raw input, before tidying could empty it.
      {" # ", "refusing to publish to \" # \"" + kWildcardTail},
      {"   ", "refusing to publish to \"   \": the topic is empty"},
      {"///", "refusing to publish to \"///\": the topic is empty"},
      {"a\"b+", "refusing to publish to \"a\\\"b+\"" + kWildcardTail},
  };
  for (const auto& c : cases) {
    auto r = normalize_publish_topic("zorvik/dev1", c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().render(), c.message);
  }
}

TEST(Topic, FilterMatches) {
  struct Case {
    std::string filter, topic;
    bool match;
  } cases[] = {
      {"a/b", "a/b", true},     {"a/+/c", "a/x/c", true},  {"a/+/c", "a//c", true}, {"a/+", "a", false},
      {"a/#", "a", true},       {"a/#", "a/b/c", true},    {"#", "", true},         {"#", "$sys/x", true},
      {"+/x", "$sys/x", true},  {"a/#/b", "a/x/b", false}, {"a/b", "a/b/", false},  {"a/b/", "a/b", false},
      {"a+b/c", "a+b/c", true}, {"a+b/c", "axb/c", false}, {"A/b", "a/b", false},   {"+", "", true},
      {"+/+", "/", true},       {"/+", "/x", true},        {"a/#/", "a/#/", true},  {"a/b/c", "a/b", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mqtt_filter_matches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
}

TEST(Topic, RtcControlFilterAndSubscribeOrder) {
  struct Case {
    std::string filter;
    bool rtc;
  } cases[] = {
      {"rtc", false},         {"x/rtc/controls", false}, {"rtc/control", true}, {"/zorvik/dev1/rtc/control/#", true},
      {"control/rtc", false}, {"rtc/x/control", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rtc_control_filter(c.filter), c.rtc) << c.filter;

  std::map<std::string, int> registry{{"a/x", 0}, {"b/rtc/control/#", 0}, {"z", 0}, {"a/rtc/control", 0}};
  EXPECT_EQ(ordered_subscribe_topics(registry),
            (std::vector<std::string>{"a/rtc/control", "b/rtc/control/#", "a/x", "z"}));
  EXPECT_EQ(registry.size(), 4u);
}

TEST(Topic, ReentrantAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto r = normalize_publish_topic("zorvik/dev1", "ota//x/");
        if (!r || r->topic != "/zorvik/dev1/ota/x") ++wrong;
        if (!mqtt_filter_matches("/zorvik/+/ota/#", "/zorvik/dev1/ota/x")) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
