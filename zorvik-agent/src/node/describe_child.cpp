#include "node/describe_child.hpp"

#include <utility>
#include <variant>

#include "common/digest.hpp"
#include "common/fs.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "node/child_outcome.hpp"
#include "node/child_runner.hpp"
#include "node_abi/records.hpp"

namespace zorvik_agent::node {
namespace {

namespace fs = std::filesystem;
using zorvik::Error;
using zorvik::Result;

struct IntrospectArgs {
  std::optional<std::string> path;
  std::optional<std::string> sha256;
};

Result<IntrospectArgs> parse_args(const std::vector<std::string>& arguments) {
  IntrospectArgs out;
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::string& name = arguments[i];
    std::optional<std::string>* slot = nullptr;
    if (name == "--path")
      slot = &out.path;
    else if (name == "--sha256")
      slot = &out.sha256;
    else
      return zorvik::fail("unknown __node-introspect arg: " + name);
    *slot = i + 1 < arguments.size() ? std::optional<std::string>(arguments[i + 1]) : std::nullopt;
  }
  return out;
}

// The copy's digest must equal `want` once the surrounding white space of
// `want` is gone, letters compared without regard to case.
zorvik::Status check_digest(const PluginImage& image, const std::string& want) {
  const std::string& got = image.sha256_hex();
  if (!zorvik::ascii_iequal(got, zorvik::trim(want)))
    return zorvik::fail("sha256 mismatch: got " + got + ", want " + want);
  return {};
}

Result<Introspection> read_introspection_node(const zorvik::JsonNode& node) {
  auto r = ZV_TRY(
      zorvik::JsonRecord::open(node, {"abi_version", "domain", "capabilities", "health"}, "struct NodeIntrospection"));
  Introspection out;
  out.abi_version = ZV_TRY(r.required(0, zorvik::json_u32));
  out.domain = ZV_TRY(r.required(1, zorvik::json_string));
  out.capabilities = ZV_TRY(r.required(2, zorvik::json_raw));
  out.health = ZV_TRY(r.required(3, zorvik::json_raw));
  return out;
}

}  // namespace

zorvik::Status run_introspect_child(const std::vector<std::string>& arguments) {
  const IntrospectArgs args = ZV_TRY(parse_args(arguments));
  if (!args.path) return zorvik::fail("__node-introspect requires --path");
  // Read once: the copy checked is the copy loaded. A file that cannot be
  // read fails as its check or its load would.
  const PluginImage image =
      ZV_TRY_CTX(PluginImage::read(fs::path(*args.path)),
                 args.sha256 ? "read " + *args.path + " for sha256 check" : "dlopen " + *args.path);
  if (args.sha256) ZV_TRY(check_digest(image, *args.sha256));
  // The library is closed again before anything is printed.
  const Introspection introspection = ZV_TRY(dlopen_introspect(image));
  print_child_line(introspection_line(introspection));
  return {};
}

std::string introspection_line(const Introspection& introspection) {
  zorvik::JsonWriter w;
  w.begin_object();
  w.key("abi_version").unsigned_integer(introspection.abi_version);
  w.member("domain", introspection.domain);
  w.key("capabilities").value(introspection.capabilities);
  w.key("health").value(introspection.health);
  w.end_object();
  return w.take() + "\n";
}

Result<Introspection> read_introspection(std::string_view text) {
  auto node = ZV_TRY(zorvik::parse_json_node(text));
  return read_introspection_node(node);
}

Result<Introspection> introspect_in_child(const fs::path& executable, const fs::path& library,
                                          const std::optional<std::string>& sha256, std::chrono::nanoseconds limit) {
  std::vector<std::string> argv = {executable.string(), "__node-introspect", "--path", library.string()};
  if (sha256) {
    argv.emplace_back("--sha256");
    argv.push_back(*sha256);
  }
  ChildRun run = run_with_timeout(argv, "", limit);
  if (auto* gave_up = std::get_if<ReadyOutcome>(&run)) {
    if (gave_up->code == node_abi::return_code::kSpawnFailed)
      return zorvik::fail(Error("spawn __node-introspect child").caused_by(std::move(gave_up->message)));
    return zorvik::fail(std::move(gave_up->message));
  }
  const auto& finished = std::get<FinishedRun>(run);
  if (!finished.success())
    return zorvik::fail("introspection child exited " + finished.status_text() + ": " +
                        child_text(finished.stderr_bytes));
  return zorvik::with_context(read_introspection(child_text(finished.stdout_bytes)), "parse introspection JSON");
}

}  // namespace zorvik_agent::node
