// A small file system of its own at a folder: a tmpfs in a private mount namespace (root with mount rights
// only), unmounted when the object goes. `skip` says why it could not be made. The namespace is the calling
// thread's (and that of the threads it starts afterwards): threads started before do not see the mount.
// Tests only.
#pragma once
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace mavren::test {

class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& at, const std::string& size) : at_(at) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + size;
    if (::unshare(CLONE_NEWNS) != 0) {
      skip = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = std::string("making / private: ") + std::strerror(errno);
    } else if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      skip = std::string("mounting a tmpfs: ") + std::strerror(errno);
    }
  }
  ~SmallFileSystem() {
    if (!skip) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool resize(const std::string& size) {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }
  std::optional<std::string> skip;

 private:
  std::filesystem::path at_;
};

}  // namespace mavren::test
