#pragma once
// The strict reader of the install's small JSON objects and the writer of
// their optional members, shared by the state, the journals and the cloud
// record. Every defect is a thrown JournalDecodeError.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "install/install_state.hpp"

namespace zorvik::lumbra::json_members {

using nlohmann::json;

// Reads the members of one object strictly: each of the right JSON kind,
// the required ones present.
class Reader {
 public:
  explicit Reader(const std::string& text) {
    try {
      object_ = json::parse(text);
    } catch (const json::exception&) {
      throw JournalDecodeError("not JSON");
    }
    if (!object_.is_object()) throw JournalDecodeError("not a JSON object");
  }
  explicit Reader(json object) : object_(std::move(object)) {
    if (!object_.is_object()) throw JournalDecodeError("not a JSON object");
  }

  std::optional<std::string> optionalText(const char* key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) wrong(key);
    return v->get<std::string>();
  }
  std::string text(const char* key) const { return required(key, optionalText(key)); }

  std::optional<bool> optionalFlag(const char* key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) wrong(key);
    return v->get<bool>();
  }
  bool flag(const char* key) const { return required(key, optionalFlag(key)); }

  // Integers only: 1.0, "1" and true are not; nor a value beyond 64 bits.
  std::optional<std::int64_t> optionalInteger(const char* key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) wrong(key);
      return static_cast<std::int64_t>(v->get<std::uint64_t>());
    }
    if (!v->is_number_integer()) wrong(key);
    return v->get<std::int64_t>();
  }
  std::int64_t integer(const char* key) const { return required(key, optionalInteger(key)); }

  std::vector<std::string> texts(const char* key) const {
    const json* v = find(key);
    if (!v) missing(key);
    if (!v->is_array()) wrong(key);
    std::vector<std::string> out;
    for (const auto& item : *v) {
      if (!item.is_string()) wrong(key);
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // The member as it stands, or null when it is missing.
  const json* find(const char* key) const { return zorvik::json_member(object_, key); }

 private:
  template <class T>
  static T required(const char* key, std::optional<T> value) {
    if (!value) missing(key);
    return std::move(*value);
  }
  [[noreturn]] static void wrong(const char* key) { throw JournalDecodeError(std::string("wrong kind of ") + key); }
  [[noreturn]] static void missing(const char* key) { throw JournalDecodeError(std::string("missing ") + key); }

  json object_;
};

template <class T>
void put(json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

// A struct's members, listed once by a `members(s, f)` that calls
// f(name, member) for each, written and read by their types: an optional
// member is left out while absent and may be missing, the others are
// always written and required.
template <class T>
void write(json& out, const char* key, const T& value) {
  out[key] = value;
}
template <class T>
void write(json& out, const char* key, const std::optional<T>& value) {
  put(out, key, value);
}

inline void read(const Reader& r, const char* key, std::string& v) {
  v = r.text(key);
}
inline void read(const Reader& r, const char* key, std::optional<std::string>& v) {
  v = r.optionalText(key);
}
inline void read(const Reader& r, const char* key, bool& v) {
  v = r.flag(key);
}
inline void read(const Reader& r, const char* key, std::optional<bool>& v) {
  v = r.optionalFlag(key);
}
inline void read(const Reader& r, const char* key, std::int64_t& v) {
  v = r.integer(key);
}
inline void read(const Reader& r, const char* key, std::optional<std::int64_t>& v) {
  v = r.optionalInteger(key);
}
inline void read(const Reader& r, const char* key, std::vector<std::string>& v) {
  v = r.texts(key);
}

// Adds the members of `s` to `out`.
template <class S, class Members>
void writeMembers(json& out, const S& s, const Members& members) {
  members(s, [&](const char* key, const auto& v) { write(out, key, v); });
}
// Reads the members of `s`, in the order `members` lists them.
template <class S, class Members>
void readMembers(const Reader& r, S& s, const Members& members) {
  members(s, [&](const char* key, auto& v) { read(r, key, v); });
}

}  // namespace zorvik::lumbra::json_members
