// The YAML profile: loading, sections, managed JSON profiles.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/profile.hpp"
#include "config/profile_sections.hpp"
#include "testing/env.hpp"

using namespace zorvik_core;
using zorvik::testing::ScopedEnv;
using zorvik::testing::TempDir;

namespace {

struct Inner {
  int64_t port = 0;
  std::vector<std::string> hosts;
};
void decode_yaml(const YAML::Node& n, Inner& out, yaml::Ctx& c) {
  yaml::MapReader m(n, c, "struct Inner");
  m.field("port", out.port).field("hosts", out.hosts).finish();
}
struct Settings {
  std::string label;
  Inner inner;
  std::vector<Inner> list;
};
void decode_yaml(const YAML::Node& n, Settings& out, yaml::Ctx& c) {
  yaml::MapReader m(n, c, "struct Settings");
  m.field("label", out.label).field("inner", out.inner).field("list", out.list).finish();
}

std::string load_error(const TempDir& d, const std::string& body) {
  auto p = d.write("p.yaml", body);
  auto r = Profile::load(p);
  return r ? std::string("<ok>") : r.error().render();
}

}  // namespace

TEST(Profile, MinimalAndSections) {
  TempDir d;
  auto p = Profile::load(d.write("p.yaml", "connection:\n  transport: mqtt\n"));
  ASSERT_TRUE(p) << p.error().render();
  EXPECT_EQ(p->name, "");
  EXPECT_EQ(p->platform, "");
  EXPECT_TRUE(p->sections.empty());
  EXPECT_EQ(p->connection.transport, "mqtt");

  auto q = Profile::load(d.write("q.yaml",
                                 "name: 42\ndescription: true\nconnection:\n  mqtt:\n    keep_alive: 1m 30s\n"
                                 "  cert_renewal: {renew_window_days: 7}\nzeta: 1\nsecurity: {signed_control: false}\n"));
  ASSERT_TRUE(q) << q.error().render();
  EXPECT_EQ(q->name, "42");
  EXPECT_EQ(q->description, "true");
  EXPECT_EQ(*q->connection.mqtt.keep_alive, std::chrono::seconds(90));
  EXPECT_EQ(q->connection.cert_renewal.renew_window_days, 7);
  ASSERT_EQ(q->sections.size(), 2u);
  EXPECT_EQ(q->sections.begin()->first, "security");  // byte order
  EXPECT_FALSE(q->is_managed());
}

TEST(Profile, LoadErrors) {
  TempDir d;
  ScopedEnv e;
  e.unset("ZT_PROFILE_UNSET");
  std::string p = (d / "p.yaml").string();
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"name: x\n", "decode profile " + p + ": missing field `connection`"},
      {"name: a\nname: b\nconnection: {}\n", "decode profile " + p + ": duplicate field `name`"},
      {"name: [1]\nconnection: {}\n", "decode profile " + p + ": field name: invalid type: sequence, expected a string"},
      {"connection: []\n", "decode profile " + p + ": field connection: invalid type: sequence, expected struct ConnectionConfig"},
      {"connection:\n  mqtt:\n    prefer_quic: \"yes\"\n",
       "decode profile " + p + ": field connection.mqtt.prefer_quic: invalid type: string \"yes\", expected a boolean"},
      {"connection:\n  mqtt:\n    keep_alive: 30 parsecs\n",
       "decode profile " + p + ": field connection.mqtt.keep_alive: unknown time unit \"parsecs\""},
      {"name: {{ ZT_PROFILE_UNSET }}\nconnection: {}\n",
       "substitute env vars in profile " + p + ": missing environment variable(s) with no default: ZT_PROFILE_UNSET"},
      {"name: \xff\nconnection: {}\n", "read profile " + p + ": stream did not contain valid UTF-8"},
      {std::string("name: a\0b\nconnection: {}\n", 24), "decode profile " + p + ": the profile contains a NUL character"},
  };
  for (const auto& c : cases) {
    std::string got = load_error(d, c.body);
    // Positions are appended where the reader knows them.
    EXPECT_TRUE(got.starts_with(c.error)) << got << "\nexpected prefix: " << c.error;
  }
  auto missing = Profile::load(d / "absent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().render(), "read profile " + (d / "absent.yaml").string() + ": No such file or directory");
  // An unterminated template is left alone and the YAML reader reports it.
  EXPECT_TRUE(load_error(d, "name: {{ X\nconnection: {}\n").starts_with("decode profile " + p + ": ")) ;
  // A byte-order mark is part of YAML and accepted.
  EXPECT_EQ(load_error(d, "\xEF\xBB\xBFname: x\nconnection: {}\n"), "<ok>");
}

// The profile is read from a regular file of at most 1 MiB; anything else is
// refused from the opened file, without waiting on it.
TEST(Profile, ReadOnlyFromARegularFileOfBoundedSize) {
  TempDir d;
  const std::string head = "connection: {}\n#";
  auto sized = [&](const std::string& name, std::size_t size) {
    return d.write(name, head + std::string(size - head.size() - 1, 'x') + "\n");
  };
  const auto fifo = d / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(sized("linked.yaml", 100), d / "link.yaml");
  std::filesystem::create_directory(d / "folder");
  struct Case {
    std::filesystem::path path;
    std::string error;  // empty: loads
  } cases[] = {
      {sized("max.yaml", kMaxProfileBytes), ""},
      {d / "link.yaml", ""},
      {sized("over.yaml", kMaxProfileBytes + 1), "profile is larger than 1048576 bytes"},
      {fifo, "profile is not a regular file"},
      {d / "folder", "profile is not a regular file"},
      {"/dev/null", "profile is not a regular file"},
      {"/dev/zero", "profile is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto p = Profile::load(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << p.error().render();
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().render(), "read profile " + c.path.string() + ": " + c.error);
  }
}

TEST(Profile, DecodeSectionPaths) {
  TempDir d;
  auto p = Profile::load(d.write("p.yaml",
                                 "connection: {}\n"
                                 "good: {label: x, inner: {port: 5, hosts: [a, b]}}\n"
                                 "deep: {inner: {port: notanumber}}\n"
                                 "listed: {list: [{port: 1}, {port: [1]}]}\n"
                                 "plain: just a string\n"));
  ASSERT_TRUE(p) << p.error().render();
  auto good = p->decode_section<Settings>("good");
  ASSERT_TRUE(good && *good);
  EXPECT_EQ((*good)->inner.hosts.size(), 2u);
  auto absent = p->decode_section<Settings>("absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  auto deep = p->decode_section<Settings>("deep");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "decode profile section deep");
  EXPECT_TRUE(deep.error().causes().at(0).starts_with("field inner.port: invalid type: string \"notanumber\", expected i64"))
      << deep.error().render();
  auto listed = p->decode_section<Settings>("listed");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().causes().at(0).starts_with("field list[1].port: ")) << listed.error().render();
  auto plain = p->decode_section<Settings>("plain");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().causes().at(0).starts_with("invalid type: string \"just a string\", expected struct Settings"))
      << plain.error().render();
}

TEST(Profile, ManagedJson) {
  ConnectionConfig local;
  local.device_id = "dev-1";
  auto empty = Profile::from_managed_json("{}", local);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  EXPECT_EQ(empty->connection.device_id, "dev-1");
  ASSERT_EQ(empty->sections.size(), 1u);
  EXPECT_TRUE(empty->is_managed());

  auto full = Profile::from_managed_json(
      R"({"name":"n","__zorvik_managed":false,"connection":{"device_id":"other"},"security":{"max_age":"30s","n":1}})", local);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->is_managed());
  EXPECT_EQ(full->connection.device_id, "dev-1");
  EXPECT_TRUE(full->sections.count("connection"));
  EXPECT_TRUE(full->sections.count("security"));

  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"[]", "managed profile must be an object"},
      {std::string("{}\0{\"no-such-module\":1}", 23), "managed profile is not valid JSON: trailing data at line 1 column 3"},
      {R"({"name":null})", "managed profile field \"name\" must be a string"},
      {R"({"description":1,"name":2})", "managed profile field \"name\" must be a string"},
      {R"({"platform":{}})", "managed profile field \"platform\" must be a string"},
  };
  for (const auto& c : cases) {
    auto r = Profile::from_managed_json(c.json, local);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().render(), c.error);
  }
}

TEST(Profile, ManagedMarkerAndPlatform) {
  auto str = Profile::from_yaml_text("connection: {}\n__zorvik_managed: \"true\"\n");
  ASSERT_TRUE(str);
  EXPECT_FALSE(str->is_managed());
  auto boolean = Profile::from_yaml_text("connection: {}\n__zorvik_managed: true\n");
  ASSERT_TRUE(boolean);
  EXPECT_TRUE(boolean->is_managed());

  Profile p;
  EXPECT_TRUE(p.validate_platform());
  p.platform = "darwin";
  EXPECT_TRUE(p.validate_platform());
  p.platform = "Darwin";
  auto r = p.validate_platform();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "profile platform \"Darwin\" does not match host platform \"darwin\"");
}

TEST(Profile, CopiesAreDeep) {
  auto p = Profile::from_yaml_text("connection: {}\nextra: {a: 1}\n");
  ASSERT_TRUE(p);
  Profile copy = *p;
  const_cast<YAML::Node&>(copy.sections.at("extra").node())["a"] = 2;
  EXPECT_EQ(p->sections.at("extra").node()["a"].as<int>(), 1);
}

// On a "," where a document should start the YAML parser never runs out of
// (empty) documents; such text is refused as more than one document, promptly.
TEST(Profile, TextTheYamlParserReadsAsEndlessDocuments) {
  for (std::string text : {",", ",nuplatforminux\n", "connection: {}\n---\nname: x\n"}) {
    auto p = Profile::from_yaml_text(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().message(), "deserializing from YAML containing more than one document is not supported")
        << text;
  }
  auto empty = Profile::from_yaml_text("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid type: unit value, expected struct Profile");
}
