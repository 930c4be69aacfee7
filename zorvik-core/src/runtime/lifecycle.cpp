#include "runtime/lifecycle.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <functional>
#include <set>

#include "common/text.hpp"

namespace zorvik_core::runtime {
namespace {

using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

std::unexpected<zorvik::Error> wrap(zorvik::Error e, std::string outer) {
  return std::unexpected(std::move(e).context(std::move(outer)));
}

}  // namespace

bool yaml_equal(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return true;
    case YAML::NodeType::Scalar:
      return a.Scalar() == b.Scalar() && (a.Tag() == "!") == (b.Tag() == "!");
    case YAML::NodeType::Sequence:
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!yaml_equal(a[i], b[i])) return false;
      return true;
    case YAML::NodeType::Map: {
      if (a.size() != b.size()) return false;
      for (const auto& ea : a) {
        bool found = false;
        for (const auto& eb : b) {
          if (yaml_equal(ea.first, eb.first)) {
            if (!yaml_equal(ea.second, eb.second)) return false;
            found = true;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
  }
  return false;
}

Status LifecycleManager::register_module(std::unique_ptr<Module> module) {
  std::string name = module->name();
  if (modules_.contains(name)) return fail("duplicate module " + zorvik::quoted(name));
  modules_.emplace(std::move(name), std::move(module));
  return {};
}

Status LifecycleManager::resolve() {
  std::map<std::string, std::vector<std::string>> deps;
  for (const auto& [name, m] : modules_) deps.emplace(name, m->dependencies());
  std::set<std::string> visiting, visited;
  std::vector<std::string> order;
  std::function<Status(const std::string&)> visit = [&](const std::string& name) -> Status {
    if (visiting.contains(name)) return fail("dependency cycle at " + zorvik::quoted(name));
    if (visited.contains(name)) return {};
    visiting.insert(name);
    for (const auto& dep : deps.at(name)) {
      if (!modules_.contains(dep))
        return fail("module " + zorvik::quoted(name) + " depends on missing module " + zorvik::quoted(dep));
      ZV_TRY(visit(dep));
    }
    visiting.erase(name);
    visited.insert(name);
    order.push_back(name);
    return {};
  };
  for (const auto& [name, _] : modules_) ZV_TRY(visit(name));
  order_ = std::move(order);
  return {};
}

Status LifecycleManager::start_all(ModuleContext& ctx) {
  const auto order = order_;
  for (const auto& name : order)
    if (auto r = module(name).init(ctx); !r) return wrap(std::move(r.error()), "init " + name);
  for (const auto& name : order) {
    auto r = module(name).start(ctx);
    if (!r) {
      (void)stop_all(ctx);
      return wrap(std::move(r.error()), "start " + name);
    }
    started_.push_back(name);
  }
  return {};
}

Status LifecycleManager::stop_all(ModuleContext& ctx) {
  Status first;
  while (!started_.empty()) {
    std::string name = std::move(started_.back());
    started_.pop_back();
    auto r = module(name).stop(ctx);
    if (!r && first) first = wrap(std::move(r.error()), "stop " + name);
  }
  return first;
}

std::vector<std::string> LifecycleManager::module_names() const {
  std::vector<std::string> names;
  for (const auto& [name, _] : modules_) names.push_back(name);
  return names;
}

Status LifecycleManager::managed_health(ModuleContext& ctx) {
  for (const auto& name : started_)
    if (auto r = module(name).managed_health(ctx); !r) return wrap(std::move(r.error()), "managed health " + name);
  return {};
}

Result<std::vector<ConfigDetail>> LifecycleManager::managed_details(ModuleContext& ctx) {
  std::vector<ConfigDetail> all;
  for (const auto& name : started_) {
    auto r = module(name).managed_details(ctx);
    if (!r) return wrap(std::move(r.error()), "managed details " + name);
    all.insert(all.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
  }
  return all;
}

Status LifecycleManager::prepare_managed_disable(ModuleContext& ctx) {
  for (const auto& name : started_)
    if (auto r = module(name).prepare_managed_disable(ctx); !r)
      return wrap(std::move(r.error()), "prepare managed disable " + name);
  return {};
}

Result<bool> LifecycleManager::prepare_managed_cutover(ModuleContext& ctx, const Profile& candidate,
                                                       const ConfigProvenance& provenance,
                                                       const DetailReporter& reporter) {
  bool pending = false;
  for (const auto& name : started_) {
    auto r = module(name).prepare_managed_cutover(ctx, candidate, provenance, reporter);
    if (!r) return wrap(std::move(r.error()), "prepare managed cutover " + name);
    pending = pending || *r;
  }
  return pending;
}

Result<bool> LifecycleManager::apply_managed_profile(ModuleContext& ctx, const Profile& candidate,
                                                     const ConfigProvenance& provenance, const DetailReporter& reporter,
                                                     CandidateScope scope) {
  const std::string replication(kReplicationModule);
  const bool replication_running = std::ranges::find(started_, replication) != started_.end();
  if (scope.candidate_has_replication && !replication_running) return true;

  std::vector<std::string> targets;
  if (scope.replication_only) {
    if (replication_running) targets.push_back(replication);
  } else {
    targets = started_;
  }
  bool restart = false;
  for (const auto& name : targets) {
    auto r = module(name).validate_managed_profile(candidate, provenance);
    if (!r) return wrap(std::move(r.error()), "validate managed profile for " + name);
    restart = restart || *r;
  }
  if (restart) return true;
  for (const auto& name : targets) {
    auto r = module(name).apply_managed_profile(ctx, candidate, provenance, reporter);
    if (!r) return wrap(std::move(r.error()), "apply managed profile to " + name);
    if (*r) return fail("module " + name + " requested restart after successful validation");
  }
  return false;
}

std::vector<std::string> drop_stranded(std::map<std::string, std::unique_ptr<Module>>& modules) {
  std::vector<std::string> removed;
  bool again = true;
  while (again) {
    again = false;
    for (auto it = modules.begin(); it != modules.end(); ++it) {
      auto deps = it->second->dependencies();
      bool stranded = std::ranges::any_of(deps, [&](const std::string& d) { return !modules.contains(d); });
      if (stranded) {
        removed.push_back(it->first);
        modules.erase(it);
        again = true;
        break;
      }
    }
  }
  std::ranges::sort(removed);
  return removed;
}

}  // namespace zorvik_core::runtime
