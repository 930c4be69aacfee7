// The stand-ins for the macOS inspection tools, run as programs: each answers
// in its tool's output form from the Linux fact behind the question (read
// from a fixture tree through ZORVIK_STANDIN_HOST_ROOT), and fails with a
// message on standard error when the fact is missing.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/env.hpp"

namespace {

using zorvik::testing::ProcessResult;
using zorvik::testing::RunOptions;
using zorvik::testing::TempDir;

using Files = std::map<std::string, std::string>;
using Env = std::map<std::string, std::optional<std::string>>;

ProcessResult run(const std::string& tool, std::vector<std::string> args, Env env = {}) {
  RunOptions opts;
  opts.args = {tool.starts_with("/") ? tool : zorvik::testing::bin_path(tool).string()};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
                           "ZORVIK_STANDIN_HOST_ROOT", "APT_CONFIG"})
    opts.env[name] = std::nullopt;
  for (auto& [k, v] : env) opts.env[k] = v;
  return zorvik::testing::run_process(opts);
}

// The mount table line of a root file system on the block device `dev`.
std::string root_on(const std::string& dev) {
  return "22 28 0:21 / /proc rw - proc proc rw\n28 1 " + dev + " / / rw,relatime - ext4 /dev/x rw\n";
}

const Files kLuksUnderLvm = {
    {"proc/self/mountinfo", root_on("253:2")},          {"sys/dev/block/253:2/dm/uuid", "LVM-abc\n"},
    {"sys/dev/block/253:2/slaves/dm-0/dev", "253:0\n"}, {"sys/dev/block/253:0/dm/uuid", "CRYPT-LUKS2-0123-root\n"},
    {"sys/dev/block/253:0/slaves/sda3/dev", "8:3\n"},   {"sys/dev/block/8:3/partition", "3\n"},
};

const Files kPlainPartition = {
    {"proc/self/mountinfo", root_on("8:3")},
    {"sys/dev/block/8:3/partition", "3\n"},
};

// Two adapters, one down; the loopback and a kernel software link (no device)
// are no network services.
const Files kNetwork = {
    {"sys/class/net/lo/type", "772\n"},         {"sys/class/net/lo/flags", "0x9\n"},
    {"sys/class/net/wlan0/type", "1\n"},        {"sys/class/net/wlan0/flags", "0x1002\n"},
    {"sys/class/net/wlan0/wireless/.keep", ""}, {"sys/class/net/eth0/type", "1\n"},
    {"sys/class/net/eth0/flags", "0x1003\n"},   {"sys/class/net/eth0/device/vendor", "0x8086\n"},
    {"sys/class/net/ifb0/type", "1\n"},         {"sys/class/net/ifb0/flags", "0x82\n"},
};

const Files kModules = {
    {"proc/modules",
     "vboxdrv 696320 2 vboxnetadp,vboxnetflt, Live 0xffffffffc0a00000 (OE)\n"
     "nf_tables 319488 0 - Live 0x0000000000000000\n"},
    {"sys/module/vboxdrv/version", "7.0.14 r161095\n"},
    {"sys/module/vboxdrv/srcversion", "ABCDEF0123456789ABCDEF0\n"},
    {"proc/sys/kernel/osrelease", "6.1.0-18-amd64\n"},
};

struct FactCase {
  const char* what;
  Files facts;
  const char* tool;
  std::vector<std::string> args;
  int status;
  const char* out;  // the whole standard output
};

TEST(StandinsSw, AnswersFromTheLinuxFact) {
  const std::vector<FactCase> cases = {
      {"root on LUKS under LVM", kLuksUnderLvm, "fdesetup", {"status"}, 0, "FileVault is On.\n"},
      {"root on a plain partition", kPlainPartition, "fdesetup", {"status"}, 0, "FileVault is Off.\n"},
      {"root without a block device", {{"proc/self/mountinfo", root_on("0:35")}}, "fdesetup", {"status"}, 1, ""},
      {"root device unknown to sysfs", {{"proc/self/mountinfo", root_on("8:3")}}, "fdesetup", {"status"}, 1, ""},
      {"lockdown integrity",
       {{"sys/kernel/security/lockdown", "none [integrity] confidentiality\n"}},
       "csrutil",
       {"status"},
       0,
       "System Integrity Protection status: enabled.\n"},
      {"lockdown none",
       {{"sys/kernel/security/lockdown", "[none] integrity confidentiality\n"}},
       "csrutil",
       {"status"},
       0,
       "System Integrity Protection status: disabled.\n"},
      {"no lockdown support", {}, "csrutil", {"status"}, 1, ""},
      {"interfaces, one down",
       kNetwork,
       "networksetup",
       {"-listallnetworkservices"},
       0,
       "An asterisk (*) marks a network service that is disabled.\neth0\n*wlan0\n"},
      {"no /sys/class/net", {}, "networksetup", {"-listallnetworkservices"}, 1, ""},
      {"loaded modules",
       kModules,
       "kmutil",
       {"showloaded", "--list-only"},
       0,
       "Index Refs Address            Size       Wired      Name (Version) UUID\n"
       "    1    2 0xffffffffc0a00000 0xaa000    0xaa000    vboxdrv (7.0.14) ABCDEF0123456789ABCDEF0\n"
       "    2    0 0x0000000000000000 0x4e000    0x4e000    nf_tables (6.1.0-18-amd64) -\n"},
      {"no /proc/modules", {}, "kmutil", {"showloaded", "--list-only"}, 1, ""},
      {"unknown question", kLuksUnderLvm, "fdesetup", {"list"}, 64, ""},
      {"unknown question", kModules, "kmutil", {"showloaded"}, 64, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + ": " + c.what);
    TempDir root;
    for (const auto& [rel, content] : c.facts) root.write(rel, content);
    auto r = run(c.tool, c.args, {{"ZORVIK_STANDIN_HOST_ROOT", root.path().string()}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.status != 0) {
      EXPECT_FALSE(r.err.empty());
    }
  }
}

TEST(StandinsSw, ToolsWithoutALinuxFactFail) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"profiles", {"status", "-type", "enrollment"}},
      {"spctl", {"--status"}},
      {"dsconfigad", {"-show"}},
      {"socketfilterfw", {"--getglobalstate"}},
      {"sysadminctl", {"-screenLock", "status"}},
      {"pwpolicy", {"-getaccountpolicies"}},
      {"systemextensionsctl", {"list"}},
  };
  for (const auto& [tool, args] : cases) {
    SCOPED_TRACE(tool);
    auto r = run(tool, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(std::string(tool) + ": ")) << r.err;
  }
}

TEST(StandinsSw, ScutilPrintsTheProxyVariablesWithoutCredentials) {
  struct Case {
    const char* what;
    Env env;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"no proxy variables", {}, "<dictionary> {\n  HTTPEnable : 0\n  HTTPSEnable : 0\n}\n"},
      {"both proxies with exceptions",
       {{"http_proxy", "http://user:s3cret@proxy.corp:3128/"},
        {"HTTPS_PROXY", "[fd00::1]:8443"},
        {"no_proxy", "localhost, .corp,,"}},
       "<dictionary> {\n  ExceptionsList : <array> {\n    0 : localhost\n    1 : .corp\n  }\n"
       "  HTTPEnable : 1\n  HTTPPort : 3128\n  HTTPProxy : proxy.corp\n"
       "  HTTPSEnable : 1\n  HTTPSPort : 8443\n  HTTPSProxy : [fd00::1]\n}\n"},
      {"no port, lower case wins",
       {{"https_proxy", "proxy.a"}, {"HTTPS_PROXY", "proxy.b:1"}},
       "<dictionary> {\n  HTTPEnable : 0\n  HTTPSEnable : 1\n  HTTPSProxy : proxy.a\n}\n"},
      {"unusable values count as unset",
       {{"http_proxy", "http://bad host:80"}, {"https_proxy", "proxy:80x"}, {"no_proxy", "a\nHTTPEnable : 1"}},
       "<dictionary> {\n  HTTPEnable : 0\n  HTTPSEnable : 0\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run("scutil", {"--proxy"}, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(run("scutil", {"--dns"}).status, 64);
}

TEST(StandinsSw, ScutilComputerNameIsThePrettyHostName) {
  const std::string host = "proc/sys/kernel/hostname";
  struct Case {
    const char* what;
    Files facts;
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"quoted, with spaces",
       {{"etc/machine-info", "# set by hostnamectl\nCHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's MacBook  Pro\"\n"},
        {host, "ada-mbp\n"}},
       {"--get", "ComputerName"},
       0,
       "Ada's MacBook  Pro\n",
       ""},
      {"escapes inside quotes",
       {{"etc/machine-info", "PRETTY_HOSTNAME=\"Say \\\"hi\\\" \\$5 \\\\ \\n\"\n"}},
       {"--get", "ComputerName"},
       0,
       "Say \"hi\" $5 \\ \\n\n",
       ""},
      {"bare and single-quoted; the last one counts",
       {{"etc/machine-info", "PRETTY_HOSTNAME=Studio\nPRETTY_HOSTNAME='Lab  \"Mac\"'\n"}},
       {"--get", "ComputerName"},
       0,
       "Lab  \"Mac\"\n",
       ""},
      {"empty: the host name",
       {{"etc/machine-info", "PRETTY_HOSTNAME=\n"}, {host, "build-host\n"}},
       {"--get", "ComputerName"},
       0,
       "build-host\n",
       ""},
      {"empty quotes: the host name",
       {{"etc/machine-info", "PRETTY_HOSTNAME=\"\"\n"}, {host, "build-host\n"}},
       {"--get", "ComputerName"},
       0,
       "build-host\n",
       ""},
      {"no machine-info: the host name", {{host, "build-host\n"}}, {"--get", "ComputerName"}, 0, "build-host\n", ""},
      {"neither", {}, {"--get", "ComputerName"}, 1, "", "ComputerName: not set\n"},
      {"another key", {{host, "build-host\n"}}, {"--get", "HostName"}, 1, "", "HostName: not set\n"},
      {"extra arguments",
       {{host, "build-host\n"}},
       {"--get", "ComputerName", "extra"},
       64,
       "",
       "usage: scutil --proxy | --get <key>\n"},
      {"no key", {{host, "build-host\n"}}, {"--get"}, 64, "", "usage: scutil --proxy | --get <key>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    for (const auto& [rel, content] : c.facts) root.write(rel, content);
    auto r = run("scutil", c.args, {{"ZORVIK_STANDIN_HOST_ROOT", root.path().string()}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(StandinsSw, SoftwareUpdateSettingsComeFromApt) {
  TempDir dir;
  std::filesystem::create_directories(dir / "parts");
  auto empty = dir.write("empty.conf", "");
  auto conf = dir.write("apt.conf", "Dir::Etc::parts \"" + (dir / "parts").string() + "\";\nDir::Etc::main \"" +
                                        empty.string() +
                                        "\";\nAPT::Periodic::Update-Package-Lists \"1\";\n"
                                        "APT::Periodic::Download-Upgradeable-Packages \"0\";\n"
                                        "APT::Periodic::Unattended-Upgrade \"1\";\n");
  auto broken = dir.write("broken.conf", "APT::Periodic { Update-Package-Lists \"1\"\n");
  auto off = dir.write("off.conf", "Dir::Etc::parts \"" + (dir / "parts").string() + "\";\nDir::Etc::main \"" +
                                       empty.string() + "\";\n");
  TempDir with_uu, without_uu;
  with_uu.write("usr/bin/unattended-upgrade", "");
  const std::string domain = "/Library/Preferences/com.apple.SoftwareUpdate";
  struct Case {
    const char* what;
    std::string apt_config;
    const TempDir* root;
    const char* tool;
    std::vector<std::string> args;
    int status;
    const char* out;
  };
  const std::vector<Case> cases = {
      {"lists refreshed daily",
       conf.string(),
       &with_uu,
       "softwareupdate",
       {"--schedule"},
       0,
       "Automatic checking for updates is turned on.\n"},
      {"nothing periodic",
       off.string(),
       &with_uu,
       "softwareupdate",
       {"--schedule"},
       0,
       "Automatic checking for updates is turned off.\n"},
      {"download off", conf.string(), &with_uu, "defaults", {"read", domain, "AutomaticDownload"}, 0, "0\n"},
      {"security updates installed",
       conf.string(),
       &with_uu,
       "defaults",
       {"read", domain, "CriticalUpdateInstall"},
       0,
       "1\n"},
      {"unattended-upgrades missing",
       conf.string(),
       &without_uu,
       "defaults",
       {"read", domain, "CriticalUpdateInstall"},
       0,
       "0\n"},
      {"no such fact", conf.string(), &with_uu, "defaults", {"read", domain, "ConfigDataInstall"}, 1, ""},
      {"broken apt configuration", broken.string(), &with_uu, "softwareupdate", {"--schedule"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + ": " + c.what);
    auto r = run(c.tool, c.args, {{"APT_CONFIG", c.apt_config}, {"ZORVIK_STANDIN_HOST_ROOT", c.root->path().string()}});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(StandinsSw, DefaultsReadsPreferenceFiles) {
  TempDir dir;
  dir.write("prefs.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>Name</key><string>kiosk mode</string><key>On</key><true/><key>Off</key><false/>"
            "<key>Count</key><integer>2</integer><key>Below</key><integer>-3</integer>"
            "<key>List</key><array/></dict></plist>\n");
  const std::string domain = (dir / "prefs").string();
  struct Case {
    std::string domain;
    const char* key;
    int status;
    const char* out;
  };
  const std::vector<Case> cases = {
      {domain, "Name", 0, "kiosk mode\n"},
      {domain, "On", 0, "1\n"},
      {domain, "Off", 0, "0\n"},
      {domain, "Count", 0, "2\n"},
      {domain, "Below", 0, "-3\n"},
      {domain + ".plist", "Count", 0, "2\n"},
      {domain, "List", 1, ""},
      {domain, "Missing", 1, ""},
      {(dir / "none").string(), "Count", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + c.key);
    auto r = run("defaults", {"read", c.domain, c.key});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

struct Plist {
  plist_t node = nullptr;
  ~Plist() { plist_free(node); }
};

std::string plist_text(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "<missing>";
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string out = text ? text : "";
  free(text);
  return out;
}

TEST(StandinsSw, PkgutilAnswersFromDpkg) {
  // The machine's own database: dpkg knows itself.
  auto list = run("pkgutil", {"--pkgs"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(("\n" + list.out).find("\ndpkg\n"), std::string::npos);
  auto info = run("pkgutil", {"--pkg-info-plist", "dpkg"});
  ASSERT_EQ(info.status, 0) << info.err;
  Plist plist;
  plist_from_memory(info.out.data(), static_cast<uint32_t>(info.out.size()), &plist.node);
  ASSERT_TRUE(plist.node && plist_get_node_type(plist.node) == PLIST_DICT) << info.out;
  EXPECT_EQ(plist_text(plist.node, "pkgid"), "dpkg");
  auto version = run("/usr/bin/dpkg-query", {"-W", "-f=${Version}", "dpkg"});
  EXPECT_EQ(plist_text(plist.node, "pkg-version"), version.out);

  // A fixture database: only installed packages are receipts.
  TempDir root;
  root.write("var/lib/dpkg/status",
             "Package: alpha-tool\nStatus: install ok installed\nMaintainer: m <m@x>\nArchitecture: amd64\n"
             "Version: 1.2-3\nDescription: a\n\n"
             "Package: gone-tool\nStatus: deinstall ok config-files\nMaintainer: m <m@x>\nArchitecture: amd64\n"
             "Version: 0.9\nDescription: b\n\n"
             "Package: libmulti\nStatus: install ok installed\nMaintainer: m <m@x>\nArchitecture: amd64\n"
             "Multi-Arch: same\nVersion: 2.0\nDescription: c\n\n");
  Env env = {{"ZORVIK_STANDIN_HOST_ROOT", root.path().string()}};
  list = run("pkgutil", {"--pkgs"}, env);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "alpha-tool\nlibmulti:amd64\n");
  struct Case {
    const char* id;
    int status;
    const char* version;
  };
  for (const Case& c : std::vector<Case>{{"alpha-tool", 0, "1.2-3"},
                                         {"libmulti:amd64", 0, "2.0"},
                                         {"gone-tool", 1, nullptr},
                                         {"no-such-tool", 1, nullptr},
                                         {"alpha*", 1, nullptr},
                                         {"-Wdpkg", 1, nullptr}}) {
    SCOPED_TRACE(c.id);
    auto r = run("pkgutil", {"--pkg-info-plist", c.id}, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(r.err.empty());
      continue;
    }
    Plist p;
    plist_from_memory(r.out.data(), static_cast<uint32_t>(r.out.size()), &p.node);
    ASSERT_TRUE(p.node && plist_get_node_type(p.node) == PLIST_DICT) << r.out;
    EXPECT_EQ(plist_text(p.node, "pkgid"), c.id);
    EXPECT_EQ(plist_text(p.node, "pkg-version"), c.version);
  }
  EXPECT_EQ(run("pkgutil", {"--pkg-info", "alpha-tool"}, env).status, 64);

  // Entries of dpkg's journal not yet folded into the status file count, in
  // order: alpha-tool upgraded twice, gone-tool installed again.
  root.write("var/lib/dpkg/updates/0001",
             "Package: alpha-tool\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1.3-1\n");
  root.write("var/lib/dpkg/updates/0002",
             "Package: alpha-tool\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1.4-1\n\n"
             "Package: gone-tool\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1.0\n");
  root.write("var/lib/dpkg/updates/tmp.i", "Package: half-written\nStatus: install ok installed\n");
  list = run("pkgutil", {"--pkgs"}, env);
  EXPECT_EQ(list.out, "alpha-tool\ngone-tool\nlibmulti:amd64\n");
  auto upgraded = run("pkgutil", {"--pkg-info-plist", "alpha-tool"}, env);
  Plist p;
  plist_from_memory(upgraded.out.data(), static_cast<uint32_t>(upgraded.out.size()), &p.node);
  ASSERT_TRUE(p.node && plist_get_node_type(p.node) == PLIST_DICT) << upgraded.out;
  EXPECT_EQ(plist_text(p.node, "pkg-version"), "1.4-1");

  // Without a readable database nothing is listed and the run fails.
  TempDir none;
  list = run("pkgutil", {"--pkgs"}, {{"ZORVIK_STANDIN_HOST_ROOT", none.path().string()}});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out, "");
}

}  // namespace
