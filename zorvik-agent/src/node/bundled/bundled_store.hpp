#pragma once
// The recorded outcome of each shipped node plug-in (`ota_bundled_nodes` in
// state.db), keyed by its lower-case digest; the trust store the passes check
// against beside it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "store/database.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::node::bundled {

struct BundledNodeRow {
  std::string sha256;
  std::string domain;
  std::string node_version;
  std::string state;
  std::string detail;
  std::string updated_at;
  bool operator==(const BundledNodeRow&) const = default;
};

class BundledNodeStore : public zorvik_agent::store::Repository {
 public:
  BundledNodeStore(std::shared_ptr<zorvik_agent::store::Database> database, std::shared_ptr<trust::TrustStore> trust)
      : Repository(std::move(database)), trust_(std::move(trust)) {}

  // Creates the table on first use.
  zorvik::Result<std::optional<BundledNodeRow>> get_bundled_node(std::string_view sha256);
  // An "installed" row is never changed again.
  zorvik::Status put_bundled_node(std::string_view sha256, std::string_view domain, std::string_view node_version,
                                  std::string_view state, std::string_view detail);

  const std::shared_ptr<trust::TrustStore>& trust() const { return trust_; }

 private:
  std::shared_ptr<trust::TrustStore> trust_;
};

}  // namespace zorvik_agent::node::bundled
