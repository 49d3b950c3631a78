/*
 * Answers whether audio capture is permitted and opens the desktop's microphone settings. The
 * status comes from a ConsentStore passed in by the caller; system audio is granted without
 * consulting it. The settings program is started through spawn_detached, which waits to learn
 * whether the exec worked but not for the program to end.
 */
#include "audio/permission.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mavren::audio {

std::string_view to_string(PermissionKind value) {
  switch (value) {
    case PermissionKind::microphone: return "microphone";
    case PermissionKind::system_audio: return "system_audio";
  }
  // Reached only by a value outside the enumerators, which gives an empty view.
  return {};
}

std::string_view to_string(PermissionStatus value) {
  switch (value) {
    case PermissionStatus::granted: return "granted";
    case PermissionStatus::denied: return "denied";
    case PermissionStatus::not_determined: return "not_determined";
    case PermissionStatus::unsupported: return "unsupported";
  }
  return {};
}

std::shared_ptr<const ConsentStore> platform_consent_store() {
  static const auto store = std::make_shared<const FixedConsentStore>();
  return store;
}

namespace {

// Ignores ASCII case whatever the locale: "Deny" matches, "denied" fails on its length.
bool is_deny(const std::string& value) {
  if (value.size() != 4) return false;
  constexpr std::string_view kDeny = "deny";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kDeny[i]) return false;
  }
  return true;
}

// Starts argv through an intermediate child that exits at once, so the program is adopted by the system's
// reaper and nothing here has to wait for it. A pipe closed on exec tells whether the exec worked.
std::error_code spawn_detached(const std::vector<std::string>& command) {
  if (command.empty()) return std::make_error_code(std::errc::invalid_argument);
  // Built before the fork, since allocating in the child is not async-signal-safe. The pointers
  // borrow the strings of command.
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return {errno, std::system_category()};
  const pid_t middle = fork();
  if (middle < 0) {
    // Saved first because close may change errno.
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return {error, std::system_category()};
  }
  if (middle == 0) {
    // Only async-signal-safe calls from here on.
    close(report[0]);
    const pid_t child = fork();
    if (child == 0) {
      // A signal mask survives exec, so signals blocked in the calling thread would stay blocked
      // in the program.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      setsid();
      execvp(argv[0], argv.data());
    }
    if (child > 0) _exit(0);
    // Reached when the second fork failed or when execvp returned in the grandchild; both send
    // errno to the parent.
    const int error = errno;
    [[maybe_unused]] ssize_t n = write(report[1], &error, sizeof error);
    _exit(127);
  }
  // While this end stayed open, the read below would never see the end of the pipe after a
  // successful exec.
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // Collects the intermediate child so that it does not remain a zombie.
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof error)) return {error, std::system_category()};
  return {};
}

}  // namespace

PermissionStatus permission_status_of(PermissionKind kind, const ConsentStore& store) {
  if (kind == PermissionKind::system_audio) return PermissionStatus::granted;
  auto value = store.microphone_value();
  // Consulted only when the first value is absent. With neither present, the status is granted.
  if (!value) value = store.microphone_desktop_value();
  return value && is_deny(*value) ? PermissionStatus::denied : PermissionStatus::granted;
}

const std::vector<std::string>& microphone_settings_command() {
  static const std::vector<std::string> command{"gnome-control-center", "microphone"};
  return command;
}

mavren::expected<void, AudioError> open_microphone_privacy_settings(PermissionKind kind,
                                                                    const std::vector<std::string>& command) {
  if (kind == PermissionKind::system_audio) {
    return mavren::make_unexpected(AudioError::unsupported(UnsupportedReason::NotImplemented));
  }
  if (auto error = spawn_detached(command)) return mavren::make_unexpected(AudioError::from_io(error));
  return {};
}

}  // namespace mavren::audio
