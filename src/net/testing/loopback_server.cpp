#include "net/testing/loopback_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace mavren::net::testing {

LoopbackServer::LoopbackServer(Scheme scheme) : scheme_(scheme) {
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
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool LoopbackServer::start() {
  if (!server_->is_valid()) return false;
  // A kept-alive connection holds a worker until this passes; stop() waits for the workers.
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return server_->is_running();
}

void LoopbackServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackServer::url(const std::string& path_and_query) const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         path_and_query;
}

}  // namespace mavren::net::testing
