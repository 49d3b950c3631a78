/*
 * Carries out the shell's desktop requests through GLib and small files in the user's XDG folders.
 * Desktop entries get their Exec value from desktop_exec_line, which refuses a path it cannot
 * express before anything is written. Entries and window states reach the disk through
 * write_file_atomically, so a reader meanwhile finds either the old file or the whole new one. The
 * opener and the deep-link functions share one address parser. Apart from the program's path,
 * captured at load, no state is kept between calls.
 */
#include "platform/gtk/desktop.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/gtk/glib_error.h"

namespace mavren::platform::gtk {
namespace fs = std::filesystem;
namespace {

struct UriUnref {
  void operator()(GUri* u) const { g_uri_unref(u); }
};
using UriPtr = std::unique_ptr<GUri, UriUnref>;

// Null for text without a scheme, such as "/usr/bin/xterm". GLib gives the scheme back in lower
// case, so "HTTPS" can be compared with "https"; path, query and fragment keep their percent
// escapes. The view is copied because GLib needs a terminated string.
UriPtr parse_uri(std::string_view url) {
  std::string text(url);
  return UriPtr(g_uri_parse(text.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_QUERY | G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_FRAGMENT | G_URI_FLAGS_SCHEME_NORMALIZE),
                            nullptr));
}

// Read when the program is loaded, before an update can replace its file: afterwards /proc/self/exe names
// the deleted old program, while this path names whatever is installed there now.
const fs::path kStartupExecutable = [] {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : path;
}();

// An empty HOME counts as unset; taken as it is, it would make the XDG folders relative to the
// working directory.
fs::path home_folder() {
  const char* home = std::getenv("HOME");
  return home && home[0] ? fs::path(home) : fs::path(g_get_home_dir());
}

// The temporary file lies in the target's own folder, so the rename stays on one file system and
// replaces the target in one step. Its name is fixed, so a given file must have one writer at a
// time.
expected<void, std::string> write_file_atomically(const fs::path& file, std::string_view content) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return make_unexpected("cannot create " + file.parent_path().native() + ": " + ec.message());
  fs::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing brings out buffered write errors, such as a full disk, while the old file is still
    // untouched. The block then closes the stream before the rename.
    if (!out.flush()) return make_unexpected("cannot write " + temporary.native());
  }
  fs::rename(temporary, file, ec);
  if (ec) return make_unexpected("cannot replace " + file.native() + ": " + ec.message());
  return {};
}

// Desktop-entry string escaping of an already quoted Exec value.
std::string escape_desktop_string(std::string_view value) {
  // The second of two layers, which GLib undoes first on loading. A "$" in a path becomes "\$" in
  // quote_exec_argument and "\\$" here.
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The quotes keep blanks, semicolons and the like within one argument; the backslash goes before
// the four characters that stay special inside double quotes.
std::string quote_exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // a literal percent sign is doubled
    out += c;
  }
  return out + "\"";
}

// `exec` must already be escaped, `name` is written as given and so has to be plain single-line
// text, and `extra` consists of whole lines, each with its newline.
std::string desktop_entry(std::string_view name, std::string_view exec, std::string_view extra) {
  std::ostringstream out;
  out << "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" << name << "\nExec=" << exec
      << "\nTerminal=false\n" << extra;
  return out.str();
}

}  // namespace

fs::path user_data_home() {
  const char* value = std::getenv("XDG_DATA_HOME");
  // A relative value is ignored like an unset one, since the XDG rules accept absolute paths only.
  return value && value[0] == '/' ? fs::path(value) : home_folder() / ".local" / "share";
}

fs::path user_config_home() {
  const char* value = std::getenv("XDG_CONFIG_HOME");
  return value && value[0] == '/' ? fs::path(value) : home_folder() / ".config";
}

fs::path own_executable() { return kStartupExecutable; }

bool opener_allows(std::string_view url) {
  // Blanks and control characters never belong in an address handed to another program.
  for (unsigned char c : url) {
    // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
    // be refused as control characters.
    if (c <= 0x20 || c == 0x7f) return false;
  }
  UriPtr uri = parse_uri(url);
  if (!uri) return false;
  std::string_view scheme = g_uri_get_scheme(uri.get());
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

expected<void, std::string> open_url(std::string_view url) {
  if (!opener_allows(url)) return make_unexpected("not allowed to open " + std::string(url));
  GErrorHolder error;
  std::string text(url);
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, error.out()))
    return make_unexpected(error.message_or("cannot open " + text));
  return {};
}

expected<void, std::string> open_folder(const fs::path& folder) {
  std::error_code ec;
  // A plain file would be opened by the application for its type. A missing folder or a failed
  // lookup also ends here, as the result is then false.
  if (!fs::is_directory(folder, ec)) return make_unexpected(folder.native() + " is not a folder");
  GFile* file = g_file_new_for_path(folder.c_str());
  // Percent-escapes the path, so a folder name holding a blank or "#" still gives a valid address.
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GErrorHolder error;
  bool ok = g_app_info_launch_default_for_uri(uri, nullptr, error.out());
  g_free(uri);
  if (!ok) return make_unexpected(error.message_or("cannot open " + folder.native()));
  return {};
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, std::string_view scheme) {
  std::vector<std::string> links;
  for (const std::string& arg : args) {
    UriPtr uri = parse_uri(arg);
    if (!uri) continue;
    std::string_view found = g_uri_get_scheme(uri.get());
    // The sizes must match because the comparison covers only the length of `scheme`: without that
    // test "mavrenx" would pass for "mavren". The argument is returned as it was typed.
    if (found.size() == scheme.size() && g_ascii_strncasecmp(found.data(), scheme.data(), scheme.size()) == 0)
      links.push_back(arg);
  }
  return links;
}

std::optional<std::string> describe_deep_link(std::string_view url) {
  UriPtr uri = parse_uri(url);
  if (!uri) return std::nullopt;
  const char* host = g_uri_get_host(uri.get());
  return std::string(g_uri_get_scheme(uri.get())) + "://" + (host ? host : "") + g_uri_get_path(uri.get());
}

expected<std::string, std::string> desktop_exec_line(const fs::path& executable, const std::vector<std::string>& args) {
  const std::string& program = executable.native();
  // GLib loads an entry only when the program of its Exec line exists, and it looks the program up before
  // field codes are expanded: a program path holding "%" (written "%%") names no file for it. A key file
  // holds UTF-8 text only, and a control character has no place in a path a desktop runs.
  const bool controls = std::any_of(program.begin(), program.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  const bool utf8 = g_utf8_validate(program.data(), static_cast<gssize>(program.size()), nullptr);
  if (program.find('%') != std::string::npos || controls || !utf8)
    return make_unexpected("the program's path " + program +
                           " cannot be written in a desktop entry (it holds a percent sign, a control character or "
                           "text that is not UTF-8); move the program to a folder without them");
  std::string line = quote_exec_argument(program);
  // Only an argument that is exactly "%u" stays bare, so the launcher can put the address there.
  // Quoted, it would become "%%u" and reach the program as literal text.
  for (const std::string& arg : args) line += " " + (arg == "%u" ? arg : quote_exec_argument(arg));
  return escape_desktop_string(line);
}

expected<void, std::string> register_scheme_handler(std::string_view app_id, std::string_view name,
                                                    std::string_view scheme, const fs::path& executable) {
  std::string mime = "x-scheme-handler/" + std::string(scheme);
  fs::path file = user_data_home() / "applications" / (std::string(app_id) + ".desktop");
  auto exec = desktop_exec_line(executable, {"%u"});
  if (!exec) return make_unexpected(exec.error());
  std::string content = desktop_entry(name, *exec, "NoDisplay=true\nMimeType=" + mime + ";\n");
  if (auto written = write_file_atomically(file, content); !written) return written;
  // Loading needs the entry on disk, hence the write first. It gives null when, for instance, the
  // program does not exist.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
  if (!info) return make_unexpected("the desktop entry " + file.native() + " does not load");
  GErrorHolder error;
  bool ok = g_app_info_set_as_default_for_type(G_APP_INFO(info), mime.c_str(), error.out());
  g_object_unref(info);
  if (!ok) return make_unexpected(error.message_or("cannot make the client the handler of " + mime));
  return {};
}

Autostart::Autostart(std::string app_id, std::string name, fs::path executable, std::vector<std::string> args)
    : app_id_(std::move(app_id)), name_(std::move(name)), executable_(std::move(executable)), args_(std::move(args)) {}

fs::path Autostart::entry_path() const { return user_config_home() / "autostart" / (app_id_ + ".desktop"); }

expected<void, std::string> Autostart::enable() const {
  auto exec = desktop_exec_line(executable_, args_);
  if (!exec) return make_unexpected(exec.error());
  // The whole entry is written anew, so a switch-off mark left by the session disappears.
  return write_file_atomically(entry_path(), desktop_entry(name_, *exec, "X-GNOME-Autostart-enabled=true\n"));
}

expected<void, std::string> Autostart::disable() const {
  std::error_code ec;
  fs::remove(entry_path(), ec);
  // Removing a file that is not there sets no error, so disabling twice succeeds.
  if (ec) return make_unexpected("cannot remove " + entry_path().native() + ": " + ec.message());
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  if (!fs::is_regular_file(entry_path(), ec)) return false;
  // A session's settings switch an entry off by marking it rather than removing it.
  std::ifstream in(entry_path(), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  // Only reaching the end proves that no line with a mark was missed; a file that fails to open or
  // to read counts as not enabled.
  return static_cast<bool>(in.eof());
}

std::string restart_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // execv takes non-const pointers but does not change the strings. They belong to `args`, which
  // outlives the call.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  if (kStartupExecutable.empty()) return "cannot restart: the program's own path is unknown";
  ::execv(kStartupExecutable.c_str(), argv.data());
  return std::string("cannot restart: ") + std::strerror(errno);
}

WindowStates load_window_states(const fs::path& file) {
  WindowStates states;
  std::ifstream in(file, std::ios::binary);
  if (!in) return states;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, bad text yields a discarded value, which fails the object test
  // below.
  auto json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return states;
  for (const auto& [label, entry] : json.items()) {
    if (!entry.is_object()) continue;
    // A value of another type counts as absent: "maximized": 1 reads as false, and a missing
    // "visible" as true.
    auto flag = [&entry](const char* key, bool fallback) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    states[label] = WindowFlags{flag("maximized", false), flag("visible", true), flag("fullscreen", false)};
  }
  return states;
}

expected<void, std::string> save_window_states(const fs::path& file, const WindowStates& states) {
  // The ordered type writes the flags in the sequence given below rather than sorted by key.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (const auto& [label, flags] : states)
    json[label] = {{"maximized", flags.maximized}, {"visible", flags.visible}, {"fullscreen", flags.fullscreen}};
  return write_file_atomically(file, json.dump());
}

}  // namespace mavren::platform::gtk
