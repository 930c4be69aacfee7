#include "runtime/storage.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/text.hpp"

namespace zorvik_core::runtime {

using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

Status MemoryStorage::put(std::string_view bucket, std::string_view key, std::string_view value) {
  if (zorvik::trim(bucket).empty() || zorvik::trim(key).empty()) return fail("bucket and key are required");
  std::lock_guard l(values_mu_);
  auto b = values_.find(bucket);
  if (b == values_.end()) b = values_.emplace(std::string(bucket), decltype(b->second){}).first;
  b->second.insert_or_assign(std::string(key), std::string(value));
  return {};
}

std::optional<std::string> MemoryStorage::get(std::string_view bucket, std::string_view key) const {
  std::lock_guard l(values_mu_);
  auto b = values_.find(bucket);
  if (b == values_.end()) return std::nullopt;
  auto v = b->second.find(key);
  if (v == b->second.end()) return std::nullopt;
  return v->second;
}

Result<std::string> MemoryStorage::append(std::string_view bucket, std::string_view value) {
  if (zorvik::trim(bucket).empty()) return fail("bucket is required");
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::lock_guard l(lists_mu_);
  auto b = lists_.find(bucket);
  if (b == lists_.end()) b = lists_.emplace(std::string(bucket), std::vector<std::string>{}).first;
  std::string key = fmt::format("{}-{}", nanos.count(), b->second.size());
  b->second.emplace_back(value);
  return key;
}

std::vector<std::string> MemoryStorage::list(std::string_view bucket) const {
  std::lock_guard l(lists_mu_);
  auto b = lists_.find(bucket);
  if (b == lists_.end()) return {};
  return b->second;
}

QuotaStorage::QuotaStorage(std::shared_ptr<Storage> inner, StorageLimits limits)
    : inner_(std::move(inner)), limits_(limits) {}

Status QuotaStorage::put(std::string_view bucket, std::string_view key, std::string_view value) {
  if (value.size() > limits_.max_item_bytes) return fail("payload exceeds security limit");
  std::lock_guard l(mu_);
  std::uint64_t appended = 0, keys = 0;
  std::optional<std::uint64_t> old_size;
  if (auto b = buckets_.find(bucket); b != buckets_.end()) {
    appended = b->second.appended;
    keys = b->second.value_sizes.size();
    if (auto v = b->second.value_sizes.find(key); v != b->second.value_sizes.end()) old_size = v->second;
  }
  if (appended + keys + (old_size ? 0 : 1) > limits_.max_bucket_items)
    return fail("storage bucket entry limit exceeded");
  std::uint64_t total = used_bytes_ - old_size.value_or(0) + value.size();
  if (total > limits_.max_bytes) return fail("storage quota exceeded");
  ZV_TRY(inner_->put(bucket, key, value));
  used_bytes_ = total;
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) b = buckets_.emplace(std::string(bucket), BucketUsage{}).first;
  b->second.value_sizes.insert_or_assign(std::string(key), value.size());
  return {};
}

std::optional<std::string> QuotaStorage::get(std::string_view bucket, std::string_view key) const {
  return inner_->get(bucket, key);
}

Result<std::string> QuotaStorage::append(std::string_view bucket, std::string_view value) {
  if (value.size() > limits_.max_item_bytes) return fail("payload exceeds security limit");
  std::lock_guard l(mu_);
  std::uint64_t entries = 0;
  if (auto b = buckets_.find(bucket); b != buckets_.end()) entries = b->second.appended + b->second.value_sizes.size();
  if (entries + 1 > limits_.max_bucket_items) return fail("storage bucket entry limit exceeded");
  if (used_bytes_ + value.size() > limits_.max_bytes) return fail("storage quota exceeded");
  auto key = ZV_TRY(inner_->append(bucket, value));
  used_bytes_ += value.size();
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) b = buckets_.emplace(std::string(bucket), BucketUsage{}).first;
  ++b->second.appended;
  return key;
}

std::vector<std::string> QuotaStorage::list(std::string_view bucket) const {
  return inner_->list(bucket);
}

std::uint64_t QuotaStorage::used_bytes() const {
  std::lock_guard l(mu_);
  return used_bytes_;
}

}  // namespace zorvik_core::runtime
