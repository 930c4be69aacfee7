#pragma once
// Plan reports: the JSON object every deployment report is (members in
// ascending byte order of their names), and the two adapters through which
// the plan executor calls back into the engine: its reporter and its
// artefact-URL client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "ota/download/url_grants.hpp"
#include "ota/executor/plan_executor.hpp"
#include "ota/place_file/place_file.hpp"

namespace zorvik_agent::ota::engine {

class OtaEngine;

inline constexpr std::size_t kReportMessageLimit = 2048;

// A message longer than 2048 bytes becomes "…" and its last 2047 bytes, the
// cut moved forward to a character boundary.
std::string cut_report_message(std::string_view message);

// The report object for a target, status, optional message (as `error`) and
// extras; `kind` is "plan".
zorvik::Json build_report_object(const executor::PlanReportTarget& target, std::string_view status,
                                 const std::optional<std::string>& message, const executor::PlanReportExtra& extra);

// Whether a result on the success topic is the deployment's final report.
bool is_terminal_result(const executor::PlanReportTarget& target, std::string_view status);

class EnginePlanReporter final : public executor::PlanReporter {
 public:
  // The engine outlives the executor that reports through it.
  explicit EnginePlanReporter(OtaEngine& engine) : engine_(engine) {}
  void report_step(const executor::PlanReportTarget& target, std::string_view status,
                   const std::optional<std::string>& message, const executor::PlanReportExtra& extra) override;
  void report_component(std::string_view deployment_id, std::string_view component_id, std::string_view status,
                        const std::optional<std::string>& message) override;
  void report_session(std::string_view deployment_id, std::string_view version, std::string_view status,
                      const std::optional<std::string>& message) override;

 private:
  OtaEngine& engine_;
};

// Asks the cloud for an artefact's download URL and waits for the grant: up
// to ten requests, each waiting the engine's grant wait (60 s unless set).
class EngineArtifactUrlClient final : public place_file::ArtifactUrlClient {
 public:
  static constexpr int kGrantAttempts = 10;

  EngineArtifactUrlClient(std::shared_ptr<download::url_grants::UrlGrantRegistry> grants, OtaEngine& engine)
      : grants_(std::move(grants)), engine_(engine) {}
  zorvik::Result<std::string> request_artifact_url(std::string_view deployment_id, std::string_view artifact_id,
                                                   std::string_view step_id, std::uint32_t attempt) override;

 private:
  std::shared_ptr<download::url_grants::UrlGrantRegistry> grants_;
  OtaEngine& engine_;
};

}  // namespace zorvik_agent::ota::engine
