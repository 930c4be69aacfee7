#include "transport/mqtt/codec.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace zorvik_core::mqtt {

using zorvik::Error;
using zorvik::Result;
using zorvik::Status;

namespace {

class CodecCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "mqtt-codec"; }
  std::string message(int ev) const override {
    switch (static_cast<CodecErrc>(ev)) {
      case CodecErrc::malformed:
        return "malformed packet";
      case CodecErrc::too_large:
        return "packet too large";
      case CodecErrc::unsupported:
        return "unsupported packet";
      case CodecErrc::invalid_request:
        return "invalid packet request";
    }
    return "unknown codec error";
  }
};

std::unexpected<Error> codec_fail(CodecErrc code, std::string message) {
  return std::unexpected(Error(std::move(message), make_error_code(code)));
}

std::unexpected<Error> malformed(std::string message) {
  return codec_fail(CodecErrc::malformed, std::move(message));
}

constexpr std::size_t max_string = 65'535;

Status check_utf8_text(std::string_view text, std::string_view what, CodecErrc code = CodecErrc::invalid_request) {
  if (text.size() > max_string)
    return codec_fail(CodecErrc::invalid_request, fmt::format("{} longer than 65535 bytes", what));
  if (!zorvik::is_valid_utf8(text) || text.find('\0') != std::string_view::npos)
    return codec_fail(code, fmt::format("{} is not valid UTF-8 text", what));
  return {};
}

// A rule broken by received bytes makes the packet malformed.
Status as_malformed(Status s) {
  if (!s) return malformed(s.error().message());
  return {};
}

// --- encoding -------------------------------------------------------------

void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void put_string(std::string& out, std::string_view s) {
  put_u16(out, static_cast<std::uint16_t>(s.size()));
  out.append(s);
}

std::size_t length_field_size(std::size_t remaining) {
  if (remaining < 128) return 1;
  if (remaining < 16'384) return 2;
  if (remaining < 2'097'152) return 3;
  return 4;
}

void put_header(std::string& out, std::uint8_t first, std::size_t remaining) {
  out.push_back(static_cast<char>(first));
  do {
    std::uint8_t byte = remaining % 128;
    remaining /= 128;
    if (remaining > 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (remaining > 0);
}

Status check_packet_id(std::uint16_t id, std::string_view what) {
  if (id == 0) return codec_fail(CodecErrc::invalid_request, fmt::format("{} needs a non-zero packet id", what));
  return {};
}

Status check_qos(QoS qos) {
  if (static_cast<std::uint8_t>(qos) > 2) return codec_fail(CodecErrc::invalid_request, "QoS must be 0, 1 or 2");
  return {};
}

Status check_binary(std::string_view data, std::string_view what) {
  if (data.size() > max_string)
    return codec_fail(CodecErrc::invalid_request, fmt::format("{} longer than 65535 bytes", what));
  return {};
}

Result<std::string> body_of(const Connect& p) {
  ZV_TRY(check_utf8_text(p.client_id, "client id"));
  if (p.password && !p.username) return codec_fail(CodecErrc::invalid_request, "a password needs a user name");
  std::string body;
  put_string(body, "MQTT");
  body.push_back(4);
  std::uint8_t flags = 0;
  if (p.clean_session) flags |= 0x02;
  if (p.will) {
    ZV_TRY(check_topic_name(p.will->topic));
    ZV_TRY(check_qos(p.will->qos));
    ZV_TRY(check_binary(p.will->message, "will message"));
    flags |= 0x04 | (static_cast<std::uint8_t>(p.will->qos) << 3);
    if (p.will->retain) flags |= 0x20;
  }
  if (p.username) {
    ZV_TRY(check_utf8_text(*p.username, "user name"));
    flags |= 0x80;
  }
  if (p.password) {
    ZV_TRY(check_binary(*p.password, "password"));
    flags |= 0x40;
  }
  body.push_back(static_cast<char>(flags));
  put_u16(body, p.keep_alive);
  put_string(body, p.client_id);
  if (p.will) {
    put_string(body, p.will->topic);
    put_string(body, p.will->message);
  }
  if (p.username) put_string(body, *p.username);
  if (p.password) put_string(body, *p.password);
  return body;
}

struct Encoded {
  std::uint8_t first;
  std::string body;
};

Result<Encoded> encode_parts(const Packet& packet) {
  return std::visit(
      [](const auto& p) -> Result<Encoded> {
        using T = std::decay_t<decltype(p)>;
        std::string body;
        if constexpr (std::is_same_v<T, Connect>) {
          return Encoded{0x10, ZV_TRY(body_of(p))};
        } else if constexpr (std::is_same_v<T, Connack>) {
          if (static_cast<std::uint8_t>(p.code) > 5)
            return codec_fail(CodecErrc::invalid_request, "unknown CONNACK return code");
          body.push_back(p.session_present ? 1 : 0);
          body.push_back(static_cast<char>(p.code));
          return Encoded{0x20, std::move(body)};
        } else if constexpr (std::is_same_v<T, Publish>) {
          ZV_TRY(check_topic_name(p.topic));
          ZV_TRY(check_qos(p.qos));
          std::uint8_t first = 0x30 | (static_cast<std::uint8_t>(p.qos) << 1);
          if (p.retain) first |= 0x01;
          if (p.qos != QoS::at_most_once) {
            ZV_TRY(check_packet_id(p.packet_id, "PUBLISH"));
            if (p.dup) first |= 0x08;
          }
          body.reserve(2 + p.topic.size() + 2 + p.payload.size());
          put_string(body, p.topic);
          if (p.qos != QoS::at_most_once) put_u16(body, p.packet_id);
          body.append(p.payload);
          return Encoded{first, std::move(body)};
        } else if constexpr (std::is_same_v<T, Puback> || std::is_same_v<T, Unsuback>) {
          ZV_TRY(check_packet_id(p.packet_id, std::is_same_v<T, Puback> ? "PUBACK" : "UNSUBACK"));
          put_u16(body, p.packet_id);
          return Encoded{static_cast<std::uint8_t>(std::is_same_v<T, Puback> ? 0x40 : 0xb0), std::move(body)};
        } else if constexpr (std::is_same_v<T, Subscribe>) {
          ZV_TRY(check_packet_id(p.packet_id, "SUBSCRIBE"));
          if (p.filters.empty()) return codec_fail(CodecErrc::invalid_request, "SUBSCRIBE needs at least one filter");
          put_u16(body, p.packet_id);
          for (const auto& f : p.filters) {
            ZV_TRY(check_topic_filter(f.filter));
            ZV_TRY(check_qos(f.qos));
            put_string(body, f.filter);
            body.push_back(static_cast<char>(f.qos));
          }
          return Encoded{0x82, std::move(body)};
        } else if constexpr (std::is_same_v<T, Suback>) {
          ZV_TRY(check_packet_id(p.packet_id, "SUBACK"));
          if (p.return_codes.empty())
            return codec_fail(CodecErrc::invalid_request, "SUBACK needs at least one return code");
          put_u16(body, p.packet_id);
          for (auto rc : p.return_codes) {
            if (rc > 2 && rc != suback_failure)
              return codec_fail(CodecErrc::invalid_request, "invalid SUBACK return code");
            body.push_back(static_cast<char>(rc));
          }
          return Encoded{0x90, std::move(body)};
        } else if constexpr (std::is_same_v<T, Unsubscribe>) {
          ZV_TRY(check_packet_id(p.packet_id, "UNSUBSCRIBE"));
          if (p.filters.empty()) return codec_fail(CodecErrc::invalid_request, "UNSUBSCRIBE needs at least one filter");
          put_u16(body, p.packet_id);
          for (const auto& f : p.filters) {
            ZV_TRY(check_topic_filter(f));
            put_string(body, f);
          }
          return Encoded{0xa2, std::move(body)};
        } else if constexpr (std::is_same_v<T, Pingreq>) {
          return Encoded{0xc0, {}};
        } else if constexpr (std::is_same_v<T, Pingresp>) {
          return Encoded{0xd0, {}};
        } else {
          static_assert(std::is_same_v<T, Disconnect>);
          return Encoded{0xe0, {}};
        }
      },
      packet);
}

// --- decoding -------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::size_t left() const { return data_.size() - pos_; }
  Result<std::uint8_t> u8(std::string_view what) {
    if (left() < 1) return malformed(fmt::format("truncated {}", what));
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  Result<std::uint16_t> u16(std::string_view what) {
    if (left() < 2) return malformed(fmt::format("truncated {}", what));
    auto v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(data_[pos_]) << 8) |
                                        static_cast<std::uint8_t>(data_[pos_ + 1]));
    pos_ += 2;
    return v;
  }
  Result<std::string_view> bytes(std::string_view what) {
    auto n = ZV_TRY(u16(what));
    if (left() < n) return malformed(fmt::format("truncated {}", what));
    auto s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  Result<std::string> text(std::string_view what) {
    auto s = ZV_TRY(bytes(what));
    ZV_TRY(check_utf8_text(s, what, CodecErrc::malformed));
    return std::string(s);
  }
  std::string_view rest() {
    auto s = data_.substr(pos_);
    pos_ = data_.size();
    return s;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

Result<std::uint16_t> read_packet_id(Reader& r, std::string_view what) {
  auto id = ZV_TRY(r.u16(what));
  if (id == 0) return malformed(fmt::format("{} with packet id 0", what));
  return id;
}

Status expect_flags(std::uint8_t flags, std::uint8_t want, std::string_view what) {
  if (flags != want) return malformed(fmt::format("{} with invalid header flags {:#x}", what, flags));
  return {};
}

Status expect_end(const Reader& r, std::string_view what) {
  if (r.left() != 0) return malformed(fmt::format("{} has {} trailing bytes", what, r.left()));
  return {};
}

Result<Packet> decode_connect(Reader& r) {
  auto name = ZV_TRY(r.bytes("protocol name"));
  if (name != "MQTT") return malformed("CONNECT with unknown protocol name");
  auto level = ZV_TRY(r.u8("protocol level"));
  if (level != 4) return codec_fail(CodecErrc::unsupported, fmt::format("CONNECT with protocol level {}", level));
  auto flags = ZV_TRY(r.u8("connect flags"));
  if (flags & 0x01) return malformed("CONNECT with the reserved flag set");
  Connect c;
  c.clean_session = flags & 0x02;
  bool will = flags & 0x04;
  auto will_qos = static_cast<std::uint8_t>((flags >> 3) & 0x03);
  bool will_retain = flags & 0x20;
  bool has_password = flags & 0x40;
  bool has_username = flags & 0x80;
  if (!will && (will_qos != 0 || will_retain)) return malformed("CONNECT with will flags but no will");
  if (will_qos > 2) return malformed("CONNECT with will QoS 3");
  if (has_password && !has_username) return malformed("CONNECT with a password but no user name");
  c.keep_alive = ZV_TRY(r.u16("keep-alive"));
  c.client_id = ZV_TRY(r.text("client id"));
  if (will) {
    Will w;
    w.topic = ZV_TRY(r.text("will topic"));
    ZV_TRY(as_malformed(check_topic_name(w.topic)));
    w.message = std::string(ZV_TRY(r.bytes("will message")));
    w.qos = static_cast<QoS>(will_qos);
    w.retain = will_retain;
    c.will = std::move(w);
  }
  if (has_username) c.username = ZV_TRY(r.text("user name"));
  if (has_password) c.password = std::string(ZV_TRY(r.bytes("password")));
  ZV_TRY(expect_end(r, "CONNECT"));
  return c;
}

Result<Packet> decode_body(std::uint8_t first, std::string_view body) {
  auto type = first >> 4;
  std::uint8_t flags = first & 0x0f;
  Reader r(body);
  switch (type) {
    case 1:
      ZV_TRY(expect_flags(flags, 0, "CONNECT"));
      return decode_connect(r);
    case 2: {
      ZV_TRY(expect_flags(flags, 0, "CONNACK"));
      if (body.size() != 2) return malformed("CONNACK with remaining length other than 2");
      auto ack_flags = ZV_TRY(r.u8("CONNACK flags"));
      auto code = ZV_TRY(r.u8("CONNACK return code"));
      if (ack_flags & 0xfe) return malformed("CONNACK with reserved flags set");
      if (code > 5) return malformed(fmt::format("CONNACK with unknown return code {}", code));
      if (code != 0 && (ack_flags & 1)) return malformed("refused CONNACK with session present");
      return Connack{static_cast<bool>(ack_flags & 1), static_cast<ConnectReturn>(code)};
    }
    case 3: {
      Publish p;
      p.dup = flags & 0x08;
      auto qos = static_cast<std::uint8_t>((flags >> 1) & 0x03);
      if (qos == 3) return malformed("PUBLISH with QoS 3");
      if (qos == 0 && p.dup) return malformed("QoS 0 PUBLISH with the DUP flag");
      p.qos = static_cast<QoS>(qos);
      p.retain = flags & 0x01;
      p.topic = ZV_TRY(r.text("topic name"));
      ZV_TRY(as_malformed(check_topic_name(p.topic)));
      if (qos > 0) p.packet_id = ZV_TRY(read_packet_id(r, "PUBLISH"));
      p.payload = std::string(r.rest());
      return p;
    }
    case 4:
    case 11: {
      auto what = type == 4 ? "PUBACK" : "UNSUBACK";
      ZV_TRY(expect_flags(flags, 0, what));
      if (body.size() != 2) return malformed(fmt::format("{} with remaining length other than 2", what));
      auto id = ZV_TRY(read_packet_id(r, what));
      if (type == 4) return Puback{id};
      return Unsuback{id};
    }
    case 5:
    case 6:
    case 7:
      return codec_fail(CodecErrc::unsupported, fmt::format("{} is not supported: QoS 2 is not used",
                                                            packet_type_name(static_cast<PacketType>(type))));
    case 8:
    case 10: {
      bool sub = type == 8;
      auto what = sub ? "SUBSCRIBE" : "UNSUBSCRIBE";
      ZV_TRY(expect_flags(flags, 0x02, what));
      auto id = ZV_TRY(read_packet_id(r, what));
      Subscribe s{id, {}};
      Unsubscribe u{id, {}};
      while (r.left() > 0) {
        auto filter = ZV_TRY(r.text("topic filter"));
        ZV_TRY(as_malformed(check_topic_filter(filter)));
        if (sub) {
          auto q = ZV_TRY(r.u8("requested QoS"));
          if (q > 2) return malformed("SUBSCRIBE with invalid requested QoS");
          s.filters.push_back({std::move(filter), static_cast<QoS>(q)});
        } else {
          u.filters.push_back(std::move(filter));
        }
      }
      if (sub ? s.filters.empty() : u.filters.empty()) return malformed(fmt::format("{} without filters", what));
      if (sub) return s;
      return u;
    }
    case 9: {
      ZV_TRY(expect_flags(flags, 0, "SUBACK"));
      Suback s;
      s.packet_id = ZV_TRY(read_packet_id(r, "SUBACK"));
      if (r.left() == 0) return malformed("SUBACK without return codes");
      for (auto c : r.rest()) {
        auto rc = static_cast<std::uint8_t>(c);
        if (rc > 2 && rc != suback_failure) return malformed(fmt::format("SUBACK with invalid return code {:#x}", rc));
        s.return_codes.push_back(rc);
      }
      return s;
    }
    case 12:
    case 13:
    case 14: {
      auto what = packet_type_name(static_cast<PacketType>(type));
      ZV_TRY(expect_flags(flags, 0, what));
      if (!body.empty()) return malformed(fmt::format("{} with a body", what));
      if (type == 12) return Pingreq{};
      if (type == 13) return Pingresp{};
      return Disconnect{};
    }
    default:
      return malformed(fmt::format("reserved packet type {}", type));
  }
}

bool valid_level_chars(std::string_view level, bool filter) {
  if (!filter) return level.find_first_of("+#") == std::string_view::npos;
  if (level == "+" || level == "#") return true;
  return level.find_first_of("+#") == std::string_view::npos;
}

Status check_topic(std::string_view topic, bool filter) {
  auto what = filter ? "topic filter" : "topic name";
  if (topic.empty()) return codec_fail(CodecErrc::invalid_request, fmt::format("empty {}", what));
  ZV_TRY(check_utf8_text(topic, what));
  std::size_t start = 0;
  for (;;) {
    auto slash = topic.find('/', start);
    auto level = topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!valid_level_chars(level, filter))
      return codec_fail(CodecErrc::invalid_request,
                        fmt::format("invalid wildcard in {} {}", what, zorvik::quoted(topic)));
    if (slash == std::string_view::npos) break;
    if (level == "#")
      return codec_fail(CodecErrc::invalid_request,
                        fmt::format("'#' not last in topic filter {}", zorvik::quoted(topic)));
    start = slash + 1;
  }
  return {};
}

}  // namespace

const std::error_category& codec_category() {
  static CodecCategory category;
  return category;
}

Status check_topic_name(std::string_view topic) {
  return check_topic(topic, false);
}
Status check_topic_filter(std::string_view filter) {
  return check_topic(filter, true);
}

std::size_t publish_packet_size(std::string_view topic, std::size_t payload_size, QoS qos) {
  std::size_t remaining = 2 + topic.size() + (qos == QoS::at_most_once ? 0 : 2) + payload_size;
  return 1 + length_field_size(remaining) + remaining;
}

void encode_publish_head(std::string_view topic, std::size_t payload_size, QoS qos, bool retain, bool dup,
                         std::uint16_t packet_id, std::string& out) {
  std::uint8_t first = 0x30 | (static_cast<std::uint8_t>(qos) << 1);
  if (retain) first |= 0x01;
  if (qos != QoS::at_most_once && dup) first |= 0x08;
  put_header(out, first, 2 + topic.size() + (qos == QoS::at_most_once ? 0 : 2) + payload_size);
  put_string(out, topic);
  if (qos != QoS::at_most_once) put_u16(out, packet_id);
}

Status encode(const Packet& packet, std::string& out) {
  auto parts = ZV_TRY(encode_parts(packet));
  if (parts.body.size() > max_remaining_length)
    return codec_fail(CodecErrc::too_large, fmt::format("{} of {} bytes exceeds the MQTT limit",
                                                        packet_type_name(packet_type(packet)), parts.body.size()));
  put_header(out, parts.first, parts.body.size());
  out.append(parts.body);
  return {};
}

Result<std::optional<Packet>> Decoder::next() {
  if (failed_) return std::unexpected(*failed_);
  auto fail_with = [&](Error e) -> Result<std::optional<Packet>> {
    failed_ = e;
    buffer_.clear();
    offset_ = 0;
    return std::unexpected(std::move(e));
  };
  auto settle = [&] {
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    } else if (offset_ > 65'536 && offset_ * 2 > buffer_.size()) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
  };
  auto drop = [&] {
    const std::size_t n = std::min(skip_, buffer_.size() - offset_);
    offset_ += n;
    skip_ -= n;
    settle();
  };
  if (skip_ > 0) {
    drop();
    if (skip_ > 0) return std::nullopt;
  }
  std::string_view avail(buffer_.data() + offset_, buffer_.size() - offset_);
  if (avail.size() < 2) return std::nullopt;
  std::size_t remaining = 0;
  std::size_t header = 1;
  for (int i = 0;; ++i) {
    if (i == 4)
      return fail_with(Error("remaining length longer than four bytes", make_error_code(CodecErrc::malformed)));
    if (header >= avail.size()) return std::nullopt;
    auto byte = static_cast<std::uint8_t>(avail[header++]);
    remaining |= static_cast<std::size_t>(byte & 0x7f) << (7 * i);
    if (!(byte & 0x80)) break;
  }
  const auto first = static_cast<std::uint8_t>(avail[0]);
  if (header + remaining > max_packet_size_ && (first >> 4) == 3 && remaining >= 2) {
    // A PUBLISH too large to hold: only what comes before its payload (a
    // topic of at most 65,535 bytes and a packet id) is buffered.
    if (avail.size() < header + 2) return std::nullopt;
    const std::size_t topic_len = static_cast<std::size_t>(static_cast<std::uint8_t>(avail[header]) << 8 |
                                                           static_cast<std::uint8_t>(avail[header + 1]));
    const std::size_t head = 2 + topic_len + (((first >> 1) & 0x03) != 0 ? 2 : 0);
    if (head <= remaining) {
      if (avail.size() < header + head) return std::nullopt;
      auto packet = decode_body(first, avail.substr(header, head));
      if (!packet) return fail_with(std::move(packet.error()));
      std::get<Publish>(*packet).dropped_size = header + remaining;
      offset_ += header + head;
      skip_ = remaining - head;
      drop();
      return std::optional<Packet>(std::move(*packet));
    }
  }
  if (header + remaining > max_packet_size_)
    return fail_with(
        Error(fmt::format("packet of {} bytes exceeds the maximum of {} bytes", header + remaining, max_packet_size_),
              make_error_code(CodecErrc::too_large)));
  if (avail.size() < header + remaining) {
    buffer_.reserve(offset_ + header + remaining);
    return std::nullopt;
  }
  auto packet = decode_body(first, avail.substr(header, remaining));
  if (!packet) return fail_with(std::move(packet.error()));
  offset_ += header + remaining;
  settle();
  return std::optional<Packet>(std::move(*packet));
}

Result<Packet> decode_one(std::string_view bytes, std::size_t max_packet_size) {
  Decoder d(max_packet_size);
  d.feed(bytes);
  auto p = ZV_TRY(d.next());
  if (!p) return malformed("truncated packet");
  if (auto* pub = std::get_if<Publish>(&*p); pub && pub->dropped_size > bytes.size())
    return malformed("truncated packet");
  if (d.buffered() != 0) return malformed("bytes after the packet");
  return std::move(*p);
}

const char* packet_type_name(PacketType type) {
  switch (type) {
    case PacketType::connect:
      return "CONNECT";
    case PacketType::connack:
      return "CONNACK";
    case PacketType::publish:
      return "PUBLISH";
    case PacketType::puback:
      return "PUBACK";
    case PacketType::pubrec:
      return "PUBREC";
    case PacketType::pubrel:
      return "PUBREL";
    case PacketType::pubcomp:
      return "PUBCOMP";
    case PacketType::subscribe:
      return "SUBSCRIBE";
    case PacketType::suback:
      return "SUBACK";
    case PacketType::unsubscribe:
      return "UNSUBSCRIBE";
    case PacketType::unsuback:
      return "UNSUBACK";
    case PacketType::pingreq:
      return "PINGREQ";
    case PacketType::pingresp:
      return "PINGRESP";
    case PacketType::disconnect:
      return "DISCONNECT";
  }
  return "UNKNOWN";
}

PacketType packet_type(const Packet& packet) {
  static constexpr PacketType types[] = {PacketType::connect,     PacketType::connack,   PacketType::publish,
                                         PacketType::puback,      PacketType::subscribe, PacketType::suback,
                                         PacketType::unsubscribe, PacketType::unsuback,  PacketType::pingreq,
                                         PacketType::pingresp,    PacketType::disconnect};
  return types[packet.index()];
}

std::string describe(const Packet& packet) {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Connect>) {
          return fmt::format("Connect(client_id={}, keep_alive={}, clean_session={}, username={})",
                             zorvik::quoted(p.client_id), p.keep_alive, p.clean_session,
                             p.username ? zorvik::quoted(*p.username) : "none");
        } else if constexpr (std::is_same_v<T, Connack>) {
          return fmt::format("ConnAck(session_present={}, code={})", p.session_present, static_cast<int>(p.code));
        } else if constexpr (std::is_same_v<T, Publish>) {
          return fmt::format("Publish(topic={}, qos={}, pkid={}, retain={}, dup={}, payload={} bytes)",
                             zorvik::quoted(p.topic), static_cast<int>(p.qos), p.packet_id, p.retain, p.dup,
                             p.payload.size());
        } else if constexpr (std::is_same_v<T, Puback>) {
          return fmt::format("PubAck(pkid={})", p.packet_id);
        } else if constexpr (std::is_same_v<T, Subscribe>) {
          std::string filters;
          for (const auto& f : p.filters)
            filters +=
                fmt::format("{}{}@{}", filters.empty() ? "" : ", ", zorvik::quoted(f.filter), static_cast<int>(f.qos));
          return fmt::format("Subscribe(pkid={}, filters=[{}])", p.packet_id, filters);
        } else if constexpr (std::is_same_v<T, Suback>) {
          std::string codes;
          for (auto c : p.return_codes) codes += fmt::format("{}{:#04x}", codes.empty() ? "" : ", ", c);
          return fmt::format("SubAck(pkid={}, return_codes=[{}])", p.packet_id, codes);
        } else if constexpr (std::is_same_v<T, Unsubscribe>) {
          std::string filters;
          for (const auto& f : p.filters)
            filters += fmt::format("{}{}", filters.empty() ? "" : ", ", zorvik::quoted(f));
          return fmt::format("Unsubscribe(pkid={}, filters=[{}])", p.packet_id, filters);
        } else if constexpr (std::is_same_v<T, Unsuback>) {
          return fmt::format("UnsubAck(pkid={})", p.packet_id);
        } else if constexpr (std::is_same_v<T, Pingreq>) {
          return "PingReq";
        } else if constexpr (std::is_same_v<T, Pingresp>) {
          return "PingResp";
        } else {
          return "Disconnect";
        }
      },
      packet);
}

}  // namespace zorvik_core::mqtt
