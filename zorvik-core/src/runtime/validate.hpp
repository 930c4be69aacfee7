#pragma once
// `--validate`: checks a profile without starting anything and reports
// warnings (advice) and errors (the profile must not be used).

#include <string>
#include <vector>

#include "config/profile.hpp"
#include "runtime/factory_registry.hpp"

namespace zorvik_core::validate {

struct Config {
  std::string device_id;
  std::string root_topic;
  std::string config_dir;
  std::string data_dir;
  std::string tmp_dir;
  std::string profile_path;
};

struct ValidationReport {
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
};

ValidationReport validate_config(const Config& config, const Profile& profile,
                                 const runtime::FactoryRegistry& registry);

}  // namespace zorvik_core::validate
