/*
 * Builds posix_spawn attributes so a child starts with every signal at its default and nothing
 * blocked.
 */
#include "platform/base/spawn.h"

#include <signal.h>

namespace platform {

SpawnAttributes::SpawnAttributes(short extra_flags) {
  posix_spawnattr_init(&attr_);
  sigset_t set;
  sigfillset(&set);
  posix_spawnattr_setsigdefault(&attr_, &set);
  sigemptyset(&set);
  posix_spawnattr_setsigmask(&attr_, &set);
  // Without these two flags posix_spawn ignores both sets above.
  posix_spawnattr_setflags(
      &attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
}

SpawnAttributes::~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }

}  // namespace platform
