// Which window may call which shell or plugin command, and from pages of which origin.
//
// A plugin command is called by its key "plugin:<plugin>|<command>". The allow table is what granting
// permissions of the catalog to windows "main" and "widget" resolves to; a call it does not grant is refused
// before any handler runs. The application's own commands (bare names) from the application's own pages are
// not judged by it. Built once at start-up; afterwards only read (any thread, no lock).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/permission_catalog.h"
#include "config/url_scope.h"

namespace mavren::config {

// A window or web-view label pattern in glob syntax ("*" any run, "?" any one character, "[...]" a class,
// "[!...]" its complement, "\" escapes), parsed once. Matching is case-sensitive.
class LabelPattern {
 public:
  // Error: a one-line reason (an unclosed class, a trailing "\").
  static expected<LabelPattern, std::string> parse(std::string_view text);
  const std::string& text() const { return text_; }
  bool matches(std::string_view label) const;

 private:
  struct Token {
    enum class Kind { literal, any_one, any_run, set } kind = Kind::literal;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
  };
  bool match_from(std::size_t token, std::string_view label) const;
  std::string text_;
  std::vector<Token> tokens_;
};

// Whose pages a grant is for: the application's own (local) or pages whose URL matches a pattern (remote).
struct GrantOrigin {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  std::optional<UrlPattern> url;  // remote only
};

struct AccessGrant {
  GrantOrigin origin;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::uint64_t> scope_ref;  // a key of the scope table
};

// Command key → its grants, keys in ascending byte order, grants in grant order.
using AccessTable = std::map<std::string, std::vector<AccessGrant>>;

// One command scope: the scope values ({"url": pattern}) of the calls its grants admit.
struct ScopeRecord {
  std::vector<nlohmann::ordered_json> allow;
  std::vector<nlohmann::ordered_json> deny;
};
using ScopeTable = std::map<std::uint64_t, ScopeRecord>;

// Where a page call comes from: the application's own pages, or another page (its URL).
struct CallOrigin {
  enum class Kind { local, remote };
  Kind kind = Kind::local;
  std::string url;  // remote only

  static CallOrigin local() { return {}; }
  static CallOrigin remote(std::string url) { return {Kind::remote, std::move(url)}; }
};

// Local when `frame_origin` (the sending frame's origin or URL, such as "app://localhost") has the scheme, host
// and port of `app_origin`; remote otherwise, also when it is no URL (an opaque origin such as "null").
CallOrigin call_origin_of(std::string_view frame_origin, std::string_view app_origin);

// One entry of a window's grant: a permission or a set of `group` ("default": the default set), with the URL
// patterns of the command scopes it carries (none: no scope).
struct GrantedEntry {
  std::string_view group;
  std::string_view identifier;
  std::vector<std::string_view> scope_urls;
};

struct WindowGrant {
  std::string_view window;
  std::vector<GrantedEntry> entries;
};

// The two grants of this program: window "main", then window "widget".
std::vector<WindowGrant> window_grants();

struct ResolvedAccess {
  AccessTable allow_table;
  AccessTable deny_table;
  ScopeTable scope_table;  // one record per scoped permission, numbered from 1 in resolution order
};

// Resolves `grants` over `catalog`: a set stands for its members in order; each permission adds one local grant
// per command it allows (or denies) under "plugin:" + group without "core:" + "|" + command. Error: a name
// the catalog does not hold, or a label pattern that does not parse.
expected<ResolvedAccess, std::string> resolve_grants(const PermissionCatalog& catalog,
                                                     const std::vector<WindowGrant>& grants);

// The decision on one call, by the name exactly as sent: refused (nothing) when a deny grant of the name
// matches the origin, when the allow table lacks the name, or when none of its grants matches both the origin
// and (web-view patterns first) the web view's or the window's label; otherwise copies of the matching grants,
// in table order.
std::optional<std::vector<AccessGrant>> check_command_access(const AccessTable& allow_table,
                                                             const AccessTable& deny_table, std::string_view name,
                                                             std::string_view window, std::string_view webview,
                                                             const CallOrigin& origin);

// The answer to a refused call: "Command " + name + " not allowed by ACL".
std::string command_refused_text(std::string_view name);
// The answer when no handler has the call: for "plugin:<p>|<c>" "Command " + c + " not found"; for an
// application command "Command " + name + " not found".
std::string command_not_found_text(std::string_view name);

// A plugin call's name split: "plugin:" + plugin + ("|" + command, up to a further "|")?.
struct PluginCallName {
  std::string_view plugin;
  std::string_view command;  // empty when the name has no "|"
};
std::optional<PluginCallName> parse_plugin_call(std::string_view name);

}  // namespace mavren::config
