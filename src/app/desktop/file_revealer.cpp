/*
 * Adapts the GTK platform's reveal call to the FileRevealer interface; the object is stateless,
 * and the call's error text passes through unchanged.
 */
#include "app/desktop/file_revealer.h"
#include "platform/gtk/reveal.h"

namespace mavren::app {

namespace {

class DesktopFileRevealer final : public FileRevealer {
 public:
  expected<void, std::string> reveal(const std::filesystem::path& item) override {
    return platform::gtk::reveal_item(item);
  }
};

}  // namespace

std::shared_ptr<FileRevealer> desktop_file_revealer() { return std::make_shared<DesktopFileRevealer>(); }

}  // namespace mavren::app
