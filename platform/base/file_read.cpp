/*
 * Reads a whole file into memory under a size cap. ReadRegularFileBounded opens the path and turns
 * away folders, anything that is not a regular file, and files whose stat size already exceeds
 * max. It then hands the descriptor to ReadBounded, whose byte-past-max read still catches a file
 * that grew after fstat. The descriptor is closed on every path that opened it.
 */
#include "platform/base/file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

BoundedRead ReadBounded(int fd, size_t max, std::string* data, int* error) {
  data->clear();
  char buf[65536];
  for (off_t at = 0;;) {
    // With max 10 and 8 bytes read, room is 11 - 8 = 3; a full read brings the size to 11, which
    // is over 10, so kTooLarge is returned.
    size_t room = max + 1 - data->size();  // one byte past max tells "too large"
    ssize_t n = pread(fd, buf, room < sizeof buf ? room : sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      return BoundedRead::kError;
    }
    if (n == 0) return BoundedRead::kRead;
    data->append(buf, static_cast<size_t>(n));
    at += n;
    if (data->size() > max) return BoundedRead::kTooLarge;
  }
}

BoundedRead ReadRegularFileBounded(const std::string& path, size_t max, std::string* data,
                                   int* error, mode_t* mode) {
  data->clear();
  if (mode) *mode = 0;
  int fd;
  do fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = errno;
    return BoundedRead::kError;
  }
  struct stat st;
  BoundedRead result = BoundedRead::kError;
  if (fstat(fd, &st) != 0) {
    *error = errno;
  } else {
    if (mode) *mode = st.st_mode;
    if (S_ISDIR(st.st_mode)) *error = EISDIR;
    else if (!S_ISREG(st.st_mode)) *error = EINVAL;
    else if (static_cast<unsigned long long>(st.st_size) > max) result = BoundedRead::kTooLarge;
    else result = ReadBounded(fd, max, data, error);
  }
  close(fd);
  return result;
}

}  // namespace platform
