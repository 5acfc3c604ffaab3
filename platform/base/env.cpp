/*
 * Routes logging and message boxes through the installed Env, falling back to the POSIX one while
 * none is set.
 */
#include "platform/base/env.h"

namespace platform {
namespace {
Env* g_current = nullptr;
}

Env* Env::Current() { return g_current ? g_current : Posix(); }

Env* Env::SetCurrent(Env* env) {
  // Through Current(), so the old Env returned is never null.
  Env* old = Current();
  g_current = env;
  return old;
}

namespace System {
void DebugLog(const std::string& line) { Env::Current()->DebugLog(line); }
}  // namespace System

void MsgBox(const std::string& text, const std::function<void(const std::string&)>& not_shown) {
  if (Env::Current()->MessageBox(text)) return;
  if (not_shown) not_shown(text);
  else System::DebugLog(text);
}

}  // namespace platform
