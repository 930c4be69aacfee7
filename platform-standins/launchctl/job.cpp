#include "launchctl/job.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>

#include "common/fs.hpp"
#include "platform/linux/standin_state.hpp"

namespace zorvik_standin::launchd {

namespace fs = std::filesystem;
using zorvik::fail;

namespace {

struct PlistDeleter {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

std::optional<std::string> string_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* v = nullptr;
  plist_get_string_val(node, &v);
  if (!v) return std::nullopt;
  std::string out(v);
  std::free(v);
  return out;
}

std::optional<bool> bool_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

std::optional<uint64_t> uint_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  uint64_t v = 0;
  plist_get_uint_val(node, &v);
  return v;
}

}  // namespace

zorvik::Result<JobSpec> read_job(const fs::path& path) {
  std::string text = ZV_TRY_CTX(zorvik::read_file(path), path.string());
  if (text.size() > std::numeric_limits<uint32_t>::max()) return fail(path.string() + ": too large");
  plist_t raw = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &raw);
  std::unique_ptr<void, PlistDeleter> root(raw);
  if (!raw || plist_get_node_type(raw) != PLIST_DICT) return fail(path.string() + ": not a property list dictionary");

  JobSpec job;
  auto label = string_of(plist_dict_get_item(raw, "Label"));
  if (!label || label->empty()) return fail(path.string() + ": missing Label");
  job.label = *label;
  if (job.label.find('/') != std::string::npos || job.label == "." || job.label == "..")
    return fail(path.string() + ": invalid Label");

  if (plist_t args = plist_dict_get_item(raw, "ProgramArguments"); args && plist_get_node_type(args) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(args); ++i) {
      auto item = string_of(plist_array_get_item(args, i));
      if (!item) return fail(path.string() + ": ProgramArguments holds a non-string");
      job.program_arguments.push_back(*item);
    }
  }
  if (auto program = string_of(plist_dict_get_item(raw, "Program"))) {
    if (job.program_arguments.empty())
      job.program_arguments.push_back(*program);
    else
      job.program_arguments[0] = *program;
  }
  if (job.program_arguments.empty()) return fail(path.string() + ": no Program or ProgramArguments");

  job.run_at_load = bool_of(plist_dict_get_item(raw, "RunAtLoad")).value_or(false);
  // A KeepAlive dictionary (conditions) is taken as "keep alive".
  plist_t keep = plist_dict_get_item(raw, "KeepAlive");
  job.keep_alive = keep && (plist_get_node_type(keep) == PLIST_DICT || bool_of(keep).value_or(false));
  if (auto t = uint_of(plist_dict_get_item(raw, "ThrottleInterval"))) {
    job.throttle_interval = static_cast<int>(std::min<uint64_t>(*t, 86400));
  } else if (auto d = zorvik::env_nonempty("ZORVIK_LAUNCHCTL_DEFAULT_THROTTLE")) {
    job.throttle_interval = std::clamp(std::atoi(d->c_str()), 0, 86400);
  }
  if (plist_t env = plist_dict_get_item(raw, "EnvironmentVariables"); env && plist_get_node_type(env) == PLIST_DICT) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(env, &it);
    while (it) {
      char* key = nullptr;
      plist_t val = nullptr;
      plist_dict_next_item(env, it, &key, &val);
      if (!key) break;
      if (auto v = string_of(val)) job.environment[key] = *v;
      std::free(key);
    }
    std::free(it);
  }
  if (auto i = uint_of(plist_dict_get_item(raw, "StartInterval")); i && *i > 0)
    job.start_interval = static_cast<int>(std::min<uint64_t>(*i, 86400));
  job.working_directory = string_of(plist_dict_get_item(raw, "WorkingDirectory"));
  if (auto u = uint_of(plist_dict_get_item(raw, "Umask"))) job.umask = static_cast<mode_t>(*u & 0777);
  job.standard_out_path = string_of(plist_dict_get_item(raw, "StandardOutPath"));
  job.standard_error_path = string_of(plist_dict_get_item(raw, "StandardErrorPath"));
  return job;
}

namespace {
std::string& current_domain() {
  static std::string name = "system";
  return name;
}
}  // namespace

void use_domain(const std::string& name) {
  current_domain() = name;
}

fs::path domain_dir() {
  return zorvik_core::platform::standins::state_dir() / "launchd" / current_domain();
}
fs::path job_dir(const std::string& label) {
  return domain_dir() / label;
}

bool gui_domain() {
  return current_domain().starts_with("gui-");
}

zorvik::Result<Environment> read_domain_environment() {
  const fs::path file = domain_dir() / kEnvironmentFile;
  const zorvik::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return Environment{};
    return fail(zorvik::Error::from_errno(file.string(), errno));
  }
  // Names and values are bounded by setenv; this bounds what is read.
  constexpr off_t kLimit = 1 << 20;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size > kLimit)
    return fail(file.string() + ": not an owner-only file of this user");
  std::string text = ZV_TRY(zorvik::read_regular_fd(fd.get(), kLimit, file.string()));
  Environment env;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\0', at);
    const auto eq = text.find('=', at);
    if (end == std::string::npos || eq == std::string::npos || eq >= end || eq == at)
      return fail(file.string() + ": not an environment list");
    env[text.substr(at, eq - at)] = text.substr(eq + 1, end - eq - 1);
    at = end + 1;
  }
  return env;
}

zorvik::Status write_domain_environment(const Environment& environment) {
  std::string text;
  for (const auto& [name, value] : environment) {
    text += name + "=" + value;
    text.push_back('\0');
  }
  return zorvik::write_file_atomic(domain_dir() / kEnvironmentFile, text, 0600);
}

std::optional<long long> read_number(const fs::path& file) {
  std::ifstream in(file);
  long long v = 0;
  if (!(in >> v)) return std::nullopt;
  return v;
}

std::optional<pid_t> read_pid(const fs::path& file) {
  auto v = read_number(file);
  if (!v || *v <= 0 || *v > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(*v);
}

bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = content.rfind(')');
  if (close == std::string::npos || close + 2 >= content.size()) return false;
  char state = content[close + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace zorvik_standin::launchd
