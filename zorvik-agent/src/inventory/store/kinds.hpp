#pragma once
// The inventory kinds. Each row type has one record here: its table and meta
// table, its topics, texts and profile domain, the columns it is stored in,
// the fields of its digest line and the members of its report entry, and
// what a report says of a row it leaves out. The store, the digests, the
// full reports and the sweeps run one pipeline over these records; a new
// kind is a new row type, its record and its place in RowTypes.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "inventory/store/rows.hpp"
#include "inventory/topics.hpp"

namespace zorvik_agent::inventory::store {

// One member of a row as a column, a digest field or an entry member.
template <class Row, class T>
struct Field {
  std::string_view name;  // the column or the entry member
  T Row::*member;
  bool omit_empty = false;  // an entry text written only when not empty
  // The value of an absent member, computed from the row (software's purl
  // and CPE); the digest and the report's entries carry it.
  std::optional<std::string> (*computed)(const Row&) = nullptr;
};

template <class Row, class T>
constexpr Field<Row, T> field(std::string_view name, T Row::*member) {
  return {name, member};
}
template <class Row, class T>
constexpr Field<Row, T> omit_empty(std::string_view name, T Row::*member) {
  return {name, member, true};
}
template <class Row, class T>
constexpr Field<Row, T> computed(std::string_view name, T Row::*member,
                                 std::optional<std::string> (*value)(const Row&)) {
  return {name, member, false, value};
}

// A kind's texts: its names on the wire and in the profile, its tables and
// what a full report logs of the rows it leaves out.
struct KindTexts {
  std::string_view name;               // the report kind
  std::string_view domain;             // the profile and node domain
  std::string_view request_full;       // the control command asking for a full report
  std::string_view full_topic_suffix;  // the end of its full-report topic, after the device's root
  std::string InventoryTopics::*digest_topic;
  std::string InventoryTopics::*full_topic;
  std::string_view table;
  std::string_view order;  // of the stored rows as listed
  std::string_view meta_table;
  std::string_view meta_upsert_context;
  // Collections store their rows as current (a deployment marks its own
  // rows superseded through upsert_inventory_row).
  bool replace_clears_superseded;
  std::string_view excluded_warning;  // a row left out of a full report
  std::string_view excluded_summary;  // a full report that left rows out
  bool warn_single;                   // a lone entry over the cap is also logged when packing
};

// Every table also holds the tenant ("device_id", "project_id", "fleet_id")
// and "superseded", after the kind's own columns.
template <class Row>
struct Kind;

template <>
struct Kind<InventoryRow> {
  using Row = InventoryRow;
  static constexpr KindTexts texts{
      .name = "software",
      .domain = "sbom",
      .request_full = "request_full",
      .full_topic_suffix = "inventory/report/full",
      .digest_topic = &InventoryTopics::digest_topic,
      .full_topic = &InventoryTopics::full_topic,
      .table = "sw_inventory",
      .order = "kind, source, name, version, arch",
      .meta_table = "sw_inventory_meta",
      .meta_upsert_context = "upsert inventory meta",
      .replace_clears_superseded = true,
      .excluded_warning =
          "inventory entry alone exceeds the chunk cap; excluding it from this report so the remaining entries can "
          "still be delivered and assembled (W8 item 13)",
      .excluded_summary = "inventory full report excluded oversized entries",
      .warn_single = true,
  };

  static constexpr auto columns = std::tuple{
      field("kind", &Row::kind),
      field("source", &Row::source),
      field("name", &Row::name),
      field("version", &Row::version),
      field("arch", &Row::arch),
      field("vendor", &Row::vendor),
      field("installed_at", &Row::installed_at),
      field("collected_at", &Row::collected_at),
      field("purl", &Row::purl),
      field("cpe", &Row::cpe),
      field("license_spdx", &Row::license_spdx),
      field("supplier", &Row::supplier),
      field("scope", &Row::scope),
      field("scope_id", &Row::scope_id),
      field("scope_label", &Row::scope_label),
      field("registry_subkey", &Row::registry_subkey),
      field("product_code", &Row::product_code),
      field("installer", &Row::installer),
      field("appx_package_full_name", &Row::appx_package_full_name),
      field("appx_package_family_name", &Row::appx_package_family_name),
      field("appx_scope", &Row::appx_scope),
  };

  // The purl and CPE of a row without its own (inventory/reports/purl.hpp).
  static std::optional<std::string> computed_purl(const Row& row);
  static std::optional<std::string> computed_cpe(const Row& row);

  static constexpr auto digest = std::tuple{
      field("kind", &Row::kind),
      field("source", &Row::source),
      field("name", &Row::name),
      field("arch", &Row::arch),
      field("version", &Row::version),
      field("vendor", &Row::vendor),
      computed("purl", &Row::purl, &computed_purl),
      computed("cpe", &Row::cpe, &computed_cpe),
      field("scope", &Row::scope),
      field("scope_id", &Row::scope_id),
      field("product_code", &Row::product_code),
      field("registry_subkey", &Row::registry_subkey),
      field("installer", &Row::installer),
      field("appx_package_full_name", &Row::appx_package_full_name),
      field("appx_package_family_name", &Row::appx_package_family_name),
      field("appx_scope", &Row::appx_scope),
      field("supplier", &Row::supplier),
      field("license_spdx", &Row::license_spdx),
  };
  static constexpr auto entry = std::tuple{
      field("kind", &Row::kind),
      field("source", &Row::source),
      field("name", &Row::name),
      field("version", &Row::version),
      field("arch", &Row::arch),
      field("scope", &Row::scope),
      omit_empty("scope_id", &Row::scope_id),
      omit_empty("scope_label", &Row::scope_label),
      field("vendor", &Row::vendor),
      field("installed_at", &Row::installed_at),
      field("superseded", &Row::superseded),
      field("purl", &Row::purl),
      field("cpe", &Row::cpe),
      field("license_spdx", &Row::license_spdx),
      field("supplier", &Row::supplier),
      field("registry_subkey", &Row::registry_subkey),
      field("installer", &Row::installer),
      field("product_code", &Row::product_code),
      field("appx_package_full_name", &Row::appx_package_full_name),
      field("appx_package_family_name", &Row::appx_package_family_name),
      field("appx_scope", &Row::appx_scope),
  };

  // A row left out of a full report: its sample's source, version and
  // identifier (none where nullptr), and the members its warning names.
  static constexpr auto excluded_source = &Row::source;
  static constexpr auto excluded_version = &Row::version;
  static constexpr auto excluded_identifier = nullptr;
  static constexpr auto excluded_logged = std::tuple{field("kind", &Row::kind), field("source", &Row::source),
                                                     field("name", &Row::name), field("version", &Row::version)};
};

template <>
struct Kind<HardwareRow> {
  using Row = HardwareRow;
  static constexpr KindTexts texts{
      .name = "hardware",
      .domain = "hbom",
      .request_full = "request_hw_full",
      .full_topic_suffix = "inventory/report/hw-full",
      .digest_topic = &InventoryTopics::hw_digest_topic,
      .full_topic = &InventoryTopics::hw_full_topic,
      .table = "hw_inventory",
      .order = "kind, identifier, name",
      .meta_table = "hw_inventory_meta",
      .meta_upsert_context = "upsert hw inventory meta",
      .replace_clears_superseded = false,
      .excluded_warning =
          "hardware inventory entry alone exceeds the chunk cap; excluding it from this report (W8 review-4 item 5)",
      .excluded_summary = "hardware full report excluded oversized entries",
      .warn_single = false,
  };

  static constexpr auto columns = std::tuple{
      field("kind", &Row::kind),
      field("name", &Row::name),
      field("identifier", &Row::identifier),
      field("vendor", &Row::vendor),
      field("model", &Row::model),
      field("version", &Row::version),
      field("capacity", &Row::capacity),
      field("properties_json", &Row::properties),
      field("collected_at", &Row::collected_at),
  };

  static constexpr auto digest = std::tuple{
      field("kind", &Row::kind),         field("identifier", &Row::identifier), field("name", &Row::name),
      field("vendor", &Row::vendor),     field("model", &Row::model),           field("version", &Row::version),
      field("capacity", &Row::capacity),
  };
  static constexpr auto entry = std::tuple{
      field("kind", &Row::kind),
      field("name", &Row::name),
      field("identifier", &Row::identifier),
      field("vendor", &Row::vendor),
      field("model", &Row::model),
      field("version", &Row::version),
      field("capacity", &Row::capacity),
      field("properties", &Row::properties),
      field("superseded", &Row::superseded),
  };

  static constexpr auto excluded_source = nullptr;
  static constexpr auto excluded_version = &Row::version;
  static constexpr auto excluded_identifier = &Row::identifier;
  static constexpr auto excluded_logged =
      std::tuple{field("kind", &Row::kind), field("name", &Row::name), field("identifier", &Row::identifier)};
};

template <>
struct Kind<PolicyRow> {
  using Row = PolicyRow;
  static constexpr KindTexts texts{
      .name = "policy",
      .domain = "pbom",
      .request_full = "request_policy_full",
      .full_topic_suffix = "inventory/report/policy-full",
      .digest_topic = &InventoryTopics::policy_digest_topic,
      .full_topic = &InventoryTopics::policy_full_topic,
      .table = "policy_inventory",
      .order = "kind, source, scope, identifier",
      .meta_table = "policy_inventory_meta",
      .meta_upsert_context = "upsert policy inventory meta",
      .replace_clears_superseded = false,
      .excluded_warning =
          "policy inventory entry alone exceeds the chunk cap; excluding it from this report (W8 review-4 item 5)",
      .excluded_summary = "policy full report excluded oversized entries",
      .warn_single = false,
  };

  static constexpr auto columns = std::tuple{
      field("kind", &Row::kind),
      field("source", &Row::source),
      field("scope", &Row::scope),
      field("identifier", &Row::identifier),
      field("name", &Row::name),
      field("category", &Row::category),
      field("value", &Row::value),
      field("enforced", &Row::enforced),
      field("authority", &Row::authority),
      field("properties_json", &Row::properties),
      field("collected_at", &Row::collected_at),
  };

  static constexpr auto digest = std::tuple{
      field("kind", &Row::kind),           field("source", &Row::source),
      field("scope", &Row::scope),         field("identifier", &Row::identifier),
      field("name", &Row::name),           field("category", &Row::category),
      field("value", &Row::value),         field("enforced", &Row::enforced),
      field("authority", &Row::authority),
  };
  static constexpr auto entry = std::tuple{
      field("kind", &Row::kind),
      field("source", &Row::source),
      field("scope", &Row::scope),
      field("identifier", &Row::identifier),
      field("name", &Row::name),
      field("category", &Row::category),
      field("value", &Row::value),
      field("enforced", &Row::enforced),
      field("authority", &Row::authority),
      field("properties", &Row::properties),
      field("superseded", &Row::superseded),
  };

  static constexpr auto excluded_source = &Row::source;
  static constexpr auto excluded_version = nullptr;
  static constexpr auto excluded_identifier = &Row::identifier;
  static constexpr auto excluded_logged = std::tuple{field("kind", &Row::kind), field("source", &Row::source),
                                                     field("name", &Row::name), field("identifier", &Row::identifier)};
};

// The kinds, in the order the sweeps and reports run them.
using RowTypes = std::tuple<InventoryRow, HardwareRow, PolicyRow>;

// Calls `f.template operator()<Row>()` for each kind's row type, in order.
template <class F>
void for_each_kind(F&& f) {
  [&]<class... Rows>(std::tuple<Rows...>*) { (f.template operator()<Rows>(), ...); }(static_cast<RowTypes*>(nullptr));
}

// Each field of `fields` (a tuple of Field) in order.
template <class Fields, class F>
void for_each_field(const Fields& fields, F&& f) {
  std::apply([&](const auto&... one) { (f(one), ...); }, fields);
}

}  // namespace zorvik_agent::inventory::store
