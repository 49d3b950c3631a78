/*
 * Lets one launch hold a lock file and listen on a Unix socket beside it, while a later launch
 * sends its arguments there and ends. The lock decides: the winner replaces the socket file and
 * watches the listener on the GLib main context, the loser connects as a client. A launch travels
 * as one JSON object, ended by the sender shutting its writing side; the receiver gathers it piece
 * by piece, answers "ok" and calls the handler. The callbacks and the destructor share the list of
 * connections without a lock, so the guard must be destroyed on the thread that runs that context.
 */
#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/private_folder.h"

namespace mavren::platform::gtk {
namespace {

// Tested after appending, so a buffer can pass these 1,048,576 bytes by up to one 4096-byte read
// before the connection is given up.
constexpr size_t kMaxMessage = 1 << 20;  // a launch's arguments; anything larger is not a launch
// One budget for the connection attempts and the wait for the answer together, not for each
// attempt.
constexpr auto kConnectBudget = std::chrono::seconds(5);

// Reads errno when called, so it must run before a close or another call that may overwrite it.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Fills `address` for a later bind or connect and returns a new socket, neither bound nor
// connected, which the caller must close.
expected<int, std::string> unix_socket(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The terminating zero needs a byte too: with Linux's 108-byte sun_path a path of 107 bytes fits
  // and one of 108 is refused.
  if (text.size() >= sizeof(address.sun_path)) return make_unexpected("socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_unexpected(errno_text("socket"));
  return fd;
}

// Reads until the peer closes its side, within `deadline`; false on error, time-out or an oversized message.
bool read_to_end(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds to 0 and counts as time-out; a negative value passed to
    // poll would wait without end.
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > kMaxMessage) return false;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part, so the loop goes on with the rest. MSG_NOSIGNAL turns a peer that
    // has gone into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel recorded this user id when the peer connected or began to listen; it is not
  // something the peer sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == ::getuid();
}

std::filesystem::path SingleInstance::folder_for(std::string_view app_id) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative path would depend on the working folder, and two launches could miss each other.
  // For user 1000 the fallback is /tmp/<app id>-1000, which keeps users apart in the shared
  // folder.
  if (runtime && runtime[0] == '/') return std::filesystem::path(runtime) / std::string(app_id);
  return std::filesystem::path("/tmp") / (std::string(app_id) + "-" + std::to_string(::getuid()));
}

// One accepted connection from a second launch, read without blocking the main loop. Owned by the guard.
struct SingleInstance::Connection {
  int fd = -1;
  // GLib source id, by which the destructor ends the watch of a launch still being read.
  unsigned watch = 0;
  std::string data;
};

SingleInstance::SingleInstance() = default;

struct SingleInstanceAccess {
  // Borrowed pointers for on_readable. The source's destroy callback deletes the Watch itself,
  // whether the source ends by its return value or by g_source_remove.
  struct Watch {
    SingleInstance* owner;
    SingleInstance::Connection* connection;
  };

  // Forgets the connection: closes it and removes it from the guard. Its watch ends by returning
  // G_SOURCE_REMOVE.
  static void finish(SingleInstance& owner, SingleInstance::Connection* connection) {
    ::close(connection->fd);
    // Destroys the Connection and its data; the caller must not use the pointer afterwards.
    std::erase_if(owner.connections_, [connection](const auto& c) { return c.get() == connection; });
  }

  static gboolean on_readable(gint fd, GIOCondition, gpointer user_data) {
    auto* watch = static_cast<Watch*>(user_data);
    SingleInstance& owner = *watch->owner;
    SingleInstance::Connection* connection = watch->connection;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
    if (n > 0) {
      connection->data.append(buffer, static_cast<size_t>(n));
      if (connection->data.size() <= kMaxMessage) return G_SOURCE_CONTINUE;
    }
    // Here n < 0 is a failed read and n > 0 a message over the limit. Both drop the launch without
    // an answer, so the sender reports a failure.
    if (n != 0) {
      finish(owner, connection);
      return G_SOURCE_REMOVE;
    }
    // The launch sent everything: acknowledge it, then hand it on once the connection is gone, so the
    // handler finds the guard with nothing of this launch left in it.
    write_all(fd, "ok\n");
    // Parsing without exceptions gives a discarded value for malformed text, which the is_object
    // test below turns away. It must come before finish, which frees the text.
    auto message = nlohmann::json::parse(connection->data, nullptr, false);
    finish(owner, connection);
    if (message.is_object() && message.value("args", nlohmann::json()).is_array()) {
      std::vector<std::string> args;
      for (const auto& arg : message["args"]) {
        if (arg.is_string()) args.push_back(arg.get<std::string>());
      }
      std::string cwd = message.value("cwd", nlohmann::json()).is_string() ? message["cwd"].get<std::string>() : "";
      if (owner.handler_) owner.handler_(std::move(args), std::move(cwd));
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean on_accept(gint listen_fd, GIOCondition, gpointer user_data) {
    auto* self = static_cast<SingleInstance*>(user_data);
    // Non-blocking, so a slow sender cannot hold up the main loop. One connection is taken per
    // call; if more wait, the watch fires again.
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return G_SOURCE_CONTINUE;
    if (!peer_is_same_user(fd)) {
      ::close(fd);
      return G_SOURCE_CONTINUE;
    }
    auto connection = std::make_unique<SingleInstance::Connection>();
    connection->fd = fd;
    // The Watch keeps the Connection's raw address; moving the unique_ptr into the list afterwards
    // does not change it.
    connection->watch = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_readable,
        new Watch{self, connection.get()}, [](gpointer data) { delete static_cast<Watch*>(data); });
    self->connections_.push_back(std::move(connection));
    return G_SOURCE_CONTINUE;
  }

  // Hands the launch to the running instance; retries while it is still starting to listen.
  static expected<void, std::string> hand_over(const std::filesystem::path& socket_path,
                                               const std::vector<std::string>& args) {
    nlohmann::json message = {{"args", args}, {"cwd", std::filesystem::current_path().native()}};
    // Arguments and paths may hold bytes that are not UTF-8, on which a strict dump would throw;
    // `replace` writes U+FFFD for them.
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto deadline = std::chrono::steady_clock::now() + kConnectBudget;
    std::string last_error;
    // Only a failed connect is tried again, with a fresh socket. Once connected, a failure is
    // final, so a launch is not sent twice.
    while (std::chrono::steady_clock::now() < deadline) {
      sockaddr_un address;
      auto fd = unix_socket(socket_path, address);
      if (!fd) return make_unexpected(fd.error());
      // A stopped instance leaves connect (its queue full) and send (its buffer full) waiting: bound both.
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      // With 4,250,000 microseconds left this gives 4 s and 250,000 us. A timeout of zero would
      // mean no limit, hence the 1 us below when nothing is left.
      timeval timeout{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      if (left.count() <= 0) timeout = {0, 1};
      ::setsockopt(*fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      if (::connect(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        last_error = errno_text("connect");
        ::close(*fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // Checked before anything is written, so another user's process does not receive the
      // arguments.
      if (!peer_is_same_user(*fd)) {
        ::close(*fd);
        return make_unexpected("the running instance belongs to another user");
      }
      std::string answer;
      // Shutting the writing side is what makes on_readable see the end of the launch; without it
      // both sides would wait for each other.
      bool ok = write_all(*fd, text) && ::shutdown(*fd, SHUT_WR) == 0 && read_to_end(*fd, answer, deadline);
      ::close(*fd);
      if (ok && answer == "ok\n") return {};
      return make_unexpected("the running instance did not take the launch");
    }
    return make_unexpected("the running instance does not answer (" + last_error + ")");
  }
};

expected<std::unique_ptr<SingleInstance>, InstanceError> SingleInstance::acquire(
    std::string_view app_id, const std::vector<std::string>& args, Handler on_second_launch) {
  auto setup_failed = [](std::string message) { return make_unexpected(InstanceError{false, std::move(message)}); };
  std::filesystem::path folder = folder_for(app_id);
  // The folder may sit in /tmp, where anybody can plant a link.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return setup_failed(folder.native() + " is not a folder");
  if (auto ok = ensure_private_folder(folder); !ok) return setup_failed(ok.error().message);
  std::filesystem::path lock_path = folder / "instance.lock";
  std::filesystem::path socket_path = folder / "instance.sock";

  // The lock belongs to the open file, so a program started later that inherited the descriptor
  // would keep it held after the guard is gone; O_CLOEXEC prevents that.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return setup_failed(errno_text("cannot open " + lock_path.native()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(lock_fd);
    if (error != EWOULDBLOCK) return setup_failed("cannot lock " + lock_path.native() + ": " + std::strerror(error));
    auto handed = SingleInstanceAccess::hand_over(socket_path, args);
    if (!handed) return make_unexpected(InstanceError{true, handed.error()});
    // Success with a null guard: the launch was handed over and the caller should end.
    return std::unique_ptr<SingleInstance>();
  }

  // From here the guard owns the descriptors, so an early return below also closes them and frees
  // the lock.
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->lock_fd_ = lock_fd;
  self->socket_path_ = socket_path;
  self->handler_ = std::move(on_second_launch);
  ::unlink(socket_path.c_str());  // left by an instance that ended abnormally; we hold the lock now
  sockaddr_un address;
  auto fd = unix_socket(socket_path, address);
  if (!fd) return setup_failed(fd.error());
  self->listen_fd_ = *fd;
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(*fd, 8) != 0)
    return setup_failed(errno_text("cannot listen on " + socket_path.native()));
  self->watch_ = g_unix_fd_add(*fd, G_IO_IN, &SingleInstanceAccess::on_accept, self.get());
  return self;
}

SingleInstance::~SingleInstance() {
  // Watches go before the objects they point to, so no callback can run with a dead guard or
  // connection.
  if (watch_) g_source_remove(watch_);
  for (auto& connection : connections_) {
    g_source_remove(connection->watch);
    ::close(connection->fd);
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // Last, after the socket file is removed: with the lock freed earlier, a new instance could bind
  // its socket and have it deleted here. The lock file stays, as deleting it could let two
  // launches lock two different files.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace mavren::platform::gtk
