// The agent's start: its Open event, and the quiet that follows it.
#include "agent/app.h"
#include "tests/agent/agent_fixture.h"

namespace agent_test {
namespace {

TEST_F(AgentTest, OpenLoadsThePreferencesAndStartsOneRepeatingTimer) {
  SetPrefs({{"AutoQuickCleanDayWednesday", true}, {"AutoQuickCleanDayWednesdayTime", 52200.0}});
  App app;
  EXPECT_FALSE(app.tmrCheckTime);
  app.Event_Open();
  EXPECT_EQ(env_->log, (std::vector<std::string>{"Dustvane Helper Launched",
                                                 "Dustvane Preferences Changed, Reloading..",
                                                 "Dustvane Helper Launch Complete"}));
  ASSERT_TRUE(app.tmrCheckTime);
  EXPECT_EQ(app.tmrCheckTime->Period(), 1000);
  EXPECT_EQ(app.tmrCheckTime->Mode(), 2);

  // Idle: nothing is logged until the preference file changes.
  for (int s = 0; s < 5; ++s) {
    env_->now = WeekAt(4, 9, 0, s);
    app.tmrCheckTime->Event_Action();
  }
  EXPECT_EQ(env_->log.size(), 3u);
  SetPrefs({{"AutoQuickCleanEnabled", true}});
  app.tmrCheckTime->Event_Action();
  app.tmrCheckTime->Event_Action();
  EXPECT_EQ(env_->log.size(), 4u);
  EXPECT_EQ(env_->log.back(), "Dustvane Preferences Changed, Reloading..");
}

}  // namespace
}  // namespace agent_test
