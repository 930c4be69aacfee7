// The agent profile: its rendered text, the consent check against drifted
// copies, and the build's agent validating the rendered profile from a real
// install root, run isolated in a scratch folder.
#include <gmock/gmock.h>

#include "install/agent_version.hpp"
#include "install/launchd_jobs.hpp"
#include "install/profile_document.hpp"
#include "protocol/json_text.hpp"
#include "root_builder.hpp"
#include "support/agent_environment.hpp"

namespace zorvik::lumbra::testing {
namespace {

using nlohmann::json;

constexpr const char* kTampered =
    "PROFILE_TAMPERED|The agent profile is not the consented read-only profile. The agent was not started.|final|known";

std::string render(bool collectApps, const std::string& certDir = "/Users/ana/certs") {
  return profileDocument("Ana's Mac", "mqtts://broker.example:8883", "dev-1", "zorvik/dev-1", certDir, collectApps);
}

std::string check(const std::string& data, bool collectApps) {
  try {
    assertProfileSafe(data, collectApps);
    return "ok";
  } catch (const LumbraFailure& f) {
    return failureText(f);
  } catch (const JsonTextError&) {
    return "not JSON";
  }
}

TEST(ProfileDocument, RendersTheConsentedProfileForEitherInventoryChoice) {
  for (const bool apps : {false, true}) {
    SCOPED_TRACE(apps);
    const std::string text = render(apps);
    ASSERT_TRUE(text.ends_with("}\n"));
    const json doc = readJsonObject(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_THAT(keys,
                ::testing::ElementsAre("connection", "inventory", "name", "platform", "security", "service-runtime"));
    // The keys in the text itself come in that order too.
    EXPECT_LT(text.find("\"connection\""), text.find("\"inventory\""));
    EXPECT_LT(text.find("\"security\""), text.find("\"service-runtime\""));
    EXPECT_THAT(text, ::testing::HasSubstr(R"("client_key_path": "\/Users\/ana\/certs\/device.key")"));
    const auto sources = doc["inventory"]["disabled_sources"].get<std::vector<std::string>>();
    EXPECT_EQ(sources.size(), apps ? 31u : 32u);
    EXPECT_EQ(sources.front(), "dpkg");
    EXPECT_EQ(sources.back(), "os");
    EXPECT_EQ(std::ranges::count(sources, "app_bundle"), apps ? 0 : 1);
    EXPECT_EQ(doc["service-runtime"]["service_name"], AgentLabel::agent());
    EXPECT_EQ(doc["security"]["max_payload_bytes"], 524288);
    EXPECT_EQ(doc["connection"]["mqtt"]["keep_alive"], "30s");
    EXPECT_EQ(check(text, apps), "ok");
    EXPECT_EQ(check(text, !apps), kTampered);
  }
  EXPECT_THROW(render(false, "/Users/\xFF"), LumbraFailure);
}

TEST(ProfileDocument, AnyDriftFromTheConsentIsRefused) {
  const json good = readJsonObject(render(false));
  auto changed = [&](const std::function<void(json&)>& change) {
    json doc = good;
    change(doc);
    return doc.dump();
  };
  auto reordered = good["inventory"]["disabled_sources"];
  std::swap(reordered[0], reordered[1]);
  const std::vector<std::pair<const char*, std::string>> tampered = {
      {"a remote command", changed([](json& d) { d["security"]["rpc"]["allowed_commands"] = {"uptime"}; })},
      {"certificate renewal on", changed([](json& d) { d["connection"]["cert_renewal"]["enabled"] = true; })},
      {"renewal as 0", changed([](json& d) { d["connection"]["cert_renewal"]["enabled"] = 0; })},
      {"telemetry setting missing", changed([](json& d) { d["security"].erase("expose_sensitive_telemetry"); })},
      {"an ai-access key", changed([](json& d) { d["ai-access"] = nullptr; })},
      {"another service", changed([](json& d) { d["service-runtime"]["service_name"] = "com.other.agent"; })},
      {"sources in another order", changed([&](json& d) { d["inventory"]["disabled_sources"] = reordered; })},
      {"a fifth inventory key", changed([](json& d) { d["inventory"]["extra"] = false; })},
      {"hardware inventory on", changed([](json& d) { d["inventory"]["hbom"] = true; })},
      {"no inventory", changed([](json& d) { d.erase("inventory"); })},
      {"empty", "{}"},
  };
  for (const auto& [name, text] : tampered) EXPECT_EQ(check(text, false), kTampered) << name;
  // What the check does not look at may differ.
  EXPECT_EQ(check(changed([](json& d) {
                    d["name"] = "Other";
                    d["connection"]["server_url"] = "mqtts://elsewhere:1";
                    d["security"]["max_payload_bytes"] = 131072;
                  }),
                  false),
            "ok");
  EXPECT_EQ(check("[" + good.dump() + "]", false),
            "MANIFEST_REJECTED|Release metadata was rejected. Nothing was changed.|final|known");
  EXPECT_EQ(check("{\"name\":", false), "not JSON");
}

class ProfileValidation : public LumbraRoot {};

TEST_F(ProfileValidation, TheBuiltAgentValidatesTheRenderedProfileInIsolation) {
  install();
  const auto agent = placeAgent();
  const fs::path profile = root_ / "config" / "profile.yaml";
  // Validation reads the profile and must leave it and the key as they are;
  // a profile the agent cannot take must fail, so the run is known to read it.
  const std::string good = render(true, (root_ / "certs").string());
  std::string broken = good;
  broken.replace(broken.find("\"30s\""), 5, "\"soon\"");
  for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{{good, true}, {broken, false}}) {
    const std::string outcome = withLayout([&](InstallLayout& layout) {
      InstallLayout::writeSecret(profile, text);
      auto material = [&] {
        auto files = snapshot(layout.root() / "config");
        files.merge(snapshot(layout.root() / "certs"));
        return files;
      };
      const auto before = material();
      const auto scratch = makeVersionScratch();
      if (!scratch) return std::string("no scratch");
      const auto out = runProcess(agent.string(), {"--validate", "--client", profile.string()},
                                  isolatedAgentEnvironment(*scratch, home_.string(), {}), 30.0, *scratch);
      removeScratch(*scratch);
      if (material() != before) return std::string("the profile or the certificates changed");
      return "status " + std::to_string(out.status) + " " + out.stderr;
    });
    EXPECT_THAT(outcome, ::testing::StartsWith(valid ? "status 0" : "status 1")) << outcome;
  }
}

}  // namespace
}  // namespace zorvik::lumbra::testing
