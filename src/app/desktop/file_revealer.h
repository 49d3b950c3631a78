// The desktop's file revealer for recordings_reveal: the file manager's D-Bus interface, else the containing
// folder opened.
#pragma once
#include <memory>

#include "app/recording/library.h"

namespace mavren::app {

std::shared_ptr<FileRevealer> desktop_file_revealer();

}  // namespace mavren::app
