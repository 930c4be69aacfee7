#pragma once
// The agent profile: one YAML document with four fixed members and an open
// set of further sections that each module decodes for itself.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "config/connection.hpp"

namespace zorvik_core {

// An untyped YAML value held by the profile; the YAML library stays out of
// this header. Copying a SectionValue copies the value (deep copy).
class SectionValue {
public:
  SectionValue();
  explicit SectionValue(const YAML::Node& node);
  SectionValue(const SectionValue& other);
  SectionValue& operator=(const SectionValue& other);
  SectionValue(SectionValue&&) noexcept;
  SectionValue& operator=(SectionValue&&) noexcept;
  ~SectionValue();
  const YAML::Node& node() const;
  YAML::Node& mutable_node();

private:
  std::unique_ptr<YAML::Node> node_;
};

inline constexpr const char* kManagedMarker = "__zorvik_managed";
inline constexpr const char* kHostPlatform = "darwin";

// The largest profile file that is read.
inline constexpr std::size_t kMaxProfileBytes = 1024 * 1024;

// The bytes of the profile file at `path`, which must be a regular file (a
// link to one will do) of at most kMaxProfileBytes. Checked on the opened
// file, which is opened without waiting for a writer, so a FIFO or a device
// is refused at once.
zorvik::Result<std::string> read_profile_file(const std::filesystem::path& path);

struct Profile {
  std::string name;
  std::string description;
  std::string platform;
  ConnectionConfig connection;
  std::map<std::string, SectionValue> sections;

  static zorvik::Result<Profile> load(const std::filesystem::path& path);
  // The profile file's bytes decoded as load() does once it has read them
  // (UTF-8, no NUL, {{ NAME }} templates, one YAML document); `shown` names the
  // file in errors.
  static zorvik::Result<Profile> from_file_bytes(std::string_view bytes, const std::string& shown);
  // Decodes a whole profile document (after template substitution).
  static zorvik::Result<Profile> from_yaml_text(std::string_view text);
  // `value_json` is the managed profile as JSON text (an object).
  static zorvik::Result<Profile> from_managed_json(std::string_view value_json, ConnectionConfig connection);

  bool is_managed() const;
  zorvik::Status validate_platform() const;
  const SectionValue* section(const std::string& section_name) const;

  // Decodes the named section into T (see config/profile_sections.hpp, which
  // holds the template and needs the YAML header). Absent gives none.
  template <class T>
  zorvik::Result<std::optional<T>> decode_section(const std::string& section_name) const;
};

}  // namespace zorvik_core
