#include "agent/engine.h"

#include <cstdint>

#include "platform/desktop/applescript.h"
#include "platform/base/env.h"
#include "platform/desktop/process.h"
#include "platform/base/quit.h"
#include "platform/base/text.h"
#include "prefs/core_preferences_modified.h"
#include "prefs/folder_item_extension_modified.h"

namespace Engine {

const std::string kCommandScript =
    "      tell application \"Dustvane\"\r"
    "      BeginSweep\r"
    "      end tell";

platform::FolderItemPtr mDustvaneAppFile;
platform::DatePtr LastDustvaneLaunch;

namespace {

bool Exists(const platform::FolderItemPtr& f) { return f && f->Exists(); }

std::string DomainText() { return CorePreferencesModified::DustvaneDomain()->str(); }

}  // namespace

platform::FolderItemPtr DustvaneAppFile() {
  if (Exists(mDustvaneAppFile)) return mDustvaneAppFile;

  platform::FolderItemPtr found =
      CorePreferencesModified::GetPrefsFileValue("AutoQuickCleanLastAppLocation");
  if (!Exists(found))
    found = platform::LaunchServicesFindApplicationForInfoMBS("", DomainText(), "");
  if (!Exists(found))
    found = FolderItemExtensionModified::GetSubFolderItem(
        platform::SpecialFolder::Applications(), std::string("Dustvane.app"));

  if (!Exists(found))
    platform::System::DebugLog("Failed to locate the Dustvane executable.");
  else
    platform::System::DebugLog("Found Dustvane: " + found->UnixpathMBS());
  mDustvaneAppFile = found;
  return found;
}

void LaunchOrRunDustvane() {
  platform::System::DebugLog("Running Dustvane for Scheduled Clean Cleanup");

  // Is it running? The first process with the domain as bundle identifier
  // ends the walk. The walk runs inside a tick on the agent's only thread,
  // where no other event waits, so it yields nothing between processes.
  const std::string domain = DomainText();
  bool running = false;
  {
    platform::ProcessMBS process;
    bool standing = process.GetFirstProcess();
    while (standing) {
      if (platform::TextEquals(process.BundleID(), domain)) {
        running = true;
        break;
      }
      standing = process.GetNextProcess();
    }
  }

  if (running) {
    platform::System::DebugLog(
        "Dustvane already running... telling it to execute Quick Cleanup.");
    platform::AppleScriptMBS script;
    script.Compile(kCommandScript);
    script.Execute();
    const int code = script.Lasterror();
    if (code != 0)
      platform::System::DebugLog("Error talking to Dustvane: " + platform::Str(static_cast<int64_t>(code)));
    return;
  }

  // Not running: every use below is a full read of DustvaneAppFile, so an
  // item that has gone since the previous read is searched for again.
  bool missing = !DustvaneAppFile();
  if (!missing) missing = !Exists(DustvaneAppFile());
  if (missing) {
    platform::System::DebugLog("Dustvane could not be found!");
    return;
  }

  // A quit that is already pending (it came during the search, or closed a
  // message box earlier in this tick) ends the attempt before anything is
  // begun: no flag is written for a launch that would not happen. A quit
  // that comes from here on lets the flag and the launch finish.
  if (platform::QuitPending()) return;

  CorePreferencesModified::SetPrefsValue("AutoQuickCleanOnNextLaunch", true);

  platform::FolderItemPtr app = DustvaneAppFile();
  if (!app) {  // gone and nothing else found since the test above
    platform::System::DebugLog("Dustvane could not be found!");
    return;
  }
  app->Launch(true);
  // Read again as always; while the bundle exists this is the same item. The
  // code is the launched item's own, so that a bundle removed in between
  // cannot turn a failed launch into a reported success.
  (void)DustvaneAppFile();
  const int code = app->LastErrorCode();
  if (code != 0)
    platform::System::DebugLog("Failed to Launch Dustvane error code: " +
                               platform::Str(static_cast<int64_t>(code)) + ".");
  else
    platform::System::DebugLog("Successfully launched Dustvane.");
}

void ResetForTesting() {
  mDustvaneAppFile.reset();
  LastDustvaneLaunch.reset();
}

}  // namespace Engine
