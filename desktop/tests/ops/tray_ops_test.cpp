// The tray's entries on the real operations, in the mock's enrolled
// scenario on the headless shell: "Pause everything" pauses and the entry
// then reads "Resume"; the full-access entry switches the mock's access
// and the page's view follows.
#include <gtest/gtest.h>

#include "../watch/desk.hpp"
#include "common/work_threads.hpp"
#include "lumbra_bridge/app_runner.hpp"
#include "lumbra_ops/tray.hpp"

namespace zorvik::desktop {
namespace {

using zorvik::Json;

const Json* entry(const Json& tray, std::string_view id) {
  for (const auto& e : tray["menu"])
    if (e["id"] == id) return &e;
  return nullptr;
}

TEST(TrayOperations, PauseAndFullAccessActOnTheMockHelper) {
  Lumbra::Options o;
  o.mock = true;
  o.helper = MockHelper{1};
  o.stub = stubs::StubState::for_scenario(1);
  o.runner = app_runner(std::make_shared<mock::MockHelper>(1, nullptr), [] { return helper::World{}; });
  testing::Desk desk(std::move(o));
  const SystemHooks hooks;
  desk.actions = tray_actions(desk.app(), hooks);
  Lumbra& app = desk.app();
  const auto status = app.changed_status("status", std::nullopt);
  ASSERT_TRUE(status);
  app.with_state([&](Lumbra::Inner& in) { in.status = *status; });
  auto [tray, event] = desk.publish();
  ASSERT_EQ((*entry(tray, "pause"))["text"], "Pause everything");
  ASSERT_TRUE((*entry(tray, "pause"))["enabled"]);

  desk.send({{"kind", "menu"}, {"id", "pause"}});
  join_work_threads();
  std::tie(tray, event) = desk.publish();
  EXPECT_EQ(event["payload"]["link"], "stopped");
  EXPECT_EQ((*entry(tray, "pause"))["text"], "Resume");
  EXPECT_FALSE(event["payload"]["busy"]);
  desk.send({{"kind", "menu"}, {"id", "pause"}});
  join_work_threads();
  std::tie(tray, event) = desk.publish();
  EXPECT_EQ((*entry(tray, "pause"))["text"], "Pause everything");

  // The enrolled mock starts with full access: the click turns it off, the
  // next one on again, and the view's access follows each time.
  ASSERT_EQ(event["payload"]["access"]["mode"], "full");
  ASSERT_TRUE((*entry(tray, "full_access"))["checked"]);
  for (const char* mode : {"chosen", "full"}) {
    desk.send({{"kind", "menu"}, {"id", "full_access"}});
    join_work_threads();
    std::tie(tray, event) = desk.publish();
    EXPECT_EQ(event["payload"]["access"]["mode"], mode);
    EXPECT_EQ((*entry(tray, "full_access"))["checked"], std::string(mode) == "full");
  }

  // Stop sharing, on the menu of a share, forgets the mock's viewer.
  app.with_state([](Lumbra::Inner& in) { in.stub.viewer = "Claude"; });
  std::tie(tray, event) = desk.publish();
  ASSERT_NE(entry(tray, "stop_sharing"), nullptr) << tray.dump();
  desk.send({{"kind", "menu"}, {"id", "stop_sharing"}});
  EXPECT_FALSE(app.with_state([](const Lumbra::Inner& in) { return in.stub.viewer; }));
}

}  // namespace
}  // namespace zorvik::desktop
