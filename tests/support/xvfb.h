// A private X display (Xvfb) and D-Bus session bus for system tests of the GTK shell, each stopped by its
// PID when the object goes. While it lives, DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process name them.
#pragma once
#include <sys/types.h>

#include <memory>
#include <string>

#include "common/result.h"

namespace mavren::test {

class XSession {
 public:
  // Starts Xvfb on a free display and a session bus; an error text when either does not come up.
  static mavren::expected<std::unique_ptr<XSession>, std::string> start();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

 private:
  XSession() = default;
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
  std::string display_;
  std::string bus_address_;
};

}  // namespace mavren::test
