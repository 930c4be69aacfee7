// The replication's ingest control, read from the cloud's control topic.
//
// Properties: what decodes came from a document the strict reader takes; the
// same fields written as the array form decode to the same message; the
// acknowledgement of a decoded control encodes and reads back with the
// control's id and identity.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "common/json.hpp"
#include "wire/messages.hpp"

namespace wire = zorvik::sqlite_replication::wire;

namespace {

zorvik::Json array_form(const wire::ControlMessage& m) {
  zorvik::Json rows = zorvik::Json::array();
  for (const auto& r : m.rows) rows.push_back(zorvik::Json::array({r.pk, r.values, r.cloud_version}));
  zorvik::Json watermark = m.server_watermark ? zorvik::Json(*m.server_watermark) : zorvik::Json(nullptr);
  return zorvik::Json::array({m.control_id, m.control_kind, m.source_table, m.source_alias, m.config_generation,
                              m.config_policy_id, m.config_policy_revision, m.batch_id, m.segment_kind, watermark,
                              m.reason, m.presigned_url, m.presigned_url_expires_at, rows});
}

bool same(const wire::ControlMessage& a, const wire::ControlMessage& b) {
  if (a.rows.size() != b.rows.size()) return false;
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    if (a.rows[i].pk != b.rows[i].pk || a.rows[i].values != b.rows[i].values ||
        a.rows[i].cloud_version != b.rows[i].cloud_version) {
      return false;
    }
  }
  return a.control_id == b.control_id && a.control_kind == b.control_kind && a.source_table == b.source_table &&
         a.identity() == b.identity() && a.batch_id == b.batch_id && a.segment_kind == b.segment_kind &&
         a.server_watermark == b.server_watermark && a.reason == b.reason && a.presigned_url == b.presigned_url &&
         a.presigned_url_expires_at == b.presigned_url_expires_at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto m = wire::decode_control_message(payload);
  if (!m) {
    (void)m.error().render();
    return 0;
  }
  FUZZ_CHECK(zorvik::parse_json_strict(payload).has_value());

  auto again = wire::decode_control_message(array_form(*m).dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same(*m, *again));

  wire::IngestAck ack;
  ack.control_id = m->control_id;
  ack.identity = m->identity();
  auto bytes = wire::encode_ingest_ack(ack);
  FUZZ_CHECK(bytes.has_value());
  auto read = zorvik::parse_json_strict(*bytes);
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(zorvik::json_text_member(*read, "control_id") == m->control_id);
  FUZZ_CHECK(zorvik::json_unsigned(zorvik::json_member(*read, "config_generation")).value_or(0) ==
             m->config_generation);
  FUZZ_CHECK(zorvik::json_text_member(*read, "source_alias").value_or("") == m->source_alias);
  return 0;
}
