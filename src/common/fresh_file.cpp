/*
 * Creates a file at a cleared path and later tells by device and inode whether that file is still
 * there.
 */
#include "common/fresh_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mavren {

int create_fresh_file(const std::filesystem::path& path, mode_t mode, struct stat& made) {
  // ENOENT just means that nothing needed removing.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (::fstat(fd, &made) != 0) {
    // close may overwrite errno, so the fstat error is kept.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool is_same_regular_file(const std::filesystem::path& path, const struct stat& made) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == made.st_dev &&
         now.st_ino == made.st_ino;
}

}  // namespace mavren
