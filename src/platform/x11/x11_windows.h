// The top-level windows of the X display named by DISPLAY: the clients a window manager lists, or, without
// one, the windows of the tree that carry WM_STATE or _NET_WM_PID.
#pragma once
#include <vector>

#include "meeting/window_title.h"

namespace mavren::platform::x11 {

class X11WindowSource final : public meeting::WindowSource {
 public:
  // Opens a connection of its own for every listing, so any thread may use it; no display: no windows.
  std::vector<meeting::TopWindow> top_level_windows() override;
};

}  // namespace mavren::platform::x11
