#pragma once
// A property list (XML or binary) read whole from memory, and the few values
// the collectors take from it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zorvik_agent::inventory {

class PlistDoc {
 public:
  // Fails with "not an XML or binary property list" when `bytes` are neither.
  static zorvik::Result<PlistDoc> parse(std::string_view bytes);

  // The top value is a dictionary.
  bool is_dict() const;
  // The value of `key` of the top dictionary when it is a string.
  std::optional<std::string> dict_string(const std::string& key) const;

 private:
  struct Free {
    void operator()(void* node) const;
  };
  explicit PlistDoc(void* root) : root_(root) {}
  std::unique_ptr<void, Free> root_;
};

}  // namespace zorvik_agent::inventory
