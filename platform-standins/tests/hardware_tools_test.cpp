// The sysctl, nettop and system_profiler stand-ins, run as programs over the
// real machine and over fixture trees (ZORVIK_STANDIN_HOST_ROOT).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/env.hpp"

namespace {

using zorvik::testing::ProcessResult;
using zorvik::testing::RunOptions;
using zorvik::testing::TempDir;

ProcessResult run_tool(const std::string& tool, const std::vector<std::string>& args,
                       const std::optional<std::string>& host_root = std::nullopt) {
  RunOptions o;
  o.args = {zorvik::testing::bin_path(tool).string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env["ZORVIK_STANDIN_HOST_ROOT"] = host_root;
  return zorvik::testing::run_process(o);
}

// A machine with 4 logical processors on 2 cores, 16 GB and DMI identity.
void write_cpu_fixture(const TempDir& root) {
  std::string cpuinfo;
  for (int i = 0; i < 4; ++i) {
    cpuinfo += "processor\t: " + std::to_string(i) + "\nmodel name\t: Fixture CPU @ 2.40GHz\n";
    cpuinfo += "physical id\t: 0\ncore id\t\t: " + std::to_string(i / 2) + "\n\n";
  }
  root.write("proc/cpuinfo", cpuinfo);
  root.write("proc/meminfo", "MemTotal:       16318412 kB\nMemFree:         1000 kB\n");
  root.write("sys/class/dmi/id/product_name", "Fixture Box 9\n");
  const std::string cache = "sys/devices/system/cpu/cpu0/cache/";
  root.write(cache + "index0/level", "1\n");
  root.write(cache + "index0/type", "Data\n");
  root.write(cache + "index0/size", "48K\n");
  root.write(cache + "index1/level", "2\n");
  root.write(cache + "index1/type", "Instruction\n");
  root.write(cache + "index1/size", "64K\n");
  root.write(cache + "index2/level", "2\n");
  root.write(cache + "index2/type", "Unified\n");
  root.write(cache + "index2/size", "1280K\n");
  root.write(cache + "index3/level", "3\n");
  root.write(cache + "index3/type", "Unified\n");
  root.write(cache + "index3/size", "12M\n");
}

TEST(SysctlStandIn, AnswersNamesFromTheMachineFactsAndRefusesTheRest) {
  TempDir root;
  write_cpu_fixture(root);
  struct Case {
    std::string name;
    std::optional<std::string> value;  // none: refused
  };
  const std::vector<Case> cases = {
      {"hw.memsize", "16710053888"},
      {"hw.ncpu", "4"},
      {"machdep.cpu.core_count", "2"},
      {"hw.l2cachesize", "1310720"},
      {"hw.l3cachesize", "12582912"},
      {"machdep.cpu.brand_string", "Fixture CPU @ 2.40GHz"},
      {"hw.model", "Fixture Box 9"},
      {"hw.perflevel0.physicalcpu", std::nullopt},
      {"hw.perflevel0.logicalcpu", std::nullopt},
      {"hw.perflevel1.physicalcpu", std::nullopt},
      {"hw.perflevel1.logicalcpu", std::nullopt},
      {"hw.perflevel0.l2cachesize", std::nullopt},
      {"hw.perflevel1.l2cachesize", std::nullopt},
      {"kern.no_such_name", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_tool("sysctl", {"-n", c.name}, root.path().string());
    if (c.value) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, *c.value + "\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "sysctl: unknown oid '" + c.name + "'\n");
    }
  }
}

TEST(SysctlStandIn, ManyNamesAndMissingFacts) {
  TempDir root;
  root.write("proc/meminfo", "MemTotal: 1024 kB\n");
  // No cache folders, no core ids, no DMI: those names are refused while the
  // others in the same run are still answered, in order.
  root.write("proc/cpuinfo", "processor : 0\nprocessor : 1\n");
  auto r = run_tool("sysctl", {"-n", "hw.ncpu", "hw.l2cachesize", "hw.memsize", "hw.model"}, root.path().string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "2\n1048576\n");
  EXPECT_EQ(r.err, "sysctl: unknown oid 'hw.l2cachesize'\nsysctl: unknown oid 'hw.model'\n");

  // Without -n each answer is named.
  r = run_tool("sysctl", {"hw.ncpu"}, root.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "hw.ncpu: 2\n");

  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-n"}, {"-a"}}) {
    r = run_tool("sysctl", args, root.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage"), std::string::npos);
  }
}

TEST(SysctlStandIn, AnswersOnThisMachine) {
  auto r = run_tool("sysctl", {"-n", "hw.memsize", "hw.ncpu", "machdep.cpu.core_count"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<long long> values;
  std::size_t start = 0;
  for (auto nl = r.out.find('\n'); nl != std::string::npos; start = nl + 1, nl = r.out.find('\n', start))
    values.push_back(std::stoll(r.out.substr(start, nl - start)));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_GT(values[0], 0);
  EXPECT_EQ(values[1], ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_GT(values[2], 0);
  EXPECT_LE(values[2], values[1]);
}

TEST(NettopStandIn, ReportsTheProcessCountersUnderTheHeader) {
  const std::string pid = std::to_string(::getpid());
  auto r = run_tool("nettop", {"-P", "-L1", "-x", "-J", "bytes_in,bytes_out", "-p", pid});
  ASSERT_EQ(r.status, 0) << r.err;
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(r.out.substr(0, nl), ",bytes_in,bytes_out,");
  std::string line = r.out.substr(nl + 1);
  ASSERT_TRUE(line.ends_with(",\n")) << line;
  auto c1 = line.find(',');
  auto c2 = line.find(',', c1 + 1);
  EXPECT_TRUE(line.substr(0, c1).ends_with("." + pid));
  EXPECT_GT(std::stoull(line.substr(c1 + 1, c2 - c1 - 1)), 0u);  // this test has read its own program

  // Scripted counters; a comma in the command name cannot shift the fields.
  TempDir root;
  root.write("proc/42/io", "rchar: 1000\nwchar: 250\nsyscr: 3\nread_bytes: 0\n");
  root.write("proc/42/comm", "cr,oc\n");
  r = run_tool("nettop", {"-P", "-L", "1", "-x", "-J", "bytes_in,bytes_out", "-p", "42"}, root.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ",bytes_in,bytes_out,\ncr_oc.42,1000,250,\n");
  // A process that is gone: the header alone.
  r = run_tool("nettop", {"-P", "-L1", "-x", "-J", "bytes_in,bytes_out", "-p", "43"}, root.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ",bytes_in,bytes_out,\n");
  // Forms it does not offer are refused.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-P", "-L1", "-x", "-J", "bytes_in,rx_dupe", "-p", "42"},
                                             {"-P", "-L", "5", "-x", "-J", "bytes_in", "-p", "42"},
                                             {"-P", "-L1", "-x", "-J", "bytes_in"},
                                             {"-P", "-L1", "-x", "-J", "bytes_in", "-p", "x"}}) {
    r = run_tool("nettop", args, root.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("usage"), std::string::npos);
  }
}

}  // namespace
