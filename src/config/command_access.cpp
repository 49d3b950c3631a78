/*
 * Decides which windows may call which commands. resolve_grants expands a list of window grants,
 * such as the one from window_grants, through a permission catalog into an allow table and a deny
 * table keyed by full command name. check_command_access then looks a call up in those tables, the
 * denials first, and matches its origin and labels against the grants found. A call's origin comes
 * from call_origin_of, which compares the calling frame with the app's own address. Tables must
 * therefore be resolved before calls are checked.
 */
#include "config/command_access.h"

#include <utility>

namespace mavren::config {
namespace {

// command_key builds names with this prefix and parse_plugin_call takes them apart, so both depend
// on the same form.
constexpr std::string_view kPluginPrefix = "plugin:";

// Local and remote do not overlap: a local grant covers no remote call, and a remote grant covers
// no local one. A remote grant without a URL pattern, or a call URL that does not parse, matches
// nothing.
bool origin_matches(const GrantOrigin& grant, const CallOrigin& call) {
  if (grant.kind == GrantOrigin::Kind::local) return call.kind == CallOrigin::Kind::local;
  if (call.kind != CallOrigin::Kind::remote || !grant.url) return false;
  auto url = parse_url(call.url);
  return url && grant.url->matches(*url);
}

// An empty list matches nothing, so a grant that carries only window patterns is decided by the
// window label alone.
bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  for (const auto& pattern : patterns)
    if (pattern.matches(label)) return true;
  return false;
}

// Group "core:window" with command "close" gives "plugin:window|close", while a group such as
// "opener" is kept whole.
std::string command_key(std::string_view group, std::string_view command) {
  if (group.starts_with("core:")) group.remove_prefix(5);
  return std::string(kPluginPrefix) + std::string(group) + "|" + std::string(command);
}

// Resolution of one window's grant: walks sets and permissions, numbering scoped permissions as it goes.
class Resolver {
 public:
  Resolver(const PermissionCatalog& catalog, ResolvedAccess& out) : catalog_(catalog), out_(out) {}

  // Sets the window pattern and scope URLs that add() reads during the walk, so `entry` must live
  // until this returns. A failure midway leaves earlier grants in the output; resolve_grants drops
  // them by returning the error.
  expected<void, std::string> grant(std::string_view window, const GrantedEntry& entry) {
    auto pattern = LabelPattern::parse(window);
    if (!pattern) return make_unexpected(pattern.error());
    window_ = std::move(*pattern);
    scope_urls_ = &entry.scope_urls;
    return resolve(entry.group, entry.identifier, 0);
  }

 private:
  expected<void, std::string> resolve(std::string_view group, std::string_view identifier, int depth) {
    auto missing = [&] { return make_unexpected("no permission " + std::string(group) + ":" + std::string(identifier)); };
    auto manifest = catalog_.find(std::string(group));
    // The depth limit stops sets that contain each other from recursing forever. Depths 0 to 4 are
    // accepted, and anything deeper is reported as a missing permission.
    if (manifest == catalog_.end() || depth > 4) return missing();
    const PermissionSet* set = nullptr;
    // A manifest without a default set falls through, so "default" may still name an ordinary set
    // or permission.
    if (identifier == "default" && manifest->second.default_set) set = &*manifest->second.default_set;
    else if (auto it = manifest->second.sets.find(std::string(identifier)); it != manifest->second.sets.end())
      set = &it->second;
    if (set) {
      for (const std::string& member : set->members) {
        // "<group>:<set>" names another group's set; the last colon ends the group's name.
        std::size_t colon = member.rfind(':');
        // The member "core:window:default" splits into group "core:window" and identifier
        // "default". A member without a colon stays in the current group.
        auto done = colon == std::string::npos
                        ? resolve(group, member, depth + 1)
                        : resolve(std::string_view(member).substr(0, colon),
                                  std::string_view(member).substr(colon + 1), depth + 1);
        if (!done) return done;
      }
      return {};
    }
    auto permission = manifest->second.permissions.find(std::string(identifier));
    if (permission == manifest->second.permissions.end()) return missing();
    add(group, permission->second);
    return {};
  }

  // Nothing is merged here: a permission reached through two sets is added twice, each time with
  // its own scope number if the entry has URLs.
  void add(std::string_view group, const Permission& permission) {
    std::optional<std::uint64_t> scope_ref;
    if (!scope_urls_->empty()) {
      // Numbers start at 1 and stay unique because records are never removed from the table. An
      // entry that expands to three permissions gets three records holding the same URLs.
      scope_ref = out_.scope_table.size() + 1;
      ScopeRecord record;
      for (std::string_view url : *scope_urls_) {
        nlohmann::ordered_json value = nlohmann::ordered_json::object();
        value["url"] = url;
        record.allow.push_back(std::move(value));
      }
      out_.scope_table.insert_or_assign(*scope_ref, std::move(record));
    }
    auto grant = [&](AccessTable& table, const std::string& command) {
      AccessGrant g;
      g.window_patterns.push_back(window_);
      g.scope_ref = scope_ref;
      table[command_key(group, command)].push_back(std::move(g));
    };
    for (const auto& command : permission.allowed_commands) grant(out_.allow_table, command);
    for (const auto& command : permission.denied_commands) grant(out_.deny_table, command);
  }

  const PermissionCatalog& catalog_;
  ResolvedAccess& out_;
  LabelPattern window_ = *LabelPattern::parse("");
  const std::vector<std::string_view>* scope_urls_ = nullptr;
};

}  // namespace

// Turns the text into one token per literal, wildcard or bracket set, so matching never has to
// look at the syntax again.
expected<LabelPattern, std::string> LabelPattern::parse(std::string_view text) {
  LabelPattern pattern;
  pattern.text_ = std::string(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    Token token;
    token.kind = Token::Kind::literal;
    char c = text[i];
    if (c == '*') {
      token.kind = Token::Kind::any_run;
    } else if (c == '?') {
      token.kind = Token::Kind::any_one;
    } else if (c == '\\') {
      // Steps onto the escaped character, which loses its special meaning: a backslash before a
      // star matches a real star.
      if (++i == text.size()) return make_unexpected("label pattern " + pattern.text_ + ": a trailing \\");
      token.literal = text[i];
    } else if (c == '[') {
      token.kind = Token::Kind::set;
      std::size_t j = i + 1;
      if (j < text.size() && (text[j] == '!' || text[j] == '^')) token.negated = true, ++j;
      bool first = true;
      // `first` lets a closing bracket directly after the opening one, or after the negation sign,
      // be a member: "[]a]" accepts "]" or "a".
      for (; j < text.size() && (text[j] != ']' || first); ++j, first = false) {
        auto low = static_cast<unsigned char>(text[j]);
        // A dash makes a range only when an upper bound follows, so "[a-]" holds "a" and "-". A
        // reversed range such as "[z-a]" is kept but matches nothing.
        if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
          token.ranges.emplace_back(low, static_cast<unsigned char>(text[j + 2]));
          j += 2;
        } else {
          token.ranges.emplace_back(low, low);
        }
      }
      if (j >= text.size()) return make_unexpected("label pattern " + pattern.text_ + ": an unclosed [");
      // Leaves i on the closing bracket, which the outer loop then steps over.
      i = j;
    } else {
      token.literal = c;
    }
    pattern.tokens_.push_back(std::move(token));
  }
  return pattern;
}

bool LabelPattern::matches(std::string_view label) const { return match_from(0, label); }

bool LabelPattern::match_from(std::size_t t, std::string_view label) const {
  for (; t < tokens_.size(); ++t) {
    const Token& token = tokens_[t];
    if (token.kind == Token::Kind::any_run) {
      // Tries each possible length for the star, including none and the whole rest. For "w*t" on
      // "widget", the star faces "idget" and succeeds after skipping four bytes, leaving "t".
      for (std::size_t skip = 0; skip <= label.size(); ++skip)
        if (match_from(t + 1, label.substr(skip))) return true;
      return false;
    }
    if (label.empty()) return false;
    auto c = static_cast<unsigned char>(label.front());
    // Matching goes byte by byte, so one question mark does not cover a multi-byte UTF-8
    // character.
    bool ok = token.kind == Token::Kind::any_one || (token.kind == Token::Kind::literal && label.front() == token.literal);
    if (token.kind == Token::Kind::set) {
      bool in = false;
      for (auto [low, high] : token.ranges) in = in || (c >= low && c <= high);
      // With "[!a]", "b" is not in the set and the set is negated, so the two flags differ and it
      // passes; "a" makes them equal and fails.
      ok = in != token.negated;
    }
    if (!ok) return false;
    label.remove_prefix(1);
  }
  // The pattern must use up the whole label: "main" does not match "main2".
  return label.empty();
}

// Local needs equal scheme, host and port. An address that does not parse or has no host counts as
// remote, since two empty hosts would otherwise compare equal.
CallOrigin call_origin_of(std::string_view frame_origin, std::string_view app_origin) {
  auto frame = parse_url(frame_origin);
  auto app = parse_url(app_origin);
  if (frame && app && !frame->host.empty() && frame->scheme == app->scheme && frame->host == app->host &&
      frame->port == app->port)
    return CallOrigin::local();
  return CallOrigin::remote(std::string(frame_origin));
}

std::vector<WindowGrant> window_grants() {
  // The views refer to string literals, which live as long as the program, so the returned entries
  // can keep them. Entries with empty braces instead of a URL list get no scope record.
  const std::vector<std::string_view> open_urls = {"https://*", "http://*"};
  const std::vector<std::string_view> fetch_urls = {"https://*", "https://*:*"};
  return {
      {"main",
       {{"core", "default", {}},
        {"core:window", "allow-close", {}},
        {"core:window", "allow-minimize", {}},
        {"core:window", "allow-show", {}},
        {"core:window", "allow-set-focus", {}},
        {"core:window", "allow-start-dragging", {}},
        {"core:window", "allow-toggle-maximize", {}},
        {"core:window", "allow-unminimize", {}},
        {"core:window", "allow-is-maximized", {}},
        {"core:window", "allow-internal-toggle-maximize", {}},
        {"autostart", "default", {}},
        {"deep-link", "default", {}},
        {"dialog", "allow-open", {}},
        {"opener", "allow-open-url", open_urls},
        {"http", "default", fetch_urls},
        {"logto", "default", {}},
        {"notification", "default", {}},
        {"process", "allow-restart", {}}}},
      {"widget", {{"core:event", "default", {}}, {"core:window", "allow-start-dragging", {}}}},
  };
}

expected<ResolvedAccess, std::string> resolve_grants(const PermissionCatalog& catalog,
                                                     const std::vector<WindowGrant>& grants) {
  // One bad entry fails the whole resolution, so the caller never receives a table with some
  // windows left out.
  ResolvedAccess out;
  Resolver resolver(catalog, out);
  for (const WindowGrant& window : grants)
    for (const GrantedEntry& entry : window.entries)
      if (auto done = resolver.grant(window.window, entry); !done) return make_unexpected(done.error());
  return out;
}

std::optional<std::vector<AccessGrant>> check_command_access(const AccessTable& allow_table,
                                                             const AccessTable& deny_table, std::string_view name,
                                                             std::string_view window, std::string_view webview,
                                                             const CallOrigin& origin) {
  const std::string key(name);
  // Denials are checked first and by origin alone: a matching one refuses the command for every
  // window, whatever label patterns it carries.
  if (auto denied = deny_table.find(key); denied != deny_table.end())
    for (const auto& grant : denied->second)
      if (origin_matches(grant.origin, origin)) return std::nullopt;
  auto allowed = allow_table.find(key);
  if (allowed == allow_table.end()) return std::nullopt;
  // Collects all matching grants instead of stopping at the first, so the caller sees each scope
  // reference. Either label is enough for a match, and a returned list is never empty.
  std::vector<AccessGrant> kept;
  for (const auto& grant : allowed->second)
    if (origin_matches(grant.origin, origin) &&
        (any_matches(grant.webview_patterns, webview) || any_matches(grant.window_patterns, window)))
      kept.push_back(grant);
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string command_refused_text(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string command_not_found_text(std::string_view name) {
  // For a plugin call only the command part is reported: "plugin:opener|open_url" gives "Command
  // open_url not found".
  if (auto plugin = parse_plugin_call(name)) name = plugin->command;
  return "Command " + std::string(name) + " not found";
}

// The result's views point into `name`, whose text must outlive them. Without a bar the whole
// remainder is the first part and the command is empty; in "plugin:http|fetch|x" the command ends
// at the second bar, giving "fetch".
std::optional<PluginCallName> parse_plugin_call(std::string_view name) {
  if (!name.starts_with(kPluginPrefix)) return std::nullopt;
  name.remove_prefix(kPluginPrefix.size());
  std::size_t bar = name.find('|');
  if (bar == std::string_view::npos) return PluginCallName{name, {}};
  std::string_view command = name.substr(bar + 1);
  return PluginCallName{name.substr(0, bar), command.substr(0, command.find('|'))};
}

}  // namespace mavren::config
