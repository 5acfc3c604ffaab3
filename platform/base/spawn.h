// The posix_spawn settings that every child process of ours starts with.
#pragma once

#include <spawn.h>

namespace platform {

// Spawn attributes with every signal at its default disposition and an
// empty signal mask, plus any further POSIX_SPAWN_* flags (for example
// POSIX_SPAWN_SETSID). Released with the object.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(short extra_flags = 0);
  ~SpawnAttributes();
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// An empty list of spawn file actions, released with the object.
class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace platform
