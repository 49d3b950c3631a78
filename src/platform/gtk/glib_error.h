// Internal to the GTK layer: owns the GError that a GLib call reports through its GError** argument.
//
//   GErrorHolder error;
//   if (!g_app_info_launch_default_for_uri(uri, nullptr, error.out())) return error.message_or("cannot open");
#pragma once
#include <glib.h>

#include <string>
#include <string_view>

namespace mavren::platform::gtk {

class GErrorHolder {
 public:
  GErrorHolder() = default;
  explicit GErrorHolder(GError* error) : error_(error) {}
  ~GErrorHolder() { reset(); }
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;

  // For the call's GError** argument; frees what the holder held before.
  GError** out() {
    reset();
    return &error_;
  }
  GError* get() const { return error_; }
  explicit operator bool() const { return error_ != nullptr; }
  // The error's message, or `fallback` when the call set none.
  std::string message_or(std::string_view fallback) const {
    return error_ && error_->message ? std::string(error_->message) : std::string(fallback);
  }
  void reset() {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }

 private:
  GError* error_ = nullptr;
};

}  // namespace mavren::platform::gtk
