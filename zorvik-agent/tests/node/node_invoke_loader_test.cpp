// Plug-in loading against real shared objects built by the test suite: the
// one node_invoke call, the string exports' two-call protocol, introspection.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "node/plugin_loader.hpp"
#include "testing/env.hpp"
#include "testing/results.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvik_agent::node;
using zorvik::testing::must;
using zorvik::testing::outcome;

fs::path plugin_path(const std::string& name) {
  return fs::path(ZORVIK_TEST_NODE_DIR) / ("test_node_" + name + ".so");
}
PluginImage plugin(const std::string& name) {
  return must(PluginImage::read(plugin_path(name)));
}

TEST(DlopenInvoke, AnswersAndRefusals) {
  struct Case {
    std::string variant, op, request;
    int code;
    std::string message;  // the answer's message, or the error when `error`
    bool error = false;
  };
  const std::vector<Case> cases = {
      {"echo", "echo", R"({"a":[1,2]})", 0, R"({"a":[1,2]})"},
      {"echo", "code7", "null", 7, "x"},
      {"echo", "bad_utf8", "null", 0,
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"echo", "nope", "null", -2, "unknown op nope"},
      {"echo", "oversized", "null", 0, "node return_message (2000000 bytes) exceeds 1048576 cap", true},
      {"abi2", "echo", "null", 0, "node ABI 2 unsupported (zorvik loads 1..=1)", true},
      {"no_invoke", "echo", "null", 0, "node_invoke symbol", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant + " " + c.op);
    auto answer = dlopen_invoke(plugin(c.variant), c.op, c.request);
    if (c.error) {
      EXPECT_EQ(outcome(answer), c.message);
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().render();
    EXPECT_EQ(answer->code, c.code);
    EXPECT_EQ(answer->message, c.message);
  }
}

TEST(DlopenInvoke, InteriorNulRefusedBeforeLoading) {
  zorvik::testing::TempDir markers;
  zorvik::testing::ScopedEnv env;
  env.set("TEST_NODE_MARKERS", markers.path().string());
  EXPECT_EQ(outcome(dlopen_invoke(plugin("echo"), std::string("ec\0ho", 5), "{}")), "op contains interior NUL");
  EXPECT_EQ(outcome(dlopen_invoke(plugin("echo"), "echo", std::string("{\0}", 3))),
            "request_json contains interior NUL");
  EXPECT_FALSE(fs::exists(markers / "echo.loaded"));
  // The same call without the NUL does load it: the marker works.
  ASSERT_TRUE(dlopen_invoke(plugin("echo"), "echo", "{}"));
  EXPECT_TRUE(fs::exists(markers / "echo.loaded"));
}

TEST(DlopenInvoke, LoaderFailureNamesTheFileAndCarriesTheLoadersText) {
  zorvik::testing::TempDir dir;
  const fs::path not_elf = dir.write("node.so", "not a library");
  auto answer = dlopen_invoke(must(PluginImage::read(not_elf)), "echo", "{}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "dlopen " + not_elf.string());
  ASSERT_EQ(answer.error().causes().size(), 1u);
  EXPECT_FALSE(answer.error().causes()[0].empty());
}

TEST(DlopenInvoke, LibraryIsClosedOnEveryPath) {
  for (const char* op : {"echo", "oversized"}) {
    const auto image = plugin("echo");
    (void)dlopen_invoke(image, op, "{}");
    EXPECT_EQ(::dlopen(image.load_path().c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr) << op;
  }
  const auto image = plugin("abi2");
  (void)dlopen_invoke(image, "echo", "{}");
  EXPECT_EQ(::dlopen(image.load_path().c_str(), RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

// The copy is read once from a regular file reached without a link; it is
// sealed, so nothing can change it, and it hashes as the file did.
TEST(PluginImageRead, CopiesARegularFileOnceAndSealsTheCopy) {
  zorvik::testing::TempDir dir;
  const fs::path file = dir.write("node.so", "library bytes");
  auto image = must(PluginImage::read(file));
  EXPECT_EQ(image.sha256_hex(), zorvik::sha256_hex("library bytes"));
  EXPECT_EQ(image.source(), file);
  dir.write("node.so", "other bytes");
  EXPECT_EQ(must(zorvik::read_file(image.load_path())), "library bytes");
  const int copy = std::stoi(image.load_path().filename().string());
  EXPECT_EQ(::fcntl(copy, F_GET_SEALS) & (F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL),
            F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  EXPECT_EQ(::write(copy, "x", 1), -1);

  fs::create_symlink(file, dir / "link.so");
  fs::create_directories(dir / "folder.so");
  ASSERT_EQ(::mkfifo((dir / "fifo.so").c_str(), 0600), 0);
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {dir / "absent.so", "open " + (dir / "absent.so").string() + ": No such file or directory"},
      {dir / "link.so", "open " + (dir / "link.so").string() + ": Too many levels of symbolic links"},
      {dir / "folder.so", (dir / "folder.so").string() + " is not a regular file"},
      {dir / "fifo.so", (dir / "fifo.so").string() + " is not a regular file"},
  };
  for (const auto& [path, error] : refused) {
    auto read = PluginImage::read(path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().render(), error);
  }
}

// String exports written in the test, recording the capacities they were given.
std::vector<std::uint64_t> g_capacities;
std::uint64_t g_wants = 0;
std::int32_t g_result = 0;

std::int32_t wants_bytes(std::uint8_t* out, std::uint64_t capacity, std::uint64_t* len) {
  g_capacities.push_back(capacity);
  *len = g_wants;
  if (capacity < g_wants) return -1;
  for (std::uint64_t i = 0; i < g_wants; ++i) out[i] = static_cast<std::uint8_t>('a' + i % 26);
  return g_result;
}

std::int32_t always_too_small(std::uint8_t*, std::uint64_t capacity, std::uint64_t* len) {
  g_capacities.push_back(capacity);
  *len = capacity + 1;
  return -1;
}

TEST(ReadStringFn, TwoCallProtocol) {
  struct Case {
    const char* name;
    StringFn fn;
    std::uint64_t wants;
    std::int32_t result;
    std::vector<std::uint64_t> capacities;
    std::string error;  // empty: success with `wants` bytes
  };
  const std::vector<Case> cases = {
      {"fits", wants_bytes, 4096, 0, {4096}, ""},
      {"needs 10,000", wants_bytes, 10000, 0, {4096, 10000}, ""},
      {"failure code", wants_bytes, 10, -2, {4096}, "node string fn returned -2"},
      {"-1 twice", always_too_small, 0, 0, {4096, 4097}, "node string fn returned -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_capacities.clear();
    g_wants = c.wants;
    g_result = c.result;
    auto text = read_string_fn(c.fn);
    EXPECT_EQ(g_capacities, c.capacities);
    EXPECT_EQ(outcome(text), c.error);
    if (text) {
      ASSERT_EQ(text->size(), c.wants);
      EXPECT_EQ(text->substr(0, 3), "abc");
    }
  }
}

TEST(DlopenIntrospect, ReadsTheThreeExports) {
  auto echo = must(dlopen_introspect(plugin("echo")));
  EXPECT_EQ(echo.abi_version, 1u);
  EXPECT_EQ(echo.domain, "test.echo");
  EXPECT_EQ(echo.capabilities["ops"][0]["name"], "echo");
  EXPECT_EQ(echo.health, zorvik::Json::parse(R"({"status":"healthy","detail":"ok"})"));

  // Both JSON exports need more than the first 4,096 bytes.
  auto big = must(dlopen_introspect(plugin("big")));
  EXPECT_EQ(big.domain, "test.big");
  EXPECT_EQ(big.capabilities["ops"].size(), 150u);
  EXPECT_EQ(big.health["detail"].get<std::string>().size(), 6000u);

  // Introspection needs no node_invoke.
  EXPECT_EQ(must(dlopen_introspect(plugin("no_invoke"))).domain, "test.no_invoke");
  EXPECT_EQ(outcome(dlopen_introspect(plugin("abi2"))), "node ABI 2 unsupported (zorvik loads 1..=1)");
}

}  // namespace
