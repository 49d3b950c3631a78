// The application's icon goes into the object file as it stands.
#include "config/app_context.h"

// The pop puts back whatever section was in use before. MAVREN_WINDOW_ICON must be a string
// literal to join the .incbin path.
__asm__(
    ".pushsection .rodata.mavren_window_icon,\"a\",@progbits\n"
    ".globl mavren_window_icon_begin\n"
    ".hidden mavren_window_icon_begin\n"
    "mavren_window_icon_begin:\n"
    ".incbin \"" MAVREN_WINDOW_ICON "\"\n"
    ".globl mavren_window_icon_end\n"
    ".hidden mavren_window_icon_end\n"
    "mavren_window_icon_end:\n"
    ".popsection\n");

extern "C" const std::uint8_t mavren_window_icon_begin[];
extern "C" const std::uint8_t mavren_window_icon_end[];

namespace mavren::config {

// The span owns nothing and stays valid for the whole run; its length is the distance between the
// two labels.
std::span<const std::uint8_t> window_icon_png() {
  return {mavren_window_icon_begin, static_cast<std::size_t>(mavren_window_icon_end - mavren_window_icon_begin)};
}

}  // namespace mavren::config
