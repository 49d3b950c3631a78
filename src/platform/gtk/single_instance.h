// Single instance: the first launch of the client listens on a Unix socket in a private folder; a later launch
// by the same user hands its arguments and working folder to it and ends, also when the hand-over fails.
//
// The folder is $XDG_RUNTIME_DIR/<app id> (or /tmp/<app id>-<uid> where no runtime folder is set), kept at
// mode 0700 and owned by the user; a lock file in it decides who is first, so a stale socket never blocks a
// start. Both ends check that the peer runs as the same user (SO_PEERCRED).
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mavren::platform::gtk {

// True when the process at the other end of the connected Unix socket `fd` runs as this process's user.
bool peer_is_same_user(int fd);

// Why a launch did not become the instance.
struct InstanceError {
  // Another instance holds the lock but did not take this launch (it stalls or its main loop is stopped).
  // This launch must not run as a client beside it. False: the guard itself could not be set up.
  bool other_instance_runs = false;
  std::string message;
};

class SingleInstance {
 public:
  // Main thread. Delivers one handed-over launch: its arguments (program path first) and working folder.
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // Becomes the first instance (returns a guard that listens on the default GLib main context, delivering to
  // `on_second_launch` on that context) or, when another instance runs, hands `args` and the working folder
  // over to it and returns nullptr. Errors: the folder or socket cannot be set up, or the running instance
  // did not take the arguments (other_instance_runs).
  static expected<std::unique_ptr<SingleInstance>, InstanceError> acquire(std::string_view app_id,
                                                                          const std::vector<std::string>& args,
                                                                          Handler on_second_launch);
  // Stops listening and drops the launches still being read: nothing is delivered after it.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  static std::filesystem::path folder_for(std::string_view app_id);

  struct Connection;  // internal

 private:
  SingleInstance();
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::filesystem::path socket_path_;
  Handler handler_;
  std::vector<std::unique_ptr<Connection>> connections_;  // launches being read
  friend struct SingleInstanceAccess;
};

}  // namespace mavren::platform::gtk
