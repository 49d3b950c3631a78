// The desktop's standard facilities for the shell's plugins: opening addresses, deep links and their
// desktop entry, start with the system, process restart, window-state persistence.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace mavren::platform::gtk {

// XDG base folders, read from the environment at each call ($XDG_DATA_HOME, else ~/.local/share;
// $XDG_CONFIG_HOME, else ~/.config).
std::filesystem::path user_data_home();
std::filesystem::path user_config_home();

// The running program's own file, as /proc/self/exe named it when the program was loaded (empty when it
// could not be read). An update replaces the file at this path, so a new run from it runs the new program.
std::filesystem::path own_executable();

// --- opener ---
// True for a well-formed address whose scheme is http, https, mailto or tel (any letter case).
bool opener_allows(std::string_view url);
// Opens an allowed address with the desktop's default handler (never through a shell). Main thread.
expected<void, std::string> open_url(std::string_view url);
// Opens a folder of ours in the file manager. Main thread.
expected<void, std::string> open_folder(const std::filesystem::path& folder);

// --- deep links ---
// The arguments that are addresses of `scheme` (compared without letter case), in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, std::string_view scheme);
// "scheme://host" followed by the path, for a well-formed address (host empty when it has none; query and
// fragment left out); none for text that is not an address.
std::optional<std::string> describe_deep_link(std::string_view url);
// Writes the desktop entry that makes the desktop hand `scheme` addresses to `executable`
// (<data home>/applications/<app_id>.desktop, MimeType x-scheme-handler/<scheme>) and makes it the
// scheme's default handler.
expected<void, std::string> register_scheme_handler(std::string_view app_id, std::string_view name,
                                                    std::string_view scheme, const std::filesystem::path& executable);

// The Exec= value that runs `executable` with `args`, quoted as desktop entries require; the reason when
// the program's path cannot be written so that GLib's loader finds the program.
expected<std::string, std::string> desktop_exec_line(const std::filesystem::path& executable,
                                                     const std::vector<std::string>& args);

// --- start with the system: an XDG autostart entry ---
class Autostart {
 public:
  Autostart(std::string app_id, std::string name, std::filesystem::path executable, std::vector<std::string> args);
  std::filesystem::path entry_path() const;  // <config home>/autostart/<app_id>.desktop
  expected<void, std::string> enable() const;
  expected<void, std::string> disable() const;
  // The entry exists and the session has not switched it off (Hidden=true, X-GNOME-Autostart-enabled=false).
  bool is_enabled() const;

 private:
  std::string app_id_, name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

// --- process restart ---
// Replaces the process with a new run of the program installed at own_executable() with `args` (args[0] is
// the program name).
// Returns only when that fails, with the reason.
std::string restart_process(const std::vector<std::string>& args);

// --- window state: only these flags are kept, never size or position ---
struct WindowFlags {
  bool maximized = false;
  bool visible = true;
  bool fullscreen = false;
  bool operator==(const WindowFlags&) const = default;
};
using WindowStates = std::map<std::string, WindowFlags, std::less<>>;
// A missing or unreadable file reads as no entries; entries that are not objects are skipped.
WindowStates load_window_states(const std::filesystem::path& file);
// Writes under a temporary name and renames it into place.
expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace mavren::platform::gtk
