// Report entries and their JSON.

#include "inventory/reports/records.hpp"

#include <charconv>
#include <type_traits>

#include "common/json_string.hpp"
#include "common/text.hpp"
#include "inventory/reports/purl.hpp"
#include "inventory/reports/utf8.hpp"

namespace zorvik_agent::inventory {

namespace {

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_properties(std::string& out, const zorvik::Json& value) {
  out += value.dump(-1, ' ', false, zorvik::Json::error_handler_t::replace);
}

// Writes `"name":` preceded by a comma unless it is the first member.
struct ObjectWriter {
  std::string& out;
  bool first = true;
  explicit ObjectWriter(std::string& o) : out(o) { out += '{'; }
  void key(std::string_view name) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
  }
  void text(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out, value);
  }
  void opt_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  void flag(std::string_view name, bool value) {
    key(name);
    out += value ? "true" : "false";
  }
  void true_flag(std::string_view name, bool value) {
    if (value) flag(name, true);
  }
  void opt_int(std::string_view name, const std::optional<std::int64_t>& value) {
    if (!value) return;
    key(name);
    append_int(out, *value);
  }
  void opt_json(std::string_view name, const std::optional<zorvik::Json>& value) {
    if (!value) return;
    key(name);
    append_properties(out, *value);
  }
  void close() { out += '}'; }
};

}  // namespace

std::size_t next_char_lossy(std::string_view s, std::size_t p, std::uint32_t& cp) {
  if (std::size_t n = zorvik::utf8_seq(s, p, cp); n != 0) return n;
  cp = 0xFFFD;
  return zorvik::utf8_malformed_len(s, p);
}

void append_utf8_lossy(std::string& out, std::string_view text) {
  std::size_t p = 0;
  while (p < text.size()) {
    std::size_t run = p;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80) ++run;
    out.append(text.data() + p, run - p);
    p = run;
    if (p >= text.size()) break;
    std::uint32_t cp;
    if (std::size_t n = zorvik::utf8_seq(text, p, cp); n != 0) {
      out.append(text.data() + p, n);
      p += n;
    } else {
      out += kReplacementChar;
      p += zorvik::utf8_malformed_len(text, p);
    }
  }
}

void append_json_string(std::string& out, std::string_view text) {
  zorvik::append_json_string_lossy(out, text);
}

namespace {

void write_member(ObjectWriter& w, std::string_view name, const std::string& value, bool omit_empty) {
  if (!omit_empty || !value.empty()) w.text(name, value);
}
void write_member(ObjectWriter& w, std::string_view name, const std::optional<std::string>& value, bool) {
  w.opt_text(name, value);
}
void write_member(ObjectWriter& w, std::string_view name, bool value, bool) {
  w.true_flag(name, value);
}
void write_member(ObjectWriter& w, std::string_view name, const std::optional<bool>& value, bool) {
  if (value) w.flag(name, *value);
}
void write_member(ObjectWriter& w, std::string_view name, const std::optional<std::int64_t>& value, bool) {
  w.opt_int(name, value);
}
void write_member(ObjectWriter& w, std::string_view name, const std::optional<zorvik::Json>& value, bool) {
  w.opt_json(name, value);
}

}  // namespace

template <class Row>
void append_json(std::string& out, const Row& row) {
  ObjectWriter w(out);
  store::for_each_field(Kind<Row>::entry, [&](const auto& f) { write_member(w, f.name, row.*f.member, f.omit_empty); });
  w.close();
}

template <class Row>
void complete_entry(Row& row) {
  store::for_each_field(Kind<Row>::digest, [&](const auto& f) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(row.*f.member)>, std::optional<std::string>>) {
      if (f.computed && !(row.*f.member)) row.*f.member = f.computed(row);
    }
  });
}

// The entry operations of every kind, emitted here for the other libraries.
template <class Kinds>
struct EntryOperations;
template <class... Rows>
struct EntryOperations<std::tuple<Rows...>> {
  static constexpr auto operations = std::tuple{std::tuple{&append_json<Rows>, &complete_entry<Rows>}...};
};
template struct EntryOperations<store::RowTypes>;

}  // namespace zorvik_agent::inventory

namespace zorvik_agent::inventory::store {

std::optional<std::string> Kind<InventoryRow>::computed_purl(const InventoryRow& row) {
  return purl_for_row(row);
}
std::optional<std::string> Kind<InventoryRow>::computed_cpe(const InventoryRow& row) {
  return cpe_for_row(row);
}

}  // namespace zorvik_agent::inventory::store
