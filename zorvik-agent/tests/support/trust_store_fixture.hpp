#pragma once
// The device's trust store over a fresh state.db, as the agent's root opens
// it, for the tests of code-signing and signing trust.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "enrollment/metadata.hpp"
#include "support/state_db_fixture.hpp"
#include "trust/store/trust_store.hpp"

namespace zorvik_agent::testing {

// A key of the organisation's trust set as enrolment and rotations carry it.
inline zorvik_core::enrollment::OtaTrustKeyWire trust_key(const std::string& fingerprint,
                                                          const std::string& pem = "PEM-A") {
  zorvik_core::enrollment::OtaTrustKeyWire k;
  k.key_id = "k-" + fingerprint;
  k.fingerprint = fingerprint;
  k.algorithm = "ecdsa-p256";
  k.pem = pem;
  return k;
}

inline zorvik_core::enrollment::OtaTrustSetWire trust_set_of(
    std::int32_t version, std::vector<zorvik_core::enrollment::OtaTrustKeyWire> keys) {
  zorvik_core::enrollment::OtaTrustSetWire s;
  s.trust_version = version;
  s.keys = std::move(keys);
  return s;
}

// The trust store over state.db at `path` (created and migrated); null after
// a failure, which the test has already been told about.
inline std::shared_ptr<trust::TrustStore> open_trust_store(const std::filesystem::path& path) {
  auto database = open_state_db(path);
  return database ? std::make_shared<trust::TrustStore>(std::move(database)) : nullptr;
}

class TrustStoreTest : public StateDbTest {
 protected:
  std::shared_ptr<trust::TrustStore> trust_ = std::make_shared<trust::TrustStore>(database_);
};

}  // namespace zorvik_agent::testing
