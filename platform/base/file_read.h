// Reading a file whole with a bound on its size.
//
// Internal to the platform layer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

enum class BoundedRead { kRead, kTooLarge, kError };

// Reads the file open at fd from its start (pread, so the descriptor's
// offset is left alone; EINTR retried) into *data. kRead with all its bytes
// when it holds at most max of them; kTooLarge when it holds more (*data
// then holds max + 1 bytes, never more); kError with *error set to the errno
// of the failed read. Any caller in the platform layer; fd stays open.
BoundedRead ReadBounded(int fd, size_t max, std::string* data, int* error);

// Opens the regular file at path read-only (close-on-exec, not blocking on
// a FIFO, never becoming a terminal) and reads it with ReadBounded. kRead
// with its bytes; kTooLarge as above; kError with *error set (ENOENT,
// EACCES, ..., or EISDIR for a folder and EINVAL for anything else that is
// no regular file). When mode is given, *mode is the st_mode of what was
// opened, or 0 when it could not be opened and looked at. Any caller in the
// platform layer.
BoundedRead ReadRegularFileBounded(const std::string& path, size_t max, std::string* data,
                                   int* error, mode_t* mode = nullptr);

}  // namespace platform
