// Showing a file or folder selected in its containing folder, as the desktop's file manager offers it.
#pragma once
#include <chrono>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace mavren::platform::gtk {

// Asks the file manager on the session bus (org.freedesktop.FileManager1.ShowItems) to show `item`
// selected, waiting at most `timeout` for its answer; when no file manager answers there, opens the folder
// that contains `item` with the desktop's default handler. Never through a shell. A missing item fails at
// once with the system's text; otherwise the failure is the opening's text. Any thread (blocks on D-Bus).
expected<void, std::string> reveal_item(const std::filesystem::path& item,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace mavren::platform::gtk
