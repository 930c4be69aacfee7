// Stand-in for macOS scutil: "--proxy" prints the proxy settings this process
// inherited in the proxy variables (http_proxy, https_proxy, no_proxy, or their
// upper-case forms) as scutil's dictionary. Credentials in a proxy address are
// never printed; a variable whose value is not a usable proxy address counts
// as unset. "--get ComputerName" prints the machine's pretty host name
// (PRETTY_HOSTNAME of /etc/machine-info), else the kernel's host name.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/inspection_facts.hpp"
#include "common/text.hpp"

namespace {

struct Proxy {
  std::string host;
  std::string port;
};

std::optional<std::string> variable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

bool printable(std::string_view text) {
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7f) return false;
  return !text.empty();
}

// "[scheme://][user[:password]@]host[:port][/...]".
std::optional<Proxy> parse_proxy(std::string_view url) {
  url = zorvik::trim(url);
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  Proxy proxy;
  std::string_view host = url, port;
  if (url.starts_with('[')) {
    auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = url.substr(0, close + 1);
    std::string_view after = url.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = url.rfind(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
    port = url.substr(colon + 1);
  }
  if (!printable(host)) return std::nullopt;
  if (port.size() > 5) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  proxy.host = std::string(host);
  proxy.port = std::string(port);
  return proxy;
}

// A value of an environment-style file as systemd writes it: in double
// quotes with \\, \", \` and \$ escaped, in single quotes as it is, or bare
// with backslashes escaping the next character.
std::string unquoted(std::string_view value) {
  value = zorvik::trim(value);
  std::string out;
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
    return std::string(value.substr(1, value.size() - 2));
  const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
  if (quoted) value = value.substr(1, value.size() - 2);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' && i + 1 < value.size() &&
        (!quoted || std::string_view("\"\\`$").find(value[i + 1]) != std::string_view::npos)) {
      out.push_back(value[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> computer_name() {
  // The last assignment counts, and an empty name is none, as for systemd.
  std::string pretty;
  if (auto info = zorvik_standin::read_fact("/etc/machine-info")) {
    for (std::string_view line : zorvik_standin::lines(*info)) {
      line = zorvik::trim(line);
      if (line.starts_with("PRETTY_HOSTNAME=")) pretty = unquoted(line.substr(16));
    }
  }
  if (!pretty.empty()) return pretty;
  return zorvik_standin::first_line(zorvik_standin::host_file("/proc/sys/kernel/hostname"));
}

int get(const std::string& key) {
  std::optional<std::string> value;
  if (key == "ComputerName") value = computer_name();
  if (!value) {
    std::fprintf(stderr, "%s: not set\n", key.c_str());
    return 1;
  }
  std::printf("%s\n", value->c_str());
  return 0;
}

void print_proxy(const char* label, const std::optional<Proxy>& proxy) {
  if (!proxy) {
    std::printf("  %sEnable : 0\n", label);
    return;
  }
  std::printf("  %sEnable : 1\n", label);
  if (!proxy->port.empty()) std::printf("  %sPort : %s\n", label, proxy->port.c_str());
  std::printf("  %sProxy : %s\n", label, proxy->host.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--get") return get(argv[2]);
  if (argc != 2 || std::string(argv[1]) != "--proxy") return zorvik_standin::usage("scutil --proxy | --get <key>");
  std::optional<Proxy> http, https;
  if (auto v = variable("http_proxy", "HTTP_PROXY")) http = parse_proxy(*v);
  if (auto v = variable("https_proxy", "HTTPS_PROXY")) https = parse_proxy(*v);
  std::vector<std::string> exceptions;
  if (auto v = variable("no_proxy", "NO_PROXY")) {
    std::string_view rest = *v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = zorvik::trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (printable(item)) exceptions.emplace_back(item);
    }
  }
  std::printf("<dictionary> {\n");
  if (!exceptions.empty()) {
    std::printf("  ExceptionsList : <array> {\n");
    for (std::size_t i = 0; i < exceptions.size(); ++i) std::printf("    %zu : %s\n", i, exceptions[i].c_str());
    std::printf("  }\n");
  }
  print_proxy("HTTP", http);
  print_proxy("HTTPS", https);
  std::printf("}\n");
  return 0;
}
