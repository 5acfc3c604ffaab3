/*
 * Checks a process walker and a lookup of application bundles by identifier against a faked
 * environment. The fake lists process ids, maps some of them to executable paths, counts
 * executable queries and names the user library and applications folders. The walker is driven by
 * GetFirstProcess and then GetNextProcess until one returns false. BundlePath and BundleID
 * describe the process it stands on.
 */
#include "platform/desktop/process.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/support/agent_test_util.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

namespace {

using agent_test::InfoPlistBinary;
using agent_test::InfoPlistXml;
using agent_test::WriteInfoPlist;
using testing_support::ScopedFakeEnv;
using testing_support::TempDir;

// Collects the bundle path and identifier of every process the walk stops on, in order; no process
// gives an empty vector.
std::vector<std::pair<std::string, std::string>> Walk() {
  std::vector<std::pair<std::string, std::string>> seen;  // bundle, id
  platform::ProcessMBS p;
  for (bool more = p.GetFirstProcess(); more; more = p.GetNextProcess())
    seen.emplace_back(p.BundlePath(), p.BundleID());
  return seen;
}

TEST(ProcessMBS, WalksInOrderAndReadsEachBundleIdentifier) {
  TempDir tmp;
  std::string a = tmp.Sub("A.app"), b = tmp.Sub("Sub/B.app"), c = tmp.Sub("C.app"),
              d = tmp.Sub("D.app"), e = tmp.Sub("E.app");
  WriteInfoPlist(a, InfoPlistXml("com.example.a"));
  WriteInfoPlist(b, InfoPlistBinary("com.example.b"));
  WriteInfoPlist(c, "this is not a property list");
  testing_support::WriteFile(d + "/Contents/MacOS/d", "");  // no Info.plist
  WriteInfoPlist(e, "<plist version=\"1.0\"><string>x</string></plist>");  // no dict
  ScopedFakeEnv env;
  // Ids 10 and 13 have no executable, so they are passed over: nine ids give the seven results
  // below, for 11, 12 and 14 to 18.
  env->pids = {10, 11, 12, 13, 14, 15, 16, 17, 18};
  env->executables = {
      {11, "/usr/bin/plain"},
      {12, a + "/Contents/MacOS/a"},
      // 13 has ended
      {14, b + "/Contents/MacOS/b"},
      {15, c + "/Contents/MacOS/c"},
      {16, d + "/Contents/MacOS/d"},
      {17, e + "/Contents/MacOS/e"},
      {18, a + "/Contents/Resources/helper"},  // in the bundle, but not its program
  };
  // A bundle path is given only for a program in the Contents/MacOS of a .app, nested (b) or not.
  // Its identifier is empty when the Info.plist is unreadable (c), missing (d) or has no
  // dictionary (e). 11 is outside any bundle and 18 is off the program's folder, so both give two
  // empty strings.
  std::vector<std::pair<std::string, std::string>> want = {
      {"", ""},       {a, "com.example.a"}, {b, "com.example.b"},
      {c, ""},        {d, ""},              {e, ""},
      {"", ""},
  };
  EXPECT_EQ(Walk(), want);
  // One query per listed id, the passed-over ids included.
  EXPECT_EQ(env->executable_queries, 9);
}

TEST(ProcessMBS, AsksForNoExecutableBeyondTheProcessStoodOn) {
  ScopedFakeEnv env;
  env->pids = {3, 4, 5};
  env->executables = {{4, "/bin/x"}, {5, "/bin/y"}};
  platform::ProcessMBS p;
  ASSERT_TRUE(p.GetFirstProcess());  // 3 has ended: passed over
  // Two queries: id 3, which has no executable, and id 4, where the walk stops; 5 is not asked
  // about yet.
  EXPECT_EQ(env->executable_queries, 2);
  ASSERT_TRUE(p.GetNextProcess());
  ASSERT_FALSE(p.GetNextProcess());
  EXPECT_FALSE(p.GetNextProcess());
  // Stepping to 5 makes the third query; the calls past the end find no id left and ask nothing
  // more.
  EXPECT_EQ(env->executable_queries, 3);
}

TEST(ProcessMBS, NoProcessesOrAllEnded) {
  ScopedFakeEnv env;
  platform::ProcessMBS p;
  EXPECT_FALSE(p.GetFirstProcess());
  env->pids = {7, 8};
  // Ids that all lack an executable give false just as an empty list does, and the identifier then
  // reads as empty.
  EXPECT_FALSE(p.GetFirstProcess());
  EXPECT_EQ(p.BundleID(), "");
}

TEST(LaunchServices, FindsBundleByIdentifierInBothFoldersAndTheirSubfolders) {
  TempDir tmp;
  ScopedFakeEnv env;
  // The user's Applications folder is expected beside the user library, at home/Applications, and
  // is searched first, so the duplicate com.example.mine resolves to Tools/Mine.app, not Copy.app.
  env->user_library = tmp.Sub("home/Library");
  env->applications = tmp.Sub("Applications");
  std::string user_apps = tmp.Sub("home/Applications");
  WriteInfoPlist(user_apps + "/Other.app", InfoPlistXml("com.example.other"));
  WriteInfoPlist(user_apps + "/Tools/Mine.app", InfoPlistXml("com.example.mine"));
  WriteInfoPlist(user_apps + "/Broken.app", "garbage");
  WriteInfoPlist(env->applications + "/Dustvane.app", InfoPlistBinary("com.example.dv"));
  WriteInfoPlist(env->applications + "/Copy.app", InfoPlistXml("com.example.mine"));
  WriteInfoPlist(env->applications + "/A/B/Deep.app", InfoPlistXml("com.example.deep"));
  WriteInfoPlist(env->applications + "/Plain", InfoPlistXml("com.example.plain"));

  // Matches count directly in a folder or one subfolder below; deeper bundles, folders not named
  // .app, unreadable plists, unknown and empty identifiers find nothing.
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"com.example.dv", env->applications + "/Dustvane.app"},
      {"com.example.mine", user_apps + "/Tools/Mine.app"},  // ~/Applications first
      {"com.example.other", user_apps + "/Other.app"},
      {"com.example.deep", ""},   // two levels down
      {"com.example.plain", ""},  // not an application bundle
      {"com.example.none", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    platform::FolderItemPtr found =
        platform::LaunchServicesFindApplicationForInfoMBS("", c.id, "");
    EXPECT_EQ(found ? found->UnixpathMBS() : "", c.want) << c.id;
  }
}

TEST(LaunchServices, NoFoldersFindNothing) {
  ScopedFakeEnv env;
  EXPECT_EQ(platform::LaunchServicesFindApplicationForInfoMBS("", "com.x", ""), nullptr);
}

}  // namespace
