// The schedule timer, tick by tick, with the fake clock: which ticks reach
// the launcher, by the weekday's keys, the master switch and the launch
// guard.
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "tests/agent/agent_fixture.h"

namespace agent_test {
namespace {

constexpr double k1430 = 14 * 3600 + 30 * 60;  // 52200 s: 14:30 on the Date scale
using testing_support::LocalSeconds;

struct Tick {
  Tick(double at, int launches, int messages = 0, std::optional<Values> change = {})
      : at(at), launches(launches), messages(messages), change(std::move(change)) {}
  double at;                     // local moment of the tick
  int launches;                  // launch attempts logged so far
  int messages;                  // conversion message boxes shown so far
  std::optional<Values> change;  // preference values written just before
};

struct ScheduleCase {
  const char* name;
  Values prefs;
  std::vector<Tick> ticks;
};

const ScheduleCase kScheduleCases[] = {
    {"FirstTickOfTheMinuteLaunchesTheRestStopAtTheGuard",
     {{"AutoQuickCleanEnabled", true},
      {"AutoQuickCleanDayWednesday", true},
      {"AutoQuickCleanDayWednesdayTime", k1430}},
     {{WeekAt(4, 14, 29, 59), 0},
      {WeekAt(4, 14, 30, 0), 1},
      {WeekAt(4, 14, 30, 1), 1},
      {WeekAt(4, 14, 30, 59), 1},
      {WeekAt(4, 14, 31, 0), 1},
      {WeekAt(4, 15, 30, 0), 1}}},
    {"OnlyHourAndMinuteOfTheStoredTimeCount",
     {{"AutoQuickCleanEnabled", true},
      {"AutoQuickCleanDayWednesday", true},
      {"AutoQuickCleanDayWednesdayTime", 86400.0 * 35000 + k1430 + 42.75}},
     {{WeekAt(4, 14, 30, 30), 1}}},
    {"StringsAndNumbersConvert",
     {{"AutoQuickCleanEnabled", int64_t{1}},
      {"AutoQuickCleanDayWednesday", std::string("yes")},
      {"AutoQuickCleanDayWednesdayTime", std::string("52200")}},
     {{WeekAt(4, 14, 30, 5), 1}}},
    {"SameTimeOnTwoDaysLaunchesOnEach",
     {{"AutoQuickCleanEnabled", true},
      {"AutoQuickCleanDayWednesday", true},
      {"AutoQuickCleanDayWednesdayTime", k1430},
      {"AutoQuickCleanDayThursday", true},
      {"AutoQuickCleanDayThursdayTime", k1430}},
     {{WeekAt(4, 14, 30, 0), 1}, {WeekAt(4, 14, 30, 30), 1}, {WeekAt(5, 14, 30, 0), 2}}},
    {"AbsentTimeKeyDoesNothing",
     {{"AutoQuickCleanEnabled", true}, {"AutoQuickCleanDayWednesday", true}},
     {{WeekAt(4, 14, 30, 0), 0}, {WeekAt(4, 0, 0, 0), 0}}},
    {"AbsentDaySwitchDoesNothing",
     {{"AutoQuickCleanEnabled", true}, {"AutoQuickCleanDayWednesdayTime", k1430}},
     {{WeekAt(4, 14, 30, 0), 0}}},
    // A time that cannot be converted shows its box at every tick and reads
    // as 0, the start of the scale: midnight.
    {"UnconvertibleTimeShowsItsBoxEachTickAndReadsAsMidnight",
     {{"AutoQuickCleanEnabled", true},
      {"AutoQuickCleanDayWednesday", true},
      {"AutoQuickCleanDayWednesdayTime", PlistDate{800000000}}},
     {{WeekAt(4, 14, 30, 0), 0, 1}, {WeekAt(4, 14, 30, 1), 0, 2}, {WeekAt(4, 0, 0, 0), 1, 3}}},
    {"SwitchOffReadsNoTime",
     {{"AutoQuickCleanEnabled", true},
      {"AutoQuickCleanDayWednesday", false},
      {"AutoQuickCleanDayWednesdayTime", PlistDate{800000000}}},
     {{WeekAt(4, 14, 30, 0), 0, 0}, {WeekAt(4, 0, 0, 0), 0, 0}}},
    {"UnconvertibleSwitchShowsItsBoxAndReadsFalse",
     {{"AutoQuickCleanEnabled", true},
      {"AutoQuickCleanDayWednesday", Data{"\x01\x02"}},
      {"AutoQuickCleanDayWednesdayTime", k1430}},
     {{WeekAt(4, 14, 30, 0), 0, 1}}},
    // The master switch is read only where it matters, and a tick that it
    // stops leaves no record: turned on within the minute, the next tick
    // launches.
    {"MasterSwitchTurningTrueWithinTheMinute",
     {{"AutoQuickCleanDayWednesday", true}, {"AutoQuickCleanDayWednesdayTime", k1430}},
     {{WeekAt(4, 14, 30, 0), 0},
      {WeekAt(4, 14, 30, 1), 0, 0, Values{{"AutoQuickCleanEnabled", false}}},
      {WeekAt(4, 14, 30, 2), 1, 0, Values{{"AutoQuickCleanEnabled", true}}},
      {WeekAt(4, 14, 30, 3), 1}}},
    {"UnconvertibleMasterSwitchReadOnlyInTheScheduledMinute",
     {{"AutoQuickCleanEnabled", PlistDate{0}},
      {"AutoQuickCleanDayWednesday", true},
      {"AutoQuickCleanDayWednesdayTime", k1430}},
     {{WeekAt(4, 14, 29, 0), 0, 0}, {WeekAt(4, 14, 30, 0), 0, 1}, {WeekAt(4, 14, 30, 1), 0, 2}}},
    // The clock set back within the day (or the end of daylight saving
    // time): the same local minute again launches nothing.
    {"LocalMinuteThatComesTwice",
     {{"AutoQuickCleanEnabled", true},
      {"AutoQuickCleanDayWednesday", true},
      {"AutoQuickCleanDayWednesdayTime", k1430}},
     {{WeekAt(4, 14, 30, 50), 1},
      {WeekAt(4, 15, 10, 0), 1},
      {WeekAt(4, 14, 30, 5), 1},
      {WeekAt(4, 14, 30, 59), 1}}},
    // The guard compares the hour, the month and the year too: the same
    // minute of another hour, or the same day and time of another month or
    // year, launches again.
    {"GuardComparesTheHour",
     {{"AutoQuickCleanEnabled", true},
      {"AutoQuickCleanDayWednesday", true},
      {"AutoQuickCleanDayWednesdayTime", k1430}},
     {{WeekAt(4, 14, 30, 0), 1},
      {WeekAt(4, 15, 30, 0), 2, 0, Values{{"AutoQuickCleanDayWednesdayTime", k1430 + 3600}}}}},
    {"GuardComparesTheMonth",
     {{"AutoQuickCleanEnabled", true},
      {"AutoQuickCleanDayMonday", true},
      {"AutoQuickCleanDayMondayTime", k1430},
      {"AutoQuickCleanDayWednesday", true},
      {"AutoQuickCleanDayWednesdayTime", k1430}},
     {{LocalSeconds(2026, 11, 16, 14, 30, 0), 1},    // a Monday
      {LocalSeconds(2026, 12, 16, 14, 30, 0), 2}}},  // a Wednesday
    {"GuardComparesTheYear",
     {{"AutoQuickCleanEnabled", true},
      {"AutoQuickCleanDayTuesday", true},
      {"AutoQuickCleanDayTuesdayTime", k1430},
      {"AutoQuickCleanDayWednesday", true},
      {"AutoQuickCleanDayWednesdayTime", k1430}},
     {{LocalSeconds(2025, 12, 16, 14, 30, 0), 1},    // a Tuesday
      {LocalSeconds(2026, 12, 16, 14, 30, 0), 2}}},  // a Wednesday
    {"NoCatchUpForAMinuteWithoutATick",
     {{"AutoQuickCleanEnabled", true},
      {"AutoQuickCleanDayWednesday", true},
      {"AutoQuickCleanDayWednesdayTime", k1430}},
     {{WeekAt(4, 14, 29, 59), 0}, {WeekAt(4, 14, 31, 0), 0}, {WeekAt(4, 23, 59, 59), 0}}},
};

void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class ScheduleTest : public AgentTest,
                     public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduleTest, LaunchesExactlyWhenDue) {
  const ScheduleCase& c = GetParam();
  SetPrefs(c.prefs);
  LoadPrefs();
  for (size_t i = 0; i < c.ticks.size(); ++i) {
    const Tick& t = c.ticks[i];
    if (t.change) SetPrefs(*t.change);
    TickAt(t.at);
    EXPECT_EQ(Launches(), t.launches) << "after tick " << i;
    EXPECT_EQ(env_->messages.size(), static_cast<size_t>(t.messages)) << "after tick " << i;
    EXPECT_EQ(timer_.Mode(), 2) << "after tick " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScheduleTest, ::testing::ValuesIn(kScheduleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each weekday reads its own pair of keys and no other day's: the other
// days' switches are on with times that cannot be converted, which would
// show a box if read; and today's switch off stops a time that the other
// days share.
class WeekdayTest : public AgentTest, public ::testing::WithParamInterface<int> {};

TEST_P(WeekdayTest, ReadsOnlyTodaysKeys) {
  const int today = GetParam();
  ASSERT_EQ(platform::Date(WeekAt(today, 12, 0)).DayOfWeek(), today);
  Values prefs = {{"AutoQuickCleanEnabled", true}};
  for (const ScheduleDayKeys& day : kScheduleDayKeys) {
    prefs[day.switch_key] = true;
    prefs[day.time_key] = (day.day_of_week == today) ? Value{k1430} : Value{PlistDate{0}};
  }
  SetPrefs(prefs);
  LoadPrefs();
  TickAt(WeekAt(today, 14, 29, 59));
  TickAt(WeekAt(today, 14, 30, 0));
  EXPECT_EQ(Launches(), 1);
  EXPECT_TRUE(env_->messages.empty());

  const ScheduleDayKeys& mine = kScheduleDayKeys[today - 1];
  for (const ScheduleDayKeys& day : kScheduleDayKeys) prefs[day.time_key] = k1430;
  prefs[mine.switch_key] = false;
  prefs[mine.time_key] = PlistDate{0};
  SetPrefs(prefs);
  TickAt(WeekAt(today, 14, 30, 0) + 7 * 86400.0);  // a week on
  EXPECT_EQ(Launches(), 1);
  EXPECT_TRUE(env_->messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Days, WeekdayTest, ::testing::Range(1, 8),
                         [](const auto& info) {
                           return std::string(
                               kScheduleDayKeys[info.param - 1].switch_key + 17);
                         });

// An agent started again within the scheduled minute launches again: the
// record lives in memory only.
TEST_F(AgentTest, RecordLivesInMemoryOnly) {
  SetPrefs({{"AutoQuickCleanEnabled", true},
            {"AutoQuickCleanDayWednesday", true},
            {"AutoQuickCleanDayWednesdayTime", k1430}});
  LoadPrefs();
  TickAt(WeekAt(4, 14, 30, 10));
  ASSERT_EQ(Launches(), 1);
  Engine::ResetForTesting();  // a new agent process
  TickAt(WeekAt(4, 14, 30, 20));
  EXPECT_EQ(Launches(), 2);
  ASSERT_TRUE(Engine::LastDustvaneLaunch);
  EXPECT_EQ(Engine::LastDustvaneLaunch->TotalSeconds(), WeekAt(4, 14, 30, 20));
}

// A switch that cannot be converted is read at every tick. Where a box can
// be shown it is, at every tick, and the log stays clear of it; where none
// can, its whole text goes to the log once, and once more after each change
// of the preference file (a change of its stamp: another value, the same
// bytes written again, in place or by rename).
TEST_F(AgentTest, UnshownConversionMessageIsLoggedOnceUntilTheFileChanges) {
  SetPrefs({{"AutoQuickCleanEnabled", true},
            {"AutoQuickCleanDayWednesday", PlistDate{800000000}},
            {"AutoQuickCleanDayWednesdayTime", k1430}});
  LoadPrefs();
  int second = 0;
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) TickAt(WeekAt(4, 9, 0) + ++second);
  };
  const std::string head = "Failed to convert the CFObject \"AutoQuickCleanDayWednesday\"";
  auto logged = [&] {
    std::vector<std::string> texts;
    for (const std::string& line : env_->log)
      if (line.rfind(head, 0) == 0) texts.push_back(line);
    return texts;
  };

  ticks(3);
  ASSERT_EQ(env_->messages.size(), 3u);
  EXPECT_TRUE(logged().empty());
  const std::string text = env_->messages[0];
  EXPECT_NE(text.find("Type: CFDate"), std::string::npos) << text;

  env_->boxes_shown = false;  // the display has gone
  ticks(9);
  EXPECT_EQ(logged(), std::vector<std::string>{text});

  SetPrefs({{"AutoQuickCleanDayWednesday", PlistDate{800000000}}});  // same bytes, renamed over
  ticks(9);
  EXPECT_EQ(logged(), (std::vector<std::string>{text, text}));

  testing_support::WriteFile(PrefsPath(), testing_support::ReadFile(PrefsPath()));  // in place
  ASSERT_TRUE(SetModificationTime(PrefsPath(), 1700000000 + ++writes_));
  ticks(9);
  EXPECT_EQ(logged(), (std::vector<std::string>{text, text, text}));

  SetPrefs({{"AutoQuickCleanDayWednesday", Data{"\x01"}}});  // another bad value
  ticks(9);
  ASSERT_EQ(logged().size(), 4u);
  EXPECT_NE(logged()[3].find("Type: CFData"), std::string::npos) << logged()[3];

  env_->boxes_shown = true;  // a display again: a box each tick, as before
  ticks(3);
  EXPECT_EQ(env_->messages.size(), 6u);
  EXPECT_EQ(logged().size(), 4u);
  EXPECT_EQ(Launches(), 0);
}

}  // namespace
}  // namespace agent_test
