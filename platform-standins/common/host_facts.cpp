#include "common/host_facts.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace zorvik_standin {

fs::path host_file(std::string_view absolute) {
  auto root = zorvik::env_nonempty("ZORVIK_STANDIN_HOST_ROOT");
  if (!root) return fs::path(absolute);
  while (absolute.starts_with('/')) absolute.remove_prefix(1);
  return fs::path(*root) / absolute;
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  std::string t(zorvik::trim(line));
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<std::string> proc_fields(const fs::path& path, std::string_view key) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (zorvik::trim(std::string_view(line).substr(0, colon)) == key)
      out.emplace_back(zorvik::trim(std::string_view(line).substr(colon + 1)));
  }
  return out;
}

std::optional<std::string> proc_field(const fs::path& path, std::string_view key) {
  auto all = proc_fields(path, key);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  text = zorvik::trim(text);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> link_leaf(const fs::path& link) {
  std::error_code ec;
  auto target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  auto leaf = target.filename().string();
  if (leaf.empty()) return std::nullopt;
  return leaf;
}

std::optional<std::uint64_t> mem_total_bytes() {
  auto mem = proc_field(host_file("/proc/meminfo"), "MemTotal");
  if (!mem) return std::nullopt;
  std::istringstream in(*mem);
  std::uint64_t kib = 0;
  if (!(in >> kib)) return std::nullopt;
  return kib * 1024;
}

std::string memory_text(std::uint64_t bytes) {
  constexpr std::uint64_t mib = 1024 * 1024, gib = 1024 * mib;
  if (bytes < gib / 2) return std::to_string((bytes + mib / 2) / mib) + " MB";
  return std::to_string((bytes + gib / 2) / gib) + " GB";
}

std::optional<std::string> cpu_brand() {
  auto cpuinfo = host_file("/proc/cpuinfo");
  if (auto name = proc_field(cpuinfo, "model name"); name && !name->empty()) return name;
  if (auto hw = proc_field(cpuinfo, "Hardware"); hw && !hw->empty()) return hw;
  return std::nullopt;
}

namespace {

std::string cpu_dir(int cpu) {
  return "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
}

}  // namespace

std::optional<std::uint64_t> logical_cpus() {
  auto listed = proc_fields(host_file("/proc/cpuinfo"), "processor");
  if (!listed.empty()) return listed.size();
  std::uint64_t n = 0;
  for (const auto& name : folder_names(host_file("/sys/devices/system/cpu")))
    if (name.size() > 3 && name.starts_with("cpu") && parse_u64(name.substr(3))) ++n;
  if (n == 0) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> physical_cores() {
  auto cpuinfo = host_file("/proc/cpuinfo");
  auto packages = proc_fields(cpuinfo, "physical id");
  auto cores = proc_fields(cpuinfo, "core id");
  std::set<std::pair<std::string, std::string>> seen;
  if (!cores.empty() && packages.size() == cores.size()) {
    for (std::size_t i = 0; i < cores.size(); ++i) seen.emplace(packages[i], cores[i]);
    return seen.size();
  }
  for (int cpu = 0;; ++cpu) {
    auto topo = host_file(cpu_dir(cpu) + "/topology");
    auto package = first_line(topo / "physical_package_id");
    auto core = first_line(topo / "core_id");
    if (!package || !core) break;
    seen.emplace(*package, *core);
  }
  if (seen.empty()) return std::nullopt;
  return seen.size();
}

std::optional<std::string> dmi(std::string_view name) {
  return first_line(host_file("/sys/class/dmi/id/" + std::string(name)));
}

bool is_wireless_link(const fs::path& link_dir) {
  std::error_code ec;
  return fs::exists(link_dir / "wireless", ec) || fs::exists(link_dir / "phy80211", ec);
}

std::optional<std::string> link_type(const std::string& ifname) {
  auto dir = host_file("/sys/class/net/" + ifname);
  std::error_code ec;
  if (is_wireless_link(dir)) return "AirPort";
  if (fs::exists(dir / "bridge", ec)) return "Bridge";
  if (fs::exists(host_file("/proc/net/vlan/" + ifname), ec)) return "VLAN";
  if (fs::exists(dir / "tun_flags", ec)) return "VPN";
  auto arphrd = parse_u64(first_line(dir / "type").value_or(""));
  if (!arphrd) return std::nullopt;
  switch (*arphrd) {
    case 1:  // ARPHRD_ETHER
      return "Ethernet";
    case 512:  // ARPHRD_PPP
      return "PPP";
    case 768:  // ARPHRD_TUNNEL
    case 769:  // ARPHRD_TUNNEL6
    case 776:  // ARPHRD_SIT
    case 778:  // ARPHRD_IPGRE
    case 823:  // ARPHRD_IP6GRE
      return "Tunnel";
    default:
      return std::nullopt;
  }
}

bool is_network_service(const std::string& ifname) {
  auto dir = host_file("/sys/class/net/" + ifname);
  if (first_line(dir / "type") == "772") return false;  // ARPHRD_LOOPBACK
  std::error_code ec;
  if (fs::exists(dir / "device", ec)) return true;
  auto type = link_type(ifname);
  return type && *type != "Ethernet";
}

std::optional<std::string> machine_model() {
  if (auto name = dmi("product_name")) return name;
  // Boards without DMI name themselves in the device tree (NUL-terminated).
  if (auto model = read_text(host_file("/sys/firmware/devicetree/base/model"))) {
    auto text = model->substr(0, model->find('\0'));
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

}  // namespace zorvik_standin
