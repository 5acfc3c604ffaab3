// Runs part of a test as another user.
#pragma once

#include <sys/types.h>

#include <functional>

namespace testing_support {

// Runs body in a forked child process that has given up its supplementary
// groups and taken uid as its user and group id (the test must run as
// root); the child ends with _exit. The test fails when the child cannot
// become uid, when body's checks fail, or when the child ends otherwise
// than with status 0. Call it from the test's own thread.
void AsUser(uid_t uid, const std::function<void()>& body);

}  // namespace testing_support
