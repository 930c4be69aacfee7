#pragma once
// Profile::decode_section<T>; include where a section is decoded.

#include "config/profile.hpp"
#include "config/yaml_decode.hpp"

namespace zorvik_core {

template <class T>
zorvik::Result<std::optional<T>> Profile::decode_section(const std::string& section_name) const {
  const SectionValue* s = section(section_name);
  if (!s) return std::optional<T>();
  YAML::Node copy = yaml::clone(s->node());
  auto r = yaml::decode_value<T>(copy);
  if (!r) return zorvik::fail(zorvik::Error("decode profile section " + section_name).caused_by(r.error().message()));
  return std::optional<T>(std::move(*r));
}

}  // namespace zorvik_core
