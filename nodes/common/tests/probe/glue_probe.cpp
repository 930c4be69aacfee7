// A plug-in made with the export glue, for the glue's tests.
//
// Each invoke appends the op name and a line feed to the file named by
// GLUE_PROBE_RUNS, so that a test sees what ran. Ops: "echo" answers 0 and
// the request; "refuse" 4 and "refused"; "fail" gives no outcome; "throw"
// throws; any other op 1 and "unknown op". GLUE_PROBE_CAPABILITIES makes
// capabilities "fail" (no record), "throw", or "not_utf8" (a domain that is
// not UTF-8).
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "node_glue/glue.hpp"

namespace {

constexpr std::string_view kOps[] = {"echo", "refuse", "fail", "throw"};
constexpr std::string_view kIdempotent[] = {"refuse", "echo"};
// "fail" has no member: its schema is null.
constexpr std::string_view kSchemas =
    R"({"throw":{},"echo":{"type":"object","required":["x"],"properties":{"x":{"type":"integer"}}},"refuse":{"type":"object"}})";

constexpr node_glue::PluginTexts kProbe{"glue-probe", "Probe health \xE2\x80\x94 fixed."};

std::string_view mode() {
  const char* value = std::getenv("GLUE_PROBE_CAPABILITIES");
  return value ? value : "";
}

void record_run(std::string_view op) {
  const char* path = std::getenv("GLUE_PROBE_RUNS");
  if (!path) return;
  if (std::FILE* file = std::fopen(path, "a")) {
    std::fprintf(file, "%.*s\n", static_cast<int>(op.size()), op.data());
    std::fclose(file);
  }
}

class ProbeNode final : public node_abi::Node {
 public:
  zorvik::Result<node_abi::Capabilities> capabilities() const override {
    if (mode() == "fail") return zorvik::fail("no capabilities");
    if (mode() == "throw") throw std::runtime_error("capabilities threw");
    node_abi::Capabilities record;
    record.domain = mode() == "not_utf8" ? "glue-\xFF" : std::string(kProbe.domain);
    auto ops = node_glue::build_ops(kOps, kIdempotent, kSchemas);
    if (!ops) return std::unexpected(std::move(ops).error());
    record.ops = std::move(*ops);
    return record;
  }

  zorvik::Result<node_abi::Outcome> invoke(std::string_view op, std::string_view request) const override {
    record_run(op);
    if (op == "echo") return node_abi::Outcome{0, std::string(request)};
    if (op == "refuse") return node_abi::Outcome{4, "refused"};
    if (op == "fail") return zorvik::fail("no outcome");
    if (op == "throw") throw std::runtime_error("invoke threw");
    return node_abi::Outcome{1, "unknown op"};
  }
};

}  // namespace

NODE_GLUE_EXPORTS(ProbeNode, kProbe);
