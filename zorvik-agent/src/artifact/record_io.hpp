#pragma once
// Helpers shared by the record readers and writers of artefacts and manifests.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record.hpp"

namespace zorvik_agent::artifact::io {

inline zorvik::Result<std::string> text(const zorvik::JsonNode& n) {
  return zorvik::json_string(n);
}

// An object whose member values `read` reads; of a repeated name the later
// member wins.
template <class F>
zorvik::Result<std::map<std::string, zorvik::JsonReadT<F>>> object_of(const zorvik::JsonNode& n, F&& read) {
  if (n.kind != zorvik::JsonNode::Kind::Object) return std::unexpected(zorvik::json_type_error(n, "an object"));
  std::map<std::string, zorvik::JsonReadT<F>> out;
  for (const auto& m : n.members) {
    auto v = read(m.value);
    if (!v) return std::unexpected(std::move(v).error());
    out.insert_or_assign(m.name, std::move(*v));
  }
  return out;
}

inline void put(zorvik::JsonWriter& w, const std::string& v) {
  w.string(v);
}
inline void put(zorvik::JsonWriter& w, std::int32_t v) {
  w.integer(v);
}
inline void put(zorvik::JsonWriter& w, std::int64_t v) {
  w.integer(v);
}
inline void put(zorvik::JsonWriter& w, bool v) {
  w.boolean(v);
}
inline void put(zorvik::JsonWriter& w, const zorvik::Json& v) {
  w.value(v);
}
template <class T>
requires requires(const T& t, zorvik::JsonWriter& w) {
  t.write(w);
}
void put(zorvik::JsonWriter& w, const T& v);
template <class T>
void put(zorvik::JsonWriter& w, const std::vector<T>& v);
template <class T>
void put(zorvik::JsonWriter& w, const std::map<std::string, T>& v);
template <class T>
void put(zorvik::JsonWriter& w, const std::optional<T>& v);

template <class T>
requires requires(const T& t, zorvik::JsonWriter& w) {
  t.write(w);
}
void put(zorvik::JsonWriter& w, const T& v) {
  v.write(w);
}
template <class T>
void put(zorvik::JsonWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& x : v) put(w, x);
  w.end_array();
}
// std::map keeps its names in ascending byte order.
template <class T>
void put(zorvik::JsonWriter& w, const std::map<std::string, T>& v) {
  w.begin_object();
  for (const auto& [name, x] : v) {
    w.key(name);
    put(w, x);
  }
  w.end_object();
}
// An optional that is not given is written as null.
template <class T>
void put(zorvik::JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    put(w, *v);
  } else {
    w.null();
  }
}

// Written always.
template <class T>
void always(zorvik::JsonWriter& w, std::string_view name, const T& v) {
  w.key(name);
  put(w, v);
}
// Written only when given.
template <class T>
void if_given(zorvik::JsonWriter& w, std::string_view name, const std::optional<T>& v) {
  if (v) always(w, name, *v);
}
// Written only when not empty.
template <class T>
void if_not_empty(zorvik::JsonWriter& w, std::string_view name, const std::vector<T>& v) {
  if (!v.empty()) always(w, name, v);
}

}  // namespace zorvik_agent::artifact::io
