#include "runtime/module.hpp"

namespace zorvik_core::runtime {

zorvik::Status Module::managed_health(ModuleContext&) {
  return {};
}

zorvik::Result<std::vector<ConfigDetail>> Module::managed_details(ModuleContext&) {
  return std::vector<ConfigDetail>{};
}

zorvik::Status Module::prepare_managed_disable(ModuleContext&) {
  return {};
}

zorvik::Result<bool> Module::prepare_managed_cutover(ModuleContext&, const Profile&, const ConfigProvenance&,
                                                     const DetailReporter&) {
  return false;
}

zorvik::Result<bool> Module::validate_managed_profile(const Profile&, const ConfigProvenance&) {
  return true;
}

zorvik::Result<bool> Module::apply_managed_profile(ModuleContext&, const Profile&, const ConfigProvenance&,
                                                   const DetailReporter&) {
  return true;
}

zorvik::Status ModuleFactory::validate_managed(const Profile& candidate) const {
  ZV_TRY(build(candidate));
  return {};
}

zorvik::Status ModuleFactory::decode_init_sections(const Profile&) const {
  return {};
}

}  // namespace zorvik_core::runtime
