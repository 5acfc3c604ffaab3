// agent_tick_bench [TICKS]: drives the schedule timer's tick TICKS times
// (100000 by default) in this process, with a fake clock one second further
// each tick, over a real preference file in a temporary HOME that is
// rewritten every 1000 ticks, with every day's switch on and a quick clean
// due once a day (the application is not installed, so each attempt ends
// in "Dustvane could not be found!"). Prints the resident memory before
// and after. For bench/agent; built in the sanitizer build too, where
// LeakSanitizer checks the end.
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "agent/engine.h"
#include "agent/timer_check_time.h"
#include "prefs/core_preferences_modified.h"
#include "prefs/local_preferences.h"
#include "tests/agent/plist_file.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

bool WritePrefs(const std::string& path, int generation) {
  agent_test::Values values = {{"AutoQuickCleanEnabled", true},
                               {"BenchGeneration", static_cast<int64_t>(generation)}};
  for (const ScheduleDayKeys& day : kScheduleDayKeys) {
    values[day.switch_key] = true;
    values[day.time_key] = 14 * 3600.0 + 30 * 60;
  }
  std::string error;
  if (!agent_test::SetPlistValues(path, values, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const long ticks = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
  if (ticks <= 0) {
    std::fprintf(stderr, "usage: %s [TICKS]\n", argv[0]);
    return 2;
  }
  long launches = 0, reloads = 0;
  long before = 0, after = 0;
  {
    testing_support::TempDir tmp;
    setenv("HOME", tmp.path().c_str(), 1);
    testing_support::ScopedFakeEnv env;
    env->user_library = tmp.Sub("Library");
    env->applications = tmp.Sub("Applications");
    const std::string prefs = tmp.Sub(std::string("Library/Preferences/") + DV_DOMAIN + ".plist");
    if (!WritePrefs(prefs, 0)) return 1;
    env->now = testing_support::LocalSeconds(2026, 12, 13, 14, 0, 0);
    CorePreferencesModified::Load();
    TimerCheckTime timer;

    auto tick = [&](long i) {
      if (i % 1000 == 999 && !WritePrefs(prefs, static_cast<int>(i))) std::exit(1);
      env->now += 1;
      timer.Event_Action();
      for (const auto& line : env->log) {
        launches += (line == "Running Dustvane for Scheduled Clean Cleanup");
        reloads += (line == "Dustvane Preferences Changed, Reloading..");
      }
      env->log.clear();
    };
    for (long i = 0; i < 2000; ++i) tick(i);  // warm up
    before = ResidentKiB();
    for (long i = 0; i < ticks; ++i) tick(i);
    after = ResidentKiB();

    Engine::ResetForTesting();
    LocalPreferences::ResetForTesting();
    CorePreferencesModified::ResetForTesting();
  }
  std::printf("ticks %ld (after 2000 to warm up), launch attempts %ld, reloads %ld\n", ticks,
              launches, reloads);
  std::printf("resident before %ld KiB, after %ld KiB, change %+ld KiB\n", before, after,
              after - before);
  return 0;
}
