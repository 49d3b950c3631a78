/*
 * Carries out the page's small shell commands against the states registered on the app handle.
 * Recording toggles are handed to a worker, so their answer comes back before the toggle is done.
 * Opening a note or the log folder works directly on the window rules or the desktop port, and the
 * folder path turns each kind of failure into its own error code. Page log text is first cut, then
 * escaped, then written at the level it names.
 */
#include "app/shell/shell_commands.h"

#include <filesystem>
#include <system_error>

#include "app/frame/app_handle.h"
#include "app/shell/shell_ports.h"
#include "app/shell/toggles.h"
#include "app/shell/window_rules.h"
#include "common/log.h"
#include "common/text.h"
#include "config/app_configuration.h"

namespace mavren::app {

expected<void, CommandError> shell_dispatch(AppHandle& app, const std::string& action) {
  if (action == "toggle_recording") {
    // The intent is worked out here, before the worker is spawned, so it reflects the moment of
    // the command and not the moment the worker runs.
    spawn_shell_toggle(app, recording_toggle_intent(app));
  } else if (action == "toggle_pause") {
    spawn_shell_toggle(app, ToggleIntent::pause);
  } else {
    return unexpected(CommandError::make("shell.bad_action", "未知的动作"));
  }
  return {};
}

void shell_open_note(AppHandle& app, const std::string& recording_id) {
  clear_saved_flash(app);
  show_main_window(app);
  app.emit_to(config::kMainWindowLabel, "shell://open-note", json::Value(recording_id));
}

expected<void, CommandError> shell_open_logs(AppHandle& app) {
  auto ports = app.states().try_get<ShellPorts>();
  // A missing ShellPorts state and a null desktop port end in the same code as a folder the
  // desktop cannot name; only the message differs.
  if (!ports || !ports->desktop)
    return unexpected(CommandError::make("app.no_log_dir", "no desktop shell to name the log folder"));
  auto folder = ports->desktop->log_folder();
  if (!folder) return unexpected(CommandError::make("app.no_log_dir", folder.error()));
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  // A folder that cannot be created keeps its io error; shell.open_failed is left for what goes
  // wrong after this point.
  if (error) return unexpected(io_error_to_command_error(error));
  const auto found = std::filesystem::status(*folder, error);
  // A path can be reported as not found without an error being set, so that case is given one here
  // and the opener is not asked for an absent folder.
  if (!error && !std::filesystem::exists(found)) error = std::make_error_code(std::errc::no_such_file_or_directory);
  // "<folder>: <cause>": the page shows the folder, to be opened by hand where nothing opens it.
  const auto failed = [&](const std::string& cause) {
    return unexpected(CommandError::make("shell.open_failed", folder->string() + ": " + cause));
  };
  if (error) return failed(error.message());
  if (auto opened = ports->desktop->open_folder(*folder); !opened) return failed(opened.error());
  return {};
}

namespace {

// The page's text as one log line: control characters and line and paragraph separators are written as
// percent escapes of their UTF-8 bytes (as deep-link addresses stay encoded), so no text starts a line of
// its own.
std::string one_log_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
      out += '%';
      // High half of the byte first, then the low half: a line feed, 0x0A, becomes "%0A".
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::string_view rest = text.substr(i);
    // Tab, carriage return and line feed fall in this range too. A percent sign in the text is
    // kept as it is, so the result is meant for reading and not for decoding.
    if (c < 0x20 || c == 0x7F) {
      escape(rest.substr(0, 1));
    } else if (c == 0xC2 && rest.size() >= 2 && static_cast<unsigned char>(rest[1]) <= 0x9F) {  // U+0080..U+009F
      escape(rest.substr(0, 2));
      // The loop's own step passes the first byte; this one passes the second, which is already
      // written as an escape.
      ++i;
    } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {  // U+2028, U+2029
      escape(rest.substr(0, 3));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

void shell_log(const std::string& level, const std::string& message) {
  // Cutting comes before escaping, so the limit counts the page's characters and no escape is
  // split. The written line can therefore be longer: 500 line feeds give 1500 characters.
  const std::string text = one_log_line(text::truncate_chars(message, kPageLogMaxChars));
  auto log = logger("frontend");
  // The text goes in as an argument and not as the format string, so braces in it are printed as
  // they stand.
  if (level == "error") log->error("{}", text);
  else if (level == "warn") log->warn("{}", text);
  else log->info("{}", text);
}

}  // namespace mavren::app
