#include "lumbra_app/shell.hpp"

#include <atomic>

#include "platform/linux/host_tools.hpp"
#include "platform/process.hpp"

namespace zorvik::desktop {

const JsonNode* json_member(const JsonNode& object, std::string_view name) {
  for (const auto& m : object.members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

struct CommandReply::Once {
  std::function<void(CommandAnswer)> deliver;
  std::atomic<bool> answered{false};
  ~Once() {
    if (!answered.exchange(true) && deliver) deliver(std::unexpected(std::string("NO_RESULT")));
  }
};

CommandReply::CommandReply(std::function<void(CommandAnswer)> deliver) : once_(std::make_shared<Once>()) {
  once_->deliver = std::move(deliver);
}

void CommandReply::operator()(CommandAnswer answer) const {
  if (once_->answered.exchange(true)) return;
  if (once_->deliver) once_->deliver(std::move(answer));
}

bool CommandReply::answered() const { return once_->answered.load(); }

std::string unknown_command(std::string_view name) { return "unknown command `" + std::string(name) + "`"; }

std::string invalid_args(std::string_view arg, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

namespace {

std::string_view kind_name(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return "a boolean";
    case JsonNode::Kind::Int:
    case JsonNode::Kind::Uint:
    case JsonNode::Kind::Float:
      return "a number";
    case JsonNode::Kind::String:
      return "a string";
    case JsonNode::Kind::Array:
      return "an array";
    case JsonNode::Kind::Object:
      return "an object";
  }
  return "a value";
}

}  // namespace

Result<bool> read_bool_arg(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Bool)
    return std::unexpected(Error("expected a boolean, found " + std::string(kind_name(node.kind))));
  return node.boolean;
}

Result<std::string> read_text_arg(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::String)
    return std::unexpected(Error("expected a string, found " + std::string(kind_name(node.kind))));
  return node.text;
}

namespace {

// "scheme:rest" with a scheme of a letter followed by letters, digits, "+",
// "-" and ".", and no control characters or spaces anywhere.
bool is_address(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size()) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(url[0])) return false;
  for (char c : url.substr(1, colon - 1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

zorvik::Status open_url(const std::string& url) {
  // Only an address: anything else could reach `open` as an option or a file.
  if (!is_address(url)) return std::unexpected(Error("open " + url + ": not an address"));
  auto opened = zorvik_core::platform::run_tool(zorvik_core::platform::host_tools::tool("open"), {url});
  if (!opened) return std::unexpected(std::move(opened).error().context("open " + url));
  return {};
}

}  // namespace zorvik::desktop
