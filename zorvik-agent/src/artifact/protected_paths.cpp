#include "artifact/protected_paths.hpp"

#include <cstdlib>
#include <memory>
#include <system_error>

namespace zorvik_agent::artifact::protected_paths {

namespace fs = std::filesystem;

namespace {

// A path as its components: an optional root, then names (".." included).
// Repeated and trailing separators and "." components play no part.
struct Components {
  bool absolute = false;
  std::vector<std::string> names;
};

Components split(std::string_view text) {
  Components c;
  c.absolute = !text.empty() && text.front() == '/';
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") c.names.emplace_back(part);
    pos = end + 1;
  }
  return c;
}

std::string join(const Components& c, std::size_t count) {
  std::string out = c.absolute ? "/" : "";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += c.names[i];
  }
  return out;
}

// Whole components, byte for byte: "/a/data2" does not start with "/a/data".
bool starts_with(const Components& path, const Components& base) {
  if (path.absolute != base.absolute || base.names.size() > path.names.size()) return false;
  for (std::size_t i = 0; i < base.names.size(); ++i) {
    if (path.names[i] != base.names[i]) return false;
  }
  return true;
}

// The file system's canonical form (links, "." and ".." resolved); none when
// any part of the path is missing or unreadable.
std::optional<std::string> canonical(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// "." dropped; ".." removes the name before it, but stays after the root, at
// the start of a relative path and after another "..".
Components normalise(std::string_view target) {
  Components in = split(target);
  Components out;
  out.absolute = in.absolute;
  for (auto& name : in.names) {
    if (name == ".." && !out.names.empty() && out.names.back() != "..") {
      out.names.pop_back();
    } else {
      out.names.push_back(std::move(name));
    }
  }
  return out;
}

}  // namespace

ProtectedPaths ProtectedPaths::from_config(const ProtectedConfig& config) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();

  ProtectedPaths out;
  auto add = [&](const std::string& text) {
    if (text.empty()) return;
    fs::path p(text);
    if (!p.is_absolute()) p = cwd / p;
    if (auto c = canonical(p.string())) {
      out.paths_.emplace_back(*c);
    } else {
      out.paths_.push_back(std::move(p));
    }
  };
  for (const auto* dir : {&config.exe_dir, &config.config_dir, &config.data_dir, &config.cert_dir}) {
    if (*dir) add(**dir);
  }
  for (const auto& extra : config.extra_paths) add(extra);
  return out;
}

bool ProtectedPaths::check_write_target(std::string_view target) const {
  const Components norm = normalise(target);
  // From the path itself up through its ancestors; the first one that exists
  // decides, with the part below it taken literally.
  for (std::size_t keep = norm.names.size() + 1; keep-- > 0;) {
    const std::string ancestor = join(norm, keep);
    if (ancestor.empty()) continue;
    auto resolved_ancestor = canonical(ancestor);
    if (!resolved_ancestor) continue;

    const Components anc = split(*resolved_ancestor);
    Components full = anc;
    full.names.insert(full.names.end(), norm.names.begin() + static_cast<std::ptrdiff_t>(keep), norm.names.end());
    for (const auto& p : paths_) {
      const Components prot = split(p.native());
      if (starts_with(anc, prot) || starts_with(full, prot)) return true;
    }
    return false;
  }
  return true;
}

}  // namespace zorvik_agent::artifact::protected_paths
