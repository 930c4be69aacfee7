#pragma once
// Small per-module state: keyed values and append-only lists of byte strings,
// grouped in buckets. QuotaStorage enforces the security policy's limits over
// another store.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zorvik_core::runtime {

class Storage {
 public:
  virtual ~Storage() = default;
  virtual zorvik::Status put(std::string_view bucket, std::string_view key, std::string_view value) = 0;
  virtual std::optional<std::string> get(std::string_view bucket, std::string_view key) const = 0;
  // Returns the key given to the new entry.
  virtual zorvik::Result<std::string> append(std::string_view bucket, std::string_view value) = 0;
  virtual std::vector<std::string> list(std::string_view bucket) const = 0;
};

class MemoryStorage final : public Storage {
 public:
  zorvik::Status put(std::string_view bucket, std::string_view key, std::string_view value) override;
  std::optional<std::string> get(std::string_view bucket, std::string_view key) const override;
  zorvik::Result<std::string> append(std::string_view bucket, std::string_view value) override;
  std::vector<std::string> list(std::string_view bucket) const override;

 private:
  mutable std::mutex values_mu_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> values_;
  mutable std::mutex lists_mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> lists_;
};

struct StorageLimits {
  std::uint64_t max_bytes = 131072;
  std::uint64_t max_item_bytes = 16384;
  std::uint64_t max_bucket_items = 256;
};

// Every limit is inclusive; only value bytes count. Checks run before anything
// changes, so a refused write leaves the store and the accounting untouched.
class QuotaStorage final : public Storage {
 public:
  QuotaStorage(std::shared_ptr<Storage> inner, StorageLimits limits);

  zorvik::Status put(std::string_view bucket, std::string_view key, std::string_view value) override;
  std::optional<std::string> get(std::string_view bucket, std::string_view key) const override;
  zorvik::Result<std::string> append(std::string_view bucket, std::string_view value) override;
  std::vector<std::string> list(std::string_view bucket) const override;

  std::uint64_t used_bytes() const;

 private:
  struct BucketUsage {
    std::uint64_t appended = 0;
    std::map<std::string, std::uint64_t, std::less<>> value_sizes;
  };

  std::shared_ptr<Storage> inner_;
  StorageLimits limits_;
  mutable std::mutex mu_;
  std::uint64_t used_bytes_ = 0;
  std::map<std::string, BucketUsage, std::less<>> buckets_;
};

}  // namespace zorvik_core::runtime
