// Tests only: an in-process HTTP or HTTPS server on 127.0.0.1 and an ephemeral port (cpp-httplib). The HTTPS
// one uses a throw-away certificate made with the openssl program at start; ca_file() is the bundle that
// trusts it (hand it to ClientOptions::ca_file or set_test_ca_file). Also a plain listener that records what
// reaches it, on loopback or on an address of this machine that stands for another computer.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace mavren::net::testing {

class LoopbackServer {
 public:
  enum class Scheme { Http, Https };

  // Makes the server; register handlers on server() before start().
  explicit LoopbackServer(Scheme scheme = Scheme::Https);
  ~LoopbackServer();  // stops and joins
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds and starts listening on a thread; returns once the server accepts. False when it cannot.
  bool start();
  void stop();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path_and_query`.
  std::string url(const std::string& path_and_query) const;
  const std::filesystem::path& ca_file() const { return cert_; }

 private:
  Scheme scheme_;
  std::filesystem::path dir_;
  std::filesystem::path cert_;
  std::filesystem::path key_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// This machine's first IPv4 address outside 127.0.0.0/8 on an interface that is up, if it has one. A server
// bound there is reached without leaving the machine, yet by an address that is not loopback.
std::optional<std::string> machine_ipv4();

// A plain TCP listener on `host` (an IPv4 address) and an ephemeral port that counts the connections it
// accepts and keeps every byte they bring; it answers each request head with "204 No Content" and closes.
class RecordingListener {
 public:
  explicit RecordingListener(const std::string& host = "127.0.0.1");
  ~RecordingListener();  // stops and joins
  RecordingListener(const RecordingListener&) = delete;
  RecordingListener& operator=(const RecordingListener&) = delete;

  bool listening() const { return fd_ >= 0; }
  int port() const { return port_; }
  // "http://<host>:<port>" followed by `path`.
  std::string url(const std::string& path) const;
  int connections() const { return connections_; }
  std::string received();
  // Waits until `count` connections have been accepted and read to their end (at most 10 s); false if not.
  bool wait_served(int count);

 private:
  void serve(int connection);

  std::string host_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;  // guards received_ and served_
  std::condition_variable served_changed_;
  std::string received_;
  int served_ = 0;
  std::thread thread_;
};

}  // namespace mavren::net::testing
