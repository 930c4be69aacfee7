#include "ota/envelope/envelope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <set>

#include "common/json_record.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"
#include "trust/signing/role_keys.hpp"

namespace zorvik_agent::ota::envelope {

namespace {

using manifest::ArtifactBlock;
using manifest::Component;
using manifest::Manifest;
using manifest::Step;
using zorvik::fail;
using zorvik::Result;
using zorvik::Status;

constexpr std::uint8_t kUnsigned = 0;
constexpr std::uint8_t kNegative = 1;
constexpr std::uint8_t kText = 3;
constexpr std::uint8_t kArray = 4;
constexpr char kFalse = '\xf4';
constexpr char kTrue = '\xf5';
constexpr char kNull = '\xf6';

constexpr std::size_t kComponentItems = 10;
constexpr std::size_t kStepItems = 28;

void put_text(std::string_view text, std::string& out) {
  write_header(kText, text.size(), out);
  out.append(text);
}

void put_int(std::int64_t n, std::string& out) {
  if (n >= 0) {
    write_header(kUnsigned, static_cast<std::uint64_t>(n), out);
  } else {
    write_header(kNegative, static_cast<std::uint64_t>(-1 - n), out);
  }
}

void put_bool(bool b, std::string& out) {
  out += b ? kTrue : kFalse;
}

void put_texts(const std::vector<std::string>& texts, std::string& out) {
  write_header(kArray, texts.size(), out);
  for (const auto& t : texts) put_text(t, out);
}

void put_sorted_texts(std::vector<std::string> texts, std::string& out) {
  std::sort(texts.begin(), texts.end());
  put_texts(texts, out);
}

void put_pair(std::string_view a, std::string_view b, std::string& out) {
  write_header(kArray, 2, out);
  put_text(a, out);
  put_text(b, out);
}

template <class T, class Put>
void put_optional(const std::optional<T>& v, Put&& put, std::string& out) {
  if (v) {
    put(*v, out);
  } else {
    out += kNull;
  }
}

void put_opt_text(const std::optional<std::string>& v, std::string& out) {
  put_optional(v, put_text, out);
}

void put_opt_int(const std::optional<std::int32_t>& v, std::string& out) {
  put_optional(v, put_int, out);
}

void put_ints(const std::vector<std::int32_t>& v, std::string& out) {
  write_header(kArray, v.size(), out);
  for (auto n : v) put_int(n, out);
}

std::string sha256_hex_of(std::string_view text) {
  return zorvik::hex_lower(trust::signing::hash_for_signing(text));
}

// The failure policy as its record writes it: retry {max, delay_secs,
// backoff}, rules [{when_exit_code?, when_class?, disposition}], on_exhausted.
std::string failure_policy_hash(const manifest::FailurePolicy& policy) {
  zorvik::JsonWriter w;
  policy.write(w);
  return sha256_hex_of(w.text());
}

Status put_artifact(const ArtifactBlock& block, std::string& out) {
  auto d = ZV_TRY(artifact_digest(block));
  put_pair(d.kind, d.value, out);
  return {};
}

// One step record, 28 items after its header.
Result<std::string> step_record(const Step& s) {
  std::string out;
  write_header(kArray, kStepItems, out);
  put_text(s.role, out);
  put_int(s.position, out);
  put_text(s.primitive, out);

  std::vector<const ArtifactBlock*> blocks;
  if (s.artifact) blocks.push_back(&*s.artifact);
  if (s.artifacts) {
    for (const auto& b : *s.artifacts) blocks.push_back(&b);
  }
  if (s.module && s.module->artifact) blocks.push_back(&*s.module->artifact);
  write_header(kArray, blocks.size(), out);
  for (const auto* b : blocks) ZV_TRY(put_artifact(*b, out));

  put_opt_text(s.params.interpreter, out);
  put_texts(s.params.args, out);
  std::vector<KeyValue> env;
  for (const auto& [k, v] : s.params.env) env.push_back({k, v});
  write_key_value_pairs(env, out);
  put_optional(s.success_exit_codes, put_ints, out);
  put_optional(s.failure_exit_codes, put_ints, out);
  put_int(s.timeout_secs, out);
  put_opt_int(s.stall ? std::optional(s.stall->timeout_secs) : std::nullopt, out);
  put_bool(s.requires_reboot, out);

  if (s.hold) {
    put_text(s.hold->name, out);
    put_opt_int(s.hold->timeout_hours, out);
    put_opt_text(s.hold->on_timeout, out);
  } else {
    out.append(3, kNull);
  }

  if (s.place_file) {
    const auto& p = *s.place_file;
    put_opt_text(p.dest_dir, out);
    if (p.mode) {
      auto mode = zorvik_core::platform::parse_octal_mode(*p.mode);
      if (!mode) return fail(std::move(mode).error().context("parse place_file mode for step envelope"));
      put_int(*mode, out);
    } else {
      out += kNull;
    }
    put_opt_text(p.owner, out);
    put_bool(p.overwrite, out);
  } else {
    out.append(4, kNull);
  }

  if (s.module) {
    put_text(s.module->name, out);
    put_int(s.module->version, out);
  } else {
    out.append(2, kNull);
  }

  std::vector<KeyValue> args;
  if (s.args) {
    for (const auto& [k, v] : *s.args) args.push_back({k, json_value_as_string(v)});
  }
  write_key_value_pairs(args, out);

  put_opt_text(s.failure_policy ? std::optional(failure_policy_hash(*s.failure_policy)) : std::nullopt, out);
  put_opt_text(s.remediation_step_id ? std::optional(json_value_as_string(*s.remediation_step_id)) : std::nullopt, out);

  if (s.rollback) {
    write_header(kArray, 3, out);
    if (s.rollback->artifact) {
      ZV_TRY(put_artifact(*s.rollback->artifact, out));
    } else {
      out += kNull;
    }
    put_text(s.rollback->params.interpreter, out);
    put_texts(s.rollback->params.args, out);
  } else {
    out += kNull;
  }

  put_opt_text(s.params.domain, out);
  put_opt_text(s.params.op, out);
  put_opt_text(s.params.params ? std::optional(sha256_hex_of(zorvik::compact_json(*s.params.params))) : std::nullopt,
               out);
  return out;
}

}  // namespace

void write_header(std::uint8_t major, std::uint64_t argument, std::string& buffer) {
  const auto initial = static_cast<std::uint8_t>(major << 5);
  auto put_be = [&](std::uint8_t additional, int bytes) {
    buffer += static_cast<char>(initial | additional);
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
      buffer += static_cast<char>((argument >> shift) & 0xff);
    }
  };
  if (argument < 24) {
    buffer += static_cast<char>(initial | argument);
  } else if (argument <= 0xff) {
    put_be(24, 1);
  } else if (argument <= 0xffff) {
    put_be(25, 2);
  } else if (argument <= 0xffffffff) {
    put_be(26, 4);
  } else {
    put_be(27, 8);
  }
}

void write_key_value_pairs(const std::vector<KeyValue>& pairs, std::string& buffer) {
  std::vector<const KeyValue*> sorted;
  sorted.reserve(pairs.size());
  for (const auto& p : pairs) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](const KeyValue* a, const KeyValue* b) { return a->key < b->key; });
  write_header(kArray, sorted.size(), buffer);
  for (const auto* p : sorted) put_pair(p->key, p->value, buffer);
}

Result<ArtifactDigest> artifact_digest(const ArtifactBlock& block) {
  if (!block.chunk_manifest) return ArtifactDigest{"object_sha256", block.sha256};
  const auto& m = *block.chunk_manifest;
  if (m.is_object()) {
    auto root = m.find("merkle_root");
    if (root != m.end() && root->is_string()) return ArtifactDigest{"merkle_root", root->get<std::string>()};
  }
  return fail("chunk_manifest missing merkle_root");
}

std::string json_value_as_string(const zorvik::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return zorvik::compact_json(value);
}

Result<std::string> encode_step_envelope(const Manifest& manifest, const Component& component) {
  // Every step first, in manifest order, so that the first faulty step is
  // the one reported.
  std::vector<std::string> steps;
  steps.reserve(component.steps.size());
  for (const auto& s : component.steps) steps.push_back(ZV_TRY(step_record(s)));

  std::string out;
  write_header(kArray, kComponentItems, out);
  put_text(manifest.release_id, out);
  put_text(component.name, out);
  put_int(component.position, out);
  put_sorted_texts(component.depends_on, out);
  write_header(kArray, component.conditions.size(), out);
  for (const auto& c : component.conditions) {
    write_header(kArray, 3, out);
    put_text(c.fact, out);
    put_text(c.op, out);
    put_opt_text(c.value, out);
  }
  if (component.provides) {
    put_pair(component.provides->name, component.provides->version, out);
  } else {
    out += kNull;
  }
  put_sorted_texts(component.clears_provides, out);
  put_bool(component.pin.value_or(false), out);
  put_opt_int(component.confirm_within_secs, out);

  std::vector<std::size_t> order(steps.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Step& x = component.steps[a];
    const Step& y = component.steps[b];
    if (x.role != y.role) return x.role < y.role;
    return x.position < y.position;
  });
  write_header(kArray, steps.size(), out);
  for (auto i : order) out += steps[i];
  return out;
}

Result<std::string> compute_envelope_digest(const Manifest& manifest, const Component& component) {
  return trust::signing::hash_for_signing(ZV_TRY(encode_step_envelope(manifest, component)));
}

Status verify_component_envelope(const Manifest& manifest, const Component& component,
                                 const trust::signing::TrustSet& trust) {
  std::set<std::string> roles;
  for (const auto& r : trust.policy.required_roles) {
    if (!zorvik::trim(r).empty() && r != "platform") roles.insert(r);
  }
  if (roles.empty()) return {};

  for (const auto& sig : component.envelope_signatures) {
    if (sig.role == "platform" && sig.subject == kStepEnvelopeSubject) {
      return fail(fmt::format("platform must not sign subject={}", kStepEnvelopeSubject));
    }
  }

  const std::string digest = ZV_TRY(compute_envelope_digest(manifest, component));
  for (const auto& role : roles) {
    bool candidate = false;
    bool satisfied = false;
    for (const auto& sig : component.envelope_signatures) {
      if (sig.role != role || sig.subject != kStepEnvelopeSubject) continue;
      candidate = true;
      if (trust.verify_digest_for_role(role, digest, sig.signature, sig.key_fingerprint)) {
        satisfied = true;
        break;
      }
    }
    if (!candidate) {
      return fail(fmt::format("missing required signature: role={} subject={}", role, kStepEnvelopeSubject));
    }
    if (!satisfied) {
      return fail(
          fmt::format("step envelope signature verification failed: role={} subject={}", role, kStepEnvelopeSubject));
    }
  }
  return {};
}

}  // namespace zorvik_agent::ota::envelope
