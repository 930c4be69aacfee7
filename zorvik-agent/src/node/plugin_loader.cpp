#include "node/plugin_loader.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/dynamic_library.hpp"
#include "common/file_digest.hpp"
#include "common/text.hpp"
#include "platform/process.hpp"

namespace zorvik_agent::node {
namespace {

namespace fs = std::filesystem;
using zorvik::Error;
using zorvik::Result;
using zorvik_core::platform::path_to_string;
using zorvik_core::platform::utf8_lossy;

// A loaded library, closed when it goes out of scope on every path.
struct LibraryCloser {
  void operator()(void* handle) const { ::dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

Result<Library> open_library(const PluginImage& image) {
  ::dlerror();
  void* handle = ::dlopen(image.load_path().c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return zorvik::fail(Error("dlopen " + path_to_string(image.source())).caused_by(zorvik::dl_error()));
  return Library(handle);
}

// Binds node_abi_version and requires version 1.
zorvik::Status require_abi(void* handle) {
  AbiVersionFn abi = nullptr;
  if (!zorvik::dl_resolve(handle, "node_abi_version", abi)) return zorvik::fail("node_abi_version symbol");
  std::uint32_t version = abi();
  if (version != kNodeAbiVersion)
    return zorvik::fail("node ABI " + std::to_string(version) + " unsupported (zorvik loads 1..=1)");
  return {};
}

// A zero-filled buffer handed to a plug-in. calloc rather than a vector: a
// large block comes zeroed from the kernel, so the pages the plug-in does not
// write are never touched (the 1 MiB of node_invoke is mostly unused).
class ZeroBuffer {
 public:
  explicit ZeroBuffer(std::uint64_t size)
      : data_(static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(size), 1))), size_(data_ ? size : 0) {}
  std::uint8_t* data() const { return data_.get(); }
  std::uint64_t size() const { return size_; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::uint64_t size_;
};

std::string bytes_as_text(const ZeroBuffer& buffer, std::uint64_t length) {
  auto n = static_cast<std::size_t>(std::min(length, buffer.size()));
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(buffer.data()), n));
}

Result<zorvik::Json> read_json_export(StringFn fn, const char* context) {
  auto text = read_string_fn(fn);
  if (!text) return std::unexpected(std::move(text.error()));
  return zorvik::with_context(zorvik::parse_json_strict(*text), context);
}

}  // namespace

Result<PluginImage> PluginImage::read(const fs::path& path) {
  const std::string shown = path_to_string(path);
  zorvik::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return zorvik::fail(Error::from_errno("open " + shown, errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return zorvik::fail(Error::from_errno("open " + shown, errno));
  if (!S_ISREG(st.st_mode)) return zorvik::fail(shown + " is not a regular file");

  PluginImage image;
  image.source_ = path;
  // The copy is sealed once written: neither its bytes nor its size can
  // change from then on, by this process or any other that reaches it.
  image.copy_.reset(::memfd_create("zorvik-node", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!image.copy_.valid()) return zorvik::fail(Error::from_errno("copy " + shown, errno));
  auto digest = zorvik::sha256_copy(file.get(), image.copy_.get());
  if (!digest) return zorvik::fail(std::move(digest.error()).context("copy " + shown));
  if (::fcntl(image.copy_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return zorvik::fail(Error::from_errno("copy " + shown, errno));
  image.sha256_hex_ = zorvik::hex_lower(*digest);
  return image;
}

fs::path PluginImage::load_path() const {
  return fs::path("/proc/self/fd") / std::to_string(copy_.get());
}

Result<PluginAnswer> dlopen_invoke(const PluginImage& image, std::string_view op, std::string_view request) {
  if (op.find('\0') != std::string_view::npos) return zorvik::fail("op contains interior NUL");
  if (request.find('\0') != std::string_view::npos) return zorvik::fail("request_json contains interior NUL");
  const std::string op_text(op);
  const std::string request_text(request);

  auto library = ZV_TRY(open_library(image));
  ZV_TRY(require_abi(library.get()));
  InvokeFn invoke = nullptr;
  if (!zorvik::dl_resolve(library.get(), "node_invoke", invoke)) return zorvik::fail("node_invoke symbol");

  ZeroBuffer buffer(kInvokeBufferBytes);
  std::uint64_t length = 0;
  std::int32_t code = invoke(op_text.c_str(), request_text.c_str(), buffer.data(), buffer.size(), &length);
  if (code == -1) return zorvik::fail("node return_message (" + std::to_string(length) + " bytes) exceeds 1048576 cap");
  return PluginAnswer{code, bytes_as_text(buffer, length)};
}

Result<std::string> read_string_fn(StringFn export_fn) {
  std::uint64_t length = 0;
  std::int32_t result = -1;
  {
    ZeroBuffer buffer(kStringBufferBytes);
    result = export_fn(buffer.data(), buffer.size(), &length);
    if (result == 0) return bytes_as_text(buffer, length);
  }
  if (result == -1) {
    ZeroBuffer exact(length);
    result = export_fn(exact.data(), exact.size(), &length);
    if (result == 0) return bytes_as_text(exact, length);
  }
  return zorvik::fail("node string fn returned " + std::to_string(result));
}

Result<Introspection> dlopen_introspect(const PluginImage& image) {
  auto library = ZV_TRY(open_library(image));
  ZV_TRY(require_abi(library.get()));
  StringFn domain_fn = nullptr;
  StringFn capabilities_fn = nullptr;
  StringFn health_fn = nullptr;
  if (!zorvik::dl_resolve(library.get(), "node_domain", domain_fn)) return zorvik::fail("node_domain symbol");
  if (!zorvik::dl_resolve(library.get(), "node_capabilities", capabilities_fn))
    return zorvik::fail("node_capabilities symbol");
  if (!zorvik::dl_resolve(library.get(), "node_health", health_fn)) return zorvik::fail("node_health symbol");

  Introspection out;
  out.domain = ZV_TRY_CTX(read_string_fn(domain_fn), "read node_domain");
  out.capabilities = ZV_TRY(read_json_export(capabilities_fn, "parse node_capabilities"));
  out.health = ZV_TRY(read_json_export(health_fn, "parse node_health"));
  return out;
}

}  // namespace zorvik_agent::node
