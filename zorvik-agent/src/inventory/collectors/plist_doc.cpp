#include "inventory/collectors/plist_doc.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <limits>

namespace zorvik_agent::inventory {

void PlistDoc::Free::operator()(void* node) const {
  plist_free(static_cast<plist_t>(node));
}

zorvik::Result<PlistDoc> PlistDoc::parse(std::string_view bytes) {
  plist_t root = nullptr;
  if (!bytes.empty() && bytes.size() <= std::numeric_limits<std::uint32_t>::max())
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (root == nullptr) return zorvik::fail("not an XML or binary property list");
  return PlistDoc(root);
}

bool PlistDoc::is_dict() const {
  return plist_get_node_type(static_cast<plist_t>(root_.get())) == PLIST_DICT;
}

std::optional<std::string> PlistDoc::dict_string(const std::string& key) const {
  if (!is_dict()) return std::nullopt;
  plist_t item = plist_dict_get_item(static_cast<plist_t>(root_.get()), key.c_str());
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(item, &length);
  if (text == nullptr) return std::string();
  return std::string(text, static_cast<std::size_t>(length));
}

}  // namespace zorvik_agent::inventory
