// Tests only: an in-process HTTP or HTTPS server on 127.0.0.1 and an ephemeral port (cpp-httplib). The HTTPS
// one uses a throw-away certificate made with the openssl program at start; ca_file() is the bundle that
// trusts it (hand it to ClientOptions::ca_file or set_test_ca_file).
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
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

}  // namespace mavren::net::testing
