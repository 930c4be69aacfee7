#pragma once
// Reading the Linux machine facts (/proc, /sys, /dev) the hardware stand-ins
// answer from. Every fixed path goes through host_file, so a test can point
// the tools at a fixture tree with ZORVIK_STANDIN_HOST_ROOT.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik_standin {

namespace fs = std::filesystem;

// `absolute` (a path beginning with "/") under ZORVIK_STANDIN_HOST_ROOT when
// that is set, else unchanged.
fs::path host_file(std::string_view absolute);

// The whole file; none when it cannot be read.
std::optional<std::string> read_text(const fs::path& path);
// The first line, trimmed; none when unreadable or blank.
std::optional<std::string> first_line(const fs::path& path);
// The value of the first "key<blanks>: value" line of a /proc file, trimmed.
std::optional<std::string> proc_field(const fs::path& path, std::string_view key);
// All values of such lines with that key, in file order.
std::vector<std::string> proc_fields(const fs::path& path, std::string_view key);
// An unsigned decimal number (blanks around it allowed); none otherwise.
std::optional<std::uint64_t> parse_u64(std::string_view text);
// The names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> folder_names(const fs::path& dir);
// The last component of the path a link points to ("../../bus/usb" gives "usb").
std::optional<std::string> link_leaf(const fs::path& link);

// Total memory from /proc/meminfo, in bytes.
std::optional<std::uint64_t> mem_total_bytes();
// A memory size as the hardware overview writes it: whole GB rounded, or MB
// below half a gigabyte ("16 GB", "512 MB").
std::string memory_text(std::uint64_t bytes);
// The processor's name from /proc/cpuinfo ("model name", else "Hardware").
std::optional<std::string> cpu_brand();
// Logical processors: the "processor" entries of /proc/cpuinfo, else the
// numbered cpu folders.
std::optional<std::uint64_t> logical_cpus();
// Physical cores: distinct (package, core) pairs from /proc/cpuinfo, else from
// the cpu folders' topology.
std::optional<std::uint64_t> physical_cores();
// A DMI identity file under /sys/class/dmi/id ("product_name", ...).
std::optional<std::string> dmi(std::string_view name);
// A wireless link's folder under /sys/class/net holds "wireless" or "phy80211".
bool is_wireless_link(const fs::path& link_dir);
// The kind of network link `ifname` in the words the network services use:
// "AirPort", "Bridge", "VLAN", "VPN", "Ethernet", "PPP" or "Tunnel"; none for
// other links.
std::optional<std::string> link_type(const std::string& ifname);
// Whether `ifname` is a link one would configure as a network service: a
// hardware adapter, or a bridge, VLAN, VPN or tunnel set up on top of them;
// not the loopback or the kernel's other software links (veth, ifb, dummy).
bool is_network_service(const std::string& ifname);
// The machine's model name: DMI's product name, else the device tree's model.
std::optional<std::string> machine_model();

}  // namespace zorvik_standin
