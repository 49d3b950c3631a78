#include "net/testing/loopback_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace mavren::net::testing {

LoopbackServer::LoopbackServer(Scheme scheme) : scheme_(scheme) {
  // A plain server needs no files, so dir_ stays empty, and the destructor takes that as nothing
  // to remove.
  if (scheme_ == Scheme::Http) {
    server_ = std::make_unique<httplib::Server>();
    return;
  }
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() /
         ("mavren-tls-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  cert_ = dir_ / "cert.pem";
  key_ = dir_ / "key.pem";
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                        " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost"
                        " -keyout '" + key_.string() + "' -out '" + cert_.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
  server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
}

LoopbackServer::~LoopbackServer() {
  stop();
  if (!dir_.empty()) {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool LoopbackServer::start() {
  if (!server_->is_valid()) return false;
  // A kept-alive connection holds a worker until this passes; stop() waits for the workers.
  server_->set_keep_alive_timeout(1);
  // Binding happens on the calling thread, so the port is known before listening begins.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits at most 500 * 2 ms, about a second, for the other thread to begin listening.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return server_->is_running();
}

void LoopbackServer::stop() {
  // Makes a second stop(), or one without a start(), do nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::url(const std::string& path_and_query) const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         path_and_query;
}

std::optional<std::string> machine_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    // An interface may have no address at all, hence the null check before the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    in_addr address = reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &address, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

RecordingListener::RecordingListener(const std::string& host) : host_(host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t size = sizeof address;
  // Port 0 lets the system choose one, and getsockname reads it back. fd_ is set only when all
  // steps succeed.
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  fd_ = fd;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // Wakes every 20 ms to look at stopping_, so the destructor's join is not held up by a
      // blocking accept.
      if (::poll(&p, 1, 20) <= 0) continue;
      int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // Counted before any read, so a peer that connects and sends nothing still shows.
      ++connections_;
      serve(connection);
      ::close(connection);
      std::lock_guard lock(mutex_);
      ++served_;
      served_changed_.notify_all();
    }
  });
}

RecordingListener::~RecordingListener() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Keeps what the connection brings until its request head is complete, the peer closes or it falls silent.
void RecordingListener::serve(int connection) {
  std::string seen;
  // quiet is not reset by data: 50 silent polls of 20 ms in total end the connection.
  for (int quiet = 0; quiet < 50 && !stopping_;) {
    pollfd p{connection, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      ++quiet;
      continue;
    }
    char buffer[4096];
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mutex_);
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t head = seen.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    // The body too, when the head declares one.
    std::size_t length = 0;
    std::string lower = seen.substr(0, head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line; the searched text is 17
    // characters long. With the head ending at 120 and a length of 37, reading goes on until 161
    // bytes are in.
    if (std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }
    if (seen.size() < head + 4 + length) continue;
    static constexpr char kReply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    (void)!::send(connection, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
    break;
  }
}

std::string RecordingListener::url(const std::string& path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

std::string RecordingListener::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

bool RecordingListener::wait_served(int count) {
  std::unique_lock lock(mutex_);
  // served_ is a running total, so a connection already finished returns at once; after 10 seconds
  // the result is false.
  return served_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return served_ >= count; });
}

}  // namespace mavren::net::testing
