// The write and download policies and the app-inventory consent written into
// a real install root as the test user and read back: the exact bytes, the
// refusals that leave the earlier file byte for byte, the origin and folder
// rules, and every malformed or foreign file reading as off.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include "install/write_download_policies.hpp"
#include "root_builder.hpp"

namespace zorvik::lumbra::testing {
namespace {

using Roots = std::vector<std::string>;
using Scope = std::optional<std::string>;

constexpr const char* kChooseFolders =
    "CONSENT_REJECTED|Choose write folders before enabling structured writes.|final|known";
constexpr const char* kChooseOrigins =
    "CONSENT_REJECTED|Choose up to eight distinct HTTPS origins without paths or credentials.|final|known";

class ConsentFiles : public LumbraRoot {
 protected:
  fs::path config(const std::string& name) const { return root_ / "config" / name; }
  std::string writes(const std::string& binding, bool enabled, const Roots& roots, const Scope& choice) const {
    return withLayout([&](InstallLayout& l) {
      l.writeStructuredPolicy(binding, enabled, roots, home_, choice);
      return std::string("ok");
    });
  }
  std::string downloads(const std::string& binding, bool enabled, const Roots& origins) const {
    return withLayout([&](InstallLayout& l) {
      l.writeDownloadPolicy(binding, enabled, origins);
      return std::string("ok");
    });
  }
  // "on a,b" / "off a" / "off" as the helper's readers see the files.
  std::string readBack(const std::string& which, const std::string& binding = "bind-1") const {
    return withLayout([&](InstallLayout& l) {
      if (which == "inventory") return std::string(l.appInventoryEnabled(binding) ? "on" : "off");
      const auto [on, list] = which == "writes" ? l.structuredPolicy(binding) : l.downloadPolicy(binding);
      std::string out = on ? "on" : "off";
      for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : " ") + list[i];
      return out;
    });
  }
};

TEST_F(ConsentFiles, WritersStoreCanonicalBytesAndRefuseWithoutTouchingTheFile) {
  install();
  folder(home_ / "p");
  folder(home_ / "q");
  const std::string h = home_.string();
  auto escaped = [](std::string s) {
    std::string out;
    for (char c : s) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
  };
  ASSERT_EQ(writes("bind-1", true, {h + "/./p/", h + "/q"}, "folders"), "ok");
  const std::string stored = zorvik::testing::read_all(config("lumbra-write-policy.json"));
  EXPECT_EQ(stored, R"({"approved_roots":[")" + escaped(h + "/p") + R"(",")" + escaped(h + "/q") +
                        R"("],"binding_id":"bind-1","enabled":true,"schema":1})");
  EXPECT_EQ(readBack("writes"), "on " + h + "/p," + h + "/q");
  struct stat st {};
  ASSERT_EQ(::stat(config("lumbra-write-policy.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  struct Refusal {
    const char* name;
    bool enabled;
    Roots roots;
    Scope choice;
    std::string expected;
  };
  const std::vector<Refusal> refusals = {
      {"enabled with none", true, {}, "disk", kChooseFolders},
      {"nine folders", true, Roots(9, h + "/p"), "disk", kChooseFolders},
      {"the whole disk twice", true, {"/", "/"}, "disk", "CONSENT_REJECTED|Choose distinct write folders.|final|known"},
      {"the disk without the disk choice",
       true,
       {"/"},
       "folders",
       "FOLDER_NEEDS_DISK|Choose Entire disk to include that folder. Nothing was changed.|final|known"},
      {"a relative folder",
       true,
       {"p"},
       "folders",
       "UNSAFE_ROOT|Approved folders must be absolute. Nothing was changed.|final|known"},
      {"a folder that does not exist", true, {h + "/missing"}, "folders", ""},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto result = writes("bind-1", r.enabled, r.roots, r.choice);
    if (r.expected.empty())
      EXPECT_NE(result, "ok");
    else
      EXPECT_EQ(result, r.expected);
    EXPECT_EQ(zorvik::testing::read_all(config("lumbra-write-policy.json")), stored);
  }
  // The home folder and the disk are granted whole by the broad choices.
  EXPECT_EQ(writes("bind-1", true, {h}, "home"), "ok");
  EXPECT_EQ(writes("bind-1", true, {"/", h}, "disk"), "ok");
  EXPECT_EQ(readBack("writes"), "on /," + h);

  ASSERT_EQ(downloads("bind-1", true, {"https://example.org", "https://10.0.0.1"}), "ok");
  EXPECT_EQ(
      zorvik::testing::read_all(config("lumbra-download-policy.json")),
      R"({"allowed_origins":["https:\/\/example.org","https:\/\/10.0.0.1"],"binding_id":"bind-1","enabled":true,"schema":1})");
  const std::string origins = zorvik::testing::read_all(config("lumbra-download-policy.json"));
  for (const Roots& bad : {Roots{}, Roots{"https://a.org", "https://a.org"}, Roots(9, "https://a.org"),
                           Roots{"https://a.org", "http://b.org"}}) {
    EXPECT_EQ(downloads("bind-1", true, bad), kChooseOrigins);
    EXPECT_EQ(zorvik::testing::read_all(config("lumbra-download-policy.json")), origins);
  }
  EXPECT_EQ(downloads("bind/1", false, {}), kChooseOrigins);
  ASSERT_EQ(downloads("bind-1", false, {"https://example.org"}), "ok");
  EXPECT_EQ(readBack("downloads"), "off https://example.org");

  EXPECT_EQ(withLayout([](InstallLayout& l) {
              l.writeAppInventoryConsent("bind 1", true);
              return std::string("ok");
            }),
            "CONSENT_REJECTED|Confirm this Mac's enrollment before changing inventory.|final|known");
  EXPECT_FALSE(fs::exists(config("lumbra-app-inventory-consent.json")));
  ASSERT_EQ(withLayout([](InstallLayout& l) {
              l.writeAppInventoryConsent("bind-1", true);
              return std::string("ok");
            }),
            "ok");
  EXPECT_EQ(zorvik::testing::read_all(config("lumbra-app-inventory-consent.json")),
            R"({"binding_id":"bind-1","enabled":true,"schema":1})");
  EXPECT_EQ(readBack("inventory"), "on");
  EXPECT_EQ(readBack("inventory", "bind-2"), "off");
}

TEST_F(ConsentFiles, AnyDefectInAPolicyOrConsentFileReadsAsOff) {
  install();
  struct Kind {
    const char* which;
    const char* file;
    std::size_t limit;
    std::string valid;  // a file that reads as on
    std::string listKey;
  };
  const std::vector<Kind> kinds = {
      {"writes", "lumbra-write-policy.json", 65536,
       R"({"approved_roots":["\/Users\/a"],"binding_id":"bind-1","enabled":true,"schema":1})", "approved_roots"},
      {"downloads", "lumbra-download-policy.json", 4096,
       R"({"allowed_origins":["https:\/\/a.org"],"binding_id":"bind-1","enabled":true,"schema":1})", "allowed_origins"},
      {"inventory", "lumbra-app-inventory-consent.json", 4096, R"({"binding_id":"bind-1","enabled":true,"schema":1})",
       ""},
  };
  enum class Place { Plain, Mode0644, SecondLink, Symlink, RootOwned };
  const fs::path elsewhere = root_ / "data" / "elsewhere.json";
  for (const auto& k : kinds) {
    const fs::path file = config(k.file);
    auto swap = [&](const std::string& from, const std::string& to) {
      std::string text = k.valid;
      text.replace(text.find(from), from.size(), to);
      return text;
    };
    auto padded = [&](std::size_t size) { return k.valid + std::string(size - k.valid.size(), ' '); };
    std::vector<std::tuple<std::string, std::string, Place, bool>> cases = {
        {"valid", k.valid, Place::Plain, true},
        {"at the limit", padded(k.limit), Place::Plain, true},
        {"limit + 1", padded(k.limit + 1), Place::Plain, false},
        {"0 bytes", "", Place::Plain, false},
        {"mode 0644", k.valid, Place::Mode0644, false},
        {"a second link", k.valid, Place::SecondLink, false},
        {"a final symbolic link", k.valid, Place::Symlink, false},
        {"another owner", k.valid, Place::RootOwned, false},
        {"an extra key", swap("\"schema\":1", "\"schema\":1,\"x\":1"), Place::Plain, false},
        {"schema 2", swap("\"schema\":1", "\"schema\":2"), Place::Plain, false},
        {"schema 1.0", swap("\"schema\":1", "\"schema\":1.0"), Place::Plain, false},
        {"another binding", swap("bind-1", "bind-2"), Place::Plain, false},
    };
    if (!k.listKey.empty()) {
      std::string nine = "[";
      for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + "\"https:\\/\\/a" + std::to_string(i) + ".org\"";
      if (k.listKey == "approved_roots") {
        nine = R"(["\/a","\/b","\/c","\/d","\/e","\/f","\/g","\/h","\/i"])";
        cases.emplace_back("a folder not in normal form", swap(R"(\/Users\/a)", R"(\/Users\/a\/)"), Place::Plain,
                           false);
        cases.emplace_back("a dot folder", swap(R"(\/Users\/a)", R"(\/Users\/.\/a)"), Place::Plain, false);
      } else {
        nine += "]";
        cases.emplace_back("an origin with a path", swap(R"(a.org")", R"(a.org\/")"), Place::Plain, false);
      }
      const std::string list = k.listKey == "approved_roots" ? R"(["\/Users\/a"])" : R"(["https:\/\/a.org"])";
      cases.emplace_back("nine entries", swap(list, nine), Place::Plain, false);
      cases.emplace_back("enabled with an empty list", swap(list, "[]"), Place::Plain, false);
    }
    for (const auto& [name, text, place, on] : cases) {
      SCOPED_TRACE(std::string(k.which) + ": " + name);
      for (const auto& p : {file, elsewhere}) fs::remove(p);
      switch (place) {
        case Place::Plain:
          put(file, text);
          break;
        case Place::Mode0644:
          put(file, text, fs::perms(0644));
          break;
        case Place::SecondLink:
          put(file, text);
          fs::create_hard_link(file, elsewhere);
          break;
        case Place::Symlink:
          put(elsewhere, text);
          fs::create_symlink(elsewhere, file);
          chownTo(file, "zorvik-test");
          break;
        case Place::RootOwned:
          std::ofstream(file) << text;
          fs::permissions(file, fs::perms(0600));
          break;
      }
      const auto seen = readBack(k.which);
      if (on)
        EXPECT_THAT(seen, ::testing::StartsWith("on"));
      else
        EXPECT_EQ(seen, "off");
    }
    fs::remove(file);
  }
}

TEST(DownloadOrigin, AcceptsOnlyAnHttpsSchemeAndALowerCaseHost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.org", true},
      {"https://10.0.0.1", true},
      {"https://a-b.example", true},
      {"https://example.org/", false},
      {"https://example.org:443", false},
      {"https://Example.org", false},
      {"https://a_b.org", false},
      {"https://a", false},
      {"https://user@example.org", false},
      {"https://example.org?", false},
      {"https://example.org#", false},
      {"http://example.org", false},
      {"HTTPS://example.org", false},
      {"https://-a.org", false},
      {"https://" + std::string(292, 'a') + ".org", false},  // 301 characters
      {"https://" + std::string(63, 'a') + ".org", true},
      {"https://" + std::string(64, 'a') + ".org", false},
      {"https://" + std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
           std::string(62, 'd') + ".ab",
       false},  // 254 octets of host
  };
  for (const auto& [origin, valid] : cases) EXPECT_EQ(validDownloadOrigin(origin), valid) << origin;
}

TEST(WriteFolders, NarrowedToTheReadFoldersAndGrantedWholeByTheReadChoice) {
  using L = InstallLayout;
  EXPECT_EQ(L::within({"/"}, {"/a", "/b"}), (Roots{"/a", "/b"}));
  EXPECT_EQ(L::within({"/x"}, {"/"}), (Roots{"/x"}));
  EXPECT_EQ(L::within({"/x/y"}, {"/x"}), (Roots{"/x/y"}));
  EXPECT_EQ(L::within({"/x"}, {"/x/y"}), (Roots{"/x/y"}));
  EXPECT_EQ(L::within({"/x"}, {"/xy"}), Roots{});
  EXPECT_EQ(L::within({"/x", "/x"}, {"/x"}), (Roots{"/x"}));
  EXPECT_EQ(L::within({"/a"}, {}), Roots{});
  Roots nine;
  for (char c = 'a'; c < 'a' + 9; ++c) nine.push_back(std::string("/") + c);
  EXPECT_EQ(L::within(nine, {"/"}).size(), 8u);

  EXPECT_EQ(L::wholeRoots("disk", "/Users/u/"), (std::set<std::string>{"/", "/Users/u"}));
  EXPECT_EQ(L::wholeRoots("home", "/Users/u"), (std::set<std::string>{"/Users/u"}));
  EXPECT_EQ(L::wholeRoots("folders", "/Users/u"), std::set<std::string>{});
  EXPECT_EQ(L::wholeRoots(std::nullopt, "/Users/u"), std::set<std::string>{});
}

}  // namespace
}  // namespace zorvik::lumbra::testing
