// Package URLs and CPE names of software rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "inventory/reports/purl.hpp"
#include "testing/env.hpp"

namespace zorvik_agent::inventory {
namespace {

using inventory::store::InventoryRow;

constexpr const char* kWild = ":*:*:*:*:*:*:*";

InventoryRow row(std::string source, std::string name, std::string version, std::string arch = "",
                 std::string kind = "application", std::optional<std::string> vendor = std::nullopt) {
  InventoryRow r;
  r.kind = std::move(kind);
  r.source = std::move(source);
  r.name = std::move(name);
  r.version = std::move(version);
  r.arch = std::move(arch);
  r.vendor = std::move(vendor);
  return r;
}

struct Case {
  const char* what;
  InventoryRow row;
  std::optional<std::string> distribution_id;
  std::optional<std::string> purl;
  std::optional<std::string> cpe;
};

TEST(InventoryPurl, RowsGetThePurlAndCpeOfTheirSource) {
  const std::optional<std::string> none;
  const std::optional<std::string> debian = "debian";
  const Case cases[] = {
      {"pypi name trimmed, inner space escaped, case kept", row("pip", " Foo Bar ", "1.0"), none,
       "pkg:pypi/Foo%20Bar@1.0", none},
      {"npm scope kept", row("npm", "@scope/pkg", "2.0.0"), none, "pkg:npm/@scope/pkg@2.0.0", none},
      {"maven group and artifact", row("maven", "org.example:lib", "3.1"), none, "pkg:maven/org.example/lib@3.1", none},
      {"maven without a colon", row("maven", "lib", "3.1"), none, "pkg:maven//lib@3.1", none},
      {"deb with distribution id and arch", row("dpkg", "curl", "7.88.1-10", "arm64"), debian,
       "pkg:deb/debian/curl@7.88.1-10?arch=arm64", none},
      {"deb without distribution id", row("dpkg", "curl", "7.88.1-10", "arm64"), none,
       "pkg:deb/curl@7.88.1-10?arch=arm64", none},
      {"deb without arch", row("dpkg", "curl", "7.88.1-10"), debian, "pkg:deb/debian/curl@7.88.1-10", none},
      {"deb with a blank distribution id", row("dpkg", "curl", "1"), std::optional<std::string>(" "), "pkg:deb/curl@1",
       none},
      {"rpm vendor and product", row("rpm", "bash", "5.1.8", "x86_64", "package", "  Red Hat "), "rhel",
       "pkg:rpm/rhel/bash@5.1.8?arch=x86_64", std::string("cpe:2.3:a:red_hat:bash:5.1.8") + kWild},
      {"rpm without vendor", row("rpm", "bash", "5.1.8"), none, "pkg:rpm/bash@5.1.8", none},
      {"apk", row("apk", "musl", "1.2"), "alpine", "pkg:apk/alpine/musl@1.2", none},
      {"julia never", row("julia", "Example", "1.0"), none, none, none},
      {"blank name never", row("pip", " \t", "1.0"), none, none, none},
      {"empty version has no @", row("gem", "rails", "  "), none, "pkg:gem/rails", none},
      {"go", row("go", "golang.org/x/net", "v0.1.0"), none, "pkg:golang/golang.org/x/net@v0.1.0", none},
      {"docker is oci", row("docker", "nginx", "1.25"), none, "pkg:oci/nginx@1.25", none},
      {"hash and question mark escaped", row("cargo", "a#b?c", "1 2"), none, "pkg:cargo/a%23b%3Fc@1%202", none},
      {"shell plugin with a slash", row("shell_plugin", "zsh-users/zsh-autosuggestions", "0.7.0"), none,
       "pkg:github/zsh-users/zsh-autosuggestions@0.7.0",
       std::string("cpe:2.3:a:zsh-users:zsh-autosuggestions:0.7.0") + kWild},
      {"shell plugin without a slash", row("shell_plugin", "ohmyzsh", "1"), none, "pkg:generic/ohmyzsh@1", none},
      {"mcp server", row("mcp_server", "files", "1"), none, "pkg:generic/mcp/files@1", none},
      {"claude plugin", row("claude_plugin", "review", ""), none, "pkg:generic/claude-plugin/review", none},
      {"kernel module", row("kmod", "ext4", "6.1"), none, "pkg:generic/driver/ext4@6.1", none},
      {"other source", row("something", "x", "1"), none, "pkg:generic/x@1", none},
      {"vscode extension", row("vscode_extension", "acme-tools.widget", "2024.2.0"), none,
       "pkg:vscode-extension/acme-tools.widget@2024.2.0", std::string("cpe:2.3:a:acme-tools:widget:2024.2.0") + kWild},
      {"app bundle reverse-DNS", row("app_bundle", "com.example.Tool", "2.3"), none, "pkg:generic/com.example.Tool@2.3",
       std::string("cpe:2.3:a:example:tool:2.3") + kWild},
      {"pkgutil suffix skipped", row("pkgutil", "com.example.tool.pkg", "1.0"), none,
       "pkg:generic/com.example.tool.pkg@1.0", std::string("cpe:2.3:a:example:tool:1.0") + kWild},
      {"pkgutil with only a suffix after the vendor", row("pkgutil", "com.example.pkg", "1.0"), none,
       "pkg:generic/com.example.pkg@1.0", none},
      {"macOS operating system", row("os", "macOS", "14.5", "", "os"), none, "pkg:generic/macOS@14.5",
       std::string("cpe:2.3:o:apple:macos:14.5") + kWild},
      {"linux kernel", row("os", "Linux", "6.1.0-18-amd64", "", "kernel"), none, "pkg:generic/Linux@6.1.0-18-amd64",
       std::string("cpe:2.3:o:linux:linux_kernel:6.1.0-18-amd64") + kWild},
      {"version escaped in the CPE", row("app_bundle", "com.Example.Tool", "1:2.3+dfsg"), none,
       "pkg:generic/com.Example.Tool@1:2.3+dfsg", std::string("cpe:2.3:a:example:tool:1\\:2.3\\+dfsg") + kWild},
      {"no version, no CPE", row("app_bundle", "com.example.Tool", ""), none, "pkg:generic/com.example.Tool", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(purl_for_row(c.row, c.distribution_id), c.purl);
    EXPECT_EQ(cpe_for_row(c.row), c.cpe);
  }
}

TEST(InventoryPurl, ReverseDnsAndOperatingSystemNames) {
  using VP = std::optional<VendorProduct>;
  EXPECT_EQ(reverse_dns_vendor_product("com.example.Tool"), VP({"example", "Tool"}));
  EXPECT_EQ(reverse_dns_vendor_product("com..example..widget.APP.Pkg"), VP({"example", "widget"}));
  EXPECT_EQ(reverse_dns_vendor_product("com.example.app.pkg"), std::nullopt);
  EXPECT_EQ(reverse_dns_vendor_product("example.pkg"), std::nullopt);
  EXPECT_EQ(reverse_dns_vendor_product("com.example"), std::nullopt);

  EXPECT_EQ(os_vendor_product("os", "Ubuntu"), VP({"canonical", "ubuntu_linux"}));
  EXPECT_EQ(os_vendor_product("os", "opensuse-leap"), VP({"opensuse", "leap"}));
  EXPECT_EQ(os_vendor_product("kernel", "LINUX"), VP({"linux", "linux_kernel"}));
  EXPECT_EQ(os_vendor_product("kernel", "ubuntu"), std::nullopt);
  EXPECT_EQ(os_vendor_product("OS", "ubuntu"), std::nullopt);
  EXPECT_EQ(os_vendor_product("os", "gentoo"), std::nullopt);
}

TEST(InventoryPurl, CpeEscapeLowersEveryScriptAndEscapesTheRest) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Foo Bar-1.2_x ", "foo_bar-1.2_x"},
      {"a:b+c/d*e", "a\\:b\\+c\\/d\\*e"},
      {"\xE3\x80\x80\xC3\x9C"
       "ber\xC2\xA0",
       "\xC3\xBC"
       "ber"},                                           // ideographic and no-break spaces trimmed; Ü lowered
      {"\xC7\x84", "\xC7\x86"},                          // Ǆ -> ǆ
      {"\xC4\xB0", "i\xCC\x87"},                         // İ -> i + combining dot (full mapping)
      {"\xD9\xA3\xE2\x85\xA0", "\xD9\xA3\xE2\x85\xB0"},  // Arabic-Indic three kept; Roman numeral one lowered
      {"\xC2\xA9", "\\\xC2\xA9"},                        // © is neither letter nor digit
      {"a\xFF"
       "b",
       "a\\\xEF\xBF\xBD"
       "b"},  // a malformed byte stands for U+FFFD
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cpe_component_escape(c.in), c.out) << c.in;
}

TEST(InventoryPurl, OsReleaseTakesTheLastIdLine) {
  zorvik::testing::TempDir dir;
  auto p = dir.write("os-release", "NAME=\"Debian GNU/Linux\"\nID=old\nVERSION_ID=\"12\"\r\nID=\"debian\"\r\n");
  auto r = read_os_release(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "debian");
  EXPECT_EQ(r->version_id, "12");
  EXPECT_FALSE(read_os_release(dir.write("no-id", "NAME=x\nVERSION_ID=1\n")));
  EXPECT_FALSE(read_os_release(dir / "missing"));
}

}  // namespace
}  // namespace zorvik_agent::inventory
