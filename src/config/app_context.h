// The application context handed to the shell at start-up: the configuration record, the embedded front end,
// the default window icon, the package information and the command authority (permission catalog, access
// tables, command scopes). Built once, from compiled-in data, on a thread of its own with an 8 MiB stack.
//
// What the shell does with it, per page call (name exactly as sent, the window's and web view's labels, and
// the origin of the frame that sent the call, see call_origin_of):
//   auto verdict = context.authority->judge_call(name, window, webview, origin);
//   refused:        reject with verdict.refusal;
//   app_command:    the dispatcher; when it has no such command, reject with command_not_found_text(name);
//   plugin_command: the plugin's handler with verdict.grants, else reject with command_not_found_text(name).
// The HTTP and opener handlers take authority->command_scope(group, grants) and judge each URL with
// check_fetch_url / check_open_url, and every redirect hop with check_fetch_redirect.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/app_configuration.h"
#include "config/command_access.h"
#include "config/embedded_assets.h"
#include "config/permission_catalog.h"
#include "config/url_scope.h"

namespace mavren::config {

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;     // without the "-"
  std::string build_metadata;  // without the "+"

  // "MAJOR.MINOR.PATCH[-pre][+build]", numbers without leading zeros. Error: a one-line reason.
  static expected<SemanticVersion, std::string> parse(std::string_view text);
};

struct PackageInfo {
  std::string name;  // the product name
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the package name
};

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  std::uint32_t width = 0, height = 0;
};

// The decoded image of a PNG file. Error: libpng's reason.
expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

// The application's icon as built into the program (a PNG of the system's icon size, 32 × 32).
std::span<const std::uint8_t> window_icon_png();

// What the shell consults for every page call. The tables never change; only the scope cache fills.
class CommandAuthority {
 public:
  CommandAuthority(PermissionCatalog catalog, AccessTable allow_table, AccessTable deny_table, ScopeTable scope_table,
                   std::map<std::string, ScopeRecord> global_scope_table, bool app_commands_checked);
  ~CommandAuthority();
  CommandAuthority(const CommandAuthority&) = delete;
  CommandAuthority& operator=(const CommandAuthority&) = delete;

  const PermissionCatalog& catalog() const { return catalog_; }
  const AccessTable& allow_table() const { return allow_table_; }
  const AccessTable& deny_table() const { return deny_table_; }
  const ScopeTable& scope_table() const { return scope_table_; }
  const std::map<std::string, ScopeRecord>& global_scope_table() const { return global_scope_table_; }
  bool app_commands_checked() const { return app_commands_checked_; }

  // See check_command_access in command_access.h. Any thread.
  std::optional<std::vector<AccessGrant>> check_command_access(std::string_view name, std::string_view window,
                                                               std::string_view webview,
                                                               const CallOrigin& origin) const;

  // What becomes of one page call: the application's dispatcher, a plugin's handler (with the grants that
  // admitted it), or a refusal with its text. Any thread.
  struct Verdict {
    enum class Kind { app_command, plugin_command, refused } kind;
    std::vector<AccessGrant> grants;  // plugin_command only
    std::string refusal;              // refused only: command_refused_text(name)
  };
  Verdict judge_call(std::string_view name, std::string_view window, std::string_view webview,
                     const CallOrigin& origin) const;

  // The URL scope of an admitted plugin call of `group` ("http", "opener"): the records its grants name,
  // joined, with the group's global record. The records are parsed once per ref and kept. Error: "missing
  // command scope for key " + ref, or a pattern that does not parse. Any thread.
  expected<UrlScope, std::string> command_scope(std::string_view group, std::span<const AccessGrant> grants) const;

 private:
  PermissionCatalog catalog_;
  AccessTable allow_table_;
  AccessTable deny_table_;
  ScopeTable scope_table_;
  std::map<std::string, ScopeRecord> global_scope_table_;
  bool app_commands_checked_ = false;
  struct Cache;
  std::unique_ptr<Cache> cache_;  // one slot per key of scope_table_
};

struct AppContext {
  AppConfiguration config;
  EmbeddedAssetTable assets;
  std::optional<RgbaImage> default_window_icon;
  std::optional<RgbaImage> app_icon;   // none
  std::optional<RgbaImage> tray_icon;  // none
  PackageInfo package_info;
  std::unique_ptr<CommandAuthority> authority;  // held apart so the shell may keep a reference while moving this
  std::vector<std::string> page_scripts;        // none
};

inline constexpr std::string_view kIconWarning =
    "failed to load the default window icon from the application icon resource: ";

// Builds the context from compiled-in data and `assets`; the default window icon from the built-in icon.
// Error (fatal for the caller): a label pattern or the version text does not parse. Any thread, but meant
// for the context thread (create_app_context).
expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets);
// The same with the icon taken from `icon_png`: when it does not decode, the warning kIconWarning + reason is
// logged and the context has no default window icon.
expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets, std::span<const std::uint8_t> icon_png);

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `body` once on a new thread with an 8 MiB stack and waits for it. False when the thread could not be
// created (`body` did not run).
bool run_on_context_thread(const std::function<void()>& body);

// Start-up: builds the context on the context thread and waits. Ends the process when it cannot: "unable to
// create thread with 8MiB stack", or a failed build: a message naming the context's creation on standard
// error and exit status 101. `builder` is build_app_context except in tests. Main thread.
using ContextBuilder = std::function<expected<AppContext, std::string>(EmbeddedAssetTable)>;
AppContext create_app_context(EmbeddedAssetTable assets, const ContextBuilder& builder = nullptr);

}  // namespace mavren::config
