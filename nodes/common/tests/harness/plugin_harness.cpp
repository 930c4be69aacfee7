// Loads a node plug-in and calls its C exports the way a test asks, so that
// the tests can run a plug-in in a process of its own (as another user, with
// a preloaded library, ...). Usage:
//
//   zorvik-plugin-harness <plug-in> <call>...
//
// Calls (words of the command line):
//   abi                                  node_abi_version
//   domain|capabilities|health <buffer>  the string exports
//   invoke <buffer> <op> <request>       node_invoke
// <buffer> is a capacity in bytes, "nobuf" (no buffer, capacity 1 MiB) or
// "nolen" (a 1 MiB buffer and no length pointer); <op> and <request> are the
// bytes in hexadecimal (a NUL is appended), or "-" for a null pointer.
//
// For each call (abi included) one line of JSON: {"rc":R,"len":L,"text":"H","untouched":U,
// "guard":G} with R the return value, L the stored length (null when the
// length variable was left alone), H the hexadecimal of the first L buffer
// bytes (empty when L is null or above the capacity), U whether no byte of
// the buffer changed and G whether the byte just past the capacity is
// unchanged. Exit status 0, or 2 for a usage or loading error.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using StringFn = std::int32_t (*)(std::uint8_t*, std::uint64_t, std::uint64_t*);
using InvokeFn = std::int32_t (*)(const char*, const char*, std::uint8_t*, std::uint64_t, std::uint64_t*);
using AbiFn = std::uint32_t (*)();

constexpr std::uint8_t kFill = 0xA5;
constexpr std::uint64_t kUnset = ~std::uint64_t{0};
constexpr std::uint64_t kLarge = 1 << 20;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "zorvik-plugin-harness: %s\n", why.c_str());
  std::exit(2);
}

std::string hex(const std::uint8_t* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text == "-") return std::nullopt;
  if (text.size() % 2) usage("odd hexadecimal text");
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    usage("not a hexadecimal digit");
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
  return out;
}

struct Buffer {
  std::vector<std::uint8_t> bytes;  // capacity + 1 guard byte
  std::uint64_t capacity = 0;
  bool null_buffer = false;
  bool null_length = false;
  std::uint64_t length = kUnset;

  explicit Buffer(std::string_view spec) {
    if (spec == "nobuf") {
      null_buffer = true;
      capacity = kLarge;
    } else if (spec == "nolen") {
      null_length = true;
      capacity = kLarge;
    } else {
      capacity = std::stoull(std::string(spec));
    }
    bytes.assign(null_buffer ? 0 : capacity + 1, kFill);
  }
  std::uint8_t* data() { return null_buffer ? nullptr : bytes.data(); }
  std::uint64_t* length_ptr() { return null_length ? nullptr : &length; }

  void report(std::int64_t rc) const {
    bool untouched = true;
    for (std::uint8_t b : bytes) untouched = untouched && b == kFill;
    bool guard = bytes.empty() || bytes.back() == kFill;
    std::string len = length == kUnset ? "null" : std::to_string(length);
    std::string text;
    if (length != kUnset && length <= capacity && !null_buffer) text = hex(bytes.data(), length);
    std::printf("{\"rc\":%lld,\"len\":%s,\"text\":\"%s\",\"untouched\":%s,\"guard\":%s}\n", static_cast<long long>(rc),
                len.c_str(), text.c_str(), untouched ? "true" : "false", guard ? "true" : "false");
  }
};

void* bind(void* library, const char* name) {
  void* symbol = ::dlsym(library, name);
  if (!symbol) usage(std::string("missing export ") + name);
  return symbol;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("usage: zorvik-plugin-harness <plug-in> <call>...");
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) usage(std::string("dlopen: ") + ::dlerror());
  std::vector<std::string_view> words(argv + 2, argv + argc);
  for (std::size_t i = 0; i < words.size();) {
    std::string_view call = words[i++];
    auto next = [&]() -> std::string_view {
      if (i >= words.size()) usage("call " + std::string(call) + " is missing arguments");
      return words[i++];
    };
    if (call == "abi") {
      auto fn = reinterpret_cast<AbiFn>(bind(library, "node_abi_version"));
      std::printf("{\"rc\":%u,\"len\":null,\"text\":\"\",\"untouched\":true,\"guard\":true}\n", fn());
    } else if (call == "domain" || call == "capabilities" || call == "health") {
      auto fn = reinterpret_cast<StringFn>(bind(library, ("node_" + std::string(call)).c_str()));
      Buffer buffer(next());
      std::int32_t rc = fn(buffer.data(), buffer.capacity, buffer.length_ptr());
      buffer.report(rc);
    } else if (call == "invoke") {
      auto fn = reinterpret_cast<InvokeFn>(bind(library, "node_invoke"));
      Buffer buffer(next());
      auto op = unhex(next());
      auto request = unhex(next());
      std::int32_t rc = fn(op ? op->c_str() : nullptr, request ? request->c_str() : nullptr, buffer.data(),
                           buffer.capacity, buffer.length_ptr());
      buffer.report(rc);
    } else {
      usage("unknown call " + std::string(call));
    }
    std::fflush(stdout);
  }
  return 0;
}
