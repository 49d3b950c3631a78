/*
 * Assembles the application context at start-up and answers the per-call questions of its command
 * authority. create_app_context runs the builder on a thread with a large stack, waits for it and
 * ends the process on failure; build_app_context gathers configuration, icon and version and
 * resolves the window grants into the tables the authority owns. Afterwards judge_call decides
 * whether a page call goes ahead, and the grants it returns are what command_scope turns into a
 * URL scope. The tables stay fixed after construction, so the lazily filled scope cache is the one
 * part that needs a lock.
 */
#include "config/app_context.h"

#include <png.h>
#include <pthread.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/log.h"
#include "common/thread.h"

namespace mavren::config {
namespace {

// The context test hooks its sink into the logger of this same name, so a rename has to be made in
// both places.
std::shared_ptr<spdlog::logger> log() { return logger("mavren_client_lib"); }

// from_chars stops at the first character that is not a digit, so "1x" is caught by comparing the
// end pointer with the end of the text. Numbers beyond 64 bits come back as an error code. "0"
// passes while "01" does not.
expected<std::uint64_t, std::string> version_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || (text.size() > 1 && text[0] == '0'))
    return make_unexpected("\"" + std::string(text) + "\" is no version number");
  return value;
}

// Accepts one or more non-empty parts separated by dots. "rc.1" gives "rc" and "1"; "a..b" fails
// on its empty middle part, and "rc." fails because the search resumes at the end of the text and
// yields an empty last part.
bool identifiers_ok(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == text.npos ? text.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (dot == text.npos) return true;
    start = dot + 1;
  }
}

PackageInfo package_info(SemanticVersion version) {
  return PackageInfo{"Mavren.AI", std::move(version), "", "Mavren 桌面客户端", "mavren-client"};
}

}  // namespace

expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  auto fail = [&](std::string why) { return make_unexpected("version " + std::string(text) + ": " + why); };
  SemanticVersion out;
  std::string_view core = text;
  // The build metadata has to come off before the search for "-", since it may contain dashes
  // itself: "1.0.0+a-b" has no pre-release.
  if (std::size_t plus = core.find('+'); plus != core.npos) {
    out.build_metadata = std::string(core.substr(plus + 1));
    if (!identifiers_ok(out.build_metadata)) return fail("bad build metadata");
    core = core.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-a-b" has the pre-release "a-b".
  if (std::size_t dash = core.find('-'); dash != core.npos) {
    out.pre_release = std::string(core.substr(dash + 1));
    if (!identifiers_ok(out.pre_release)) return fail("bad pre-release");
    core = core.substr(0, dash);
  }
  std::uint64_t* fields[] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) == (dot == core.npos)) return fail("not MAJOR.MINOR.PATCH");
    auto number = version_number(core.substr(0, dot));
    if (!number) return fail(number.error());
    *fields[i] = *number;
    core = dot == core.npos ? std::string_view() : core.substr(dot + 1);
  }
  return out;
}

expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  png_image image{};
  // libpng refuses the structure unless the version is set before the first call.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return make_unexpected(why.empty() ? std::string("not a PNG image") : why);
  }
  // Asks libpng to convert whatever the file holds to 4 bytes per pixel. It must be set before the
  // buffer is sized, because PNG_IMAGE_SIZE depends on the format: 32 × 32 pixels give 4096 bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, top row first. Background and colour map may be
  // null because the format keeps alpha and has no colour map.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return make_unexpected(why);
  }
  // No png_image_free is needed here: png_image_finish_read releases libpng's state itself.
  return out;
}

// An empty slot means that the record has not been parsed successfully yet.
struct CommandAuthority::Cache {
  std::mutex mutex;
  std::map<std::uint64_t, std::optional<UrlScope>> slots;  // guarded by mutex
};

CommandAuthority::CommandAuthority(PermissionCatalog catalog, AccessTable allow_table, AccessTable deny_table,
                                   ScopeTable scope_table, std::map<std::string, ScopeRecord> global_scope_table,
                                   bool app_commands_checked)
    : catalog_(std::move(catalog)),
      allow_table_(std::move(allow_table)),
      deny_table_(std::move(deny_table)),
      scope_table_(std::move(scope_table)),
      global_scope_table_(std::move(global_scope_table)),
      app_commands_checked_(app_commands_checked),
      cache_(std::make_unique<Cache>()) {
  // Reads the member, since the parameter has been moved from by now. Every ref gets its slot
  // here, so later calls only fill slots and never add any.
  for (const auto& [ref, record] : scope_table_) cache_->slots.emplace(ref, std::nullopt);
}

// Defined here because destroying the unique_ptr needs the complete Cache type, which the header
// only declares.
CommandAuthority::~CommandAuthority() = default;

std::optional<std::vector<AccessGrant>> CommandAuthority::check_command_access(std::string_view name,
                                                                               std::string_view window,
                                                                               std::string_view webview,
                                                                               const CallOrigin& origin) const {
  // The qualifier selects the free function; without it the name would find this member.
  return config::check_command_access(allow_table_, deny_table_, name, window, webview, origin);
}

CommandAuthority::Verdict CommandAuthority::judge_call(std::string_view name, std::string_view window,
                                                       std::string_view webview, const CallOrigin& origin) const {
  bool plugin = parse_plugin_call(name).has_value();
  // Local application commands pass without a table lookup while app_commands_checked_ is false,
  // so even an unknown name is admitted here and left for the dispatcher to answer. Plugin calls
  // and calls from remote origins always go on to the tables.
  if (!plugin && origin.kind == CallOrigin::Kind::local && !app_commands_checked_)
    return {Verdict::Kind::app_command, {}, {}};
  auto grants = check_command_access(name, window, webview, origin);
  if (!grants) return {Verdict::Kind::refused, {}, command_refused_text(name)};
  return {plugin ? Verdict::Kind::plugin_command : Verdict::Kind::app_command, std::move(*grants), {}};
}

// Allow and deny patterns are collected in the order of the grants, followed by the group's global
// record. The result is a fresh copy, so callers cannot disturb the cache. Grants without a ref
// add nothing, and when nothing contributes the call still succeeds with an empty scope.
expected<UrlScope, std::string> CommandAuthority::command_scope(std::string_view group,
                                                                std::span<const AccessGrant> grants) const {
  UrlScope joined;
  auto append = [&joined](const UrlScope& scope) {
    joined.allow.insert(joined.allow.end(), scope.allow.begin(), scope.allow.end());
    joined.deny.insert(joined.deny.end(), scope.deny.begin(), scope.deny.end());
  };
  {
    // Held during parsing too, so two threads asking for the same ref cannot both parse it.
    std::lock_guard lock(cache_->mutex);
    for (const AccessGrant& grant : grants) {
      if (!grant.scope_ref) continue;
      auto slot = cache_->slots.find(*grant.scope_ref);
      auto record = scope_table_.find(*grant.scope_ref);
      if (slot == cache_->slots.end() || record == scope_table_.end())
        return make_unexpected("missing command scope for key " + std::to_string(*grant.scope_ref));
      if (!slot->second) {
        auto parsed = UrlScope::from_values(record->second.allow, record->second.deny);
        // The slot stays empty on failure, so the next call parses again and reports the same
        // error.
        if (!parsed) return make_unexpected(parsed.error());
        slot->second = std::move(*parsed);
      }
      append(*slot->second);
    }
  }
  // Needs no lock, as this table does not change after construction. The global record is parsed
  // on each call rather than cached.
  if (auto global = global_scope_table_.find(std::string(group)); global != global_scope_table_.end()) {
    auto parsed = UrlScope::from_values(global->second.allow, global->second.deny);
    if (!parsed) return make_unexpected(parsed.error());
    append(*parsed);
  }
  return joined;
}

expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets) {
  return build_app_context(assets, window_icon_png());
}

expected<AppContext, std::string> build_app_context(EmbeddedAssetTable assets, std::span<const std::uint8_t> icon_png) {
  AppConfiguration configuration = build_app_configuration();

  std::optional<RgbaImage> icon;
  // An icon that does not decode costs only the icon: the warning is logged and the build goes on.
  // The version and the grants below are fatal instead.
  if (auto decoded = decode_png(icon_png)) icon = std::move(*decoded);
  else log()->warn("{}{}", kIconWarning, decoded.error());

  auto version = SemanticVersion::parse("1.0.0");
  if (!version) return make_unexpected(version.error());
  PackageInfo package = package_info(std::move(*version));

  PermissionCatalog catalog = build_permission_catalog();
  // Must run before the catalog is moved into the authority below.
  auto access = resolve_grants(catalog, window_grants());
  if (!access) return make_unexpected(access.error());
  access->deny_table.clear();

  auto authority = std::make_unique<CommandAuthority>(std::move(catalog), std::move(access->allow_table),
                                                      AccessTable{}, std::move(access->scope_table),
                                                      std::map<std::string, ScopeRecord>{}, false);
  return AppContext{std::move(configuration), assets,   std::move(icon), std::nullopt, std::nullopt,
                    std::move(package),       std::move(authority), {}};
}

bool run_on_context_thread(const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  // pthread_create takes a plain function pointer, so the lambda captures nothing and `body`
  // travels by address. That address stays valid because this function does not return before the
  // join.
  int started = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        set_current_thread_name("create-generated-context");
        (*static_cast<const std::function<void()>*>(data))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&body));
  // The attributes are used only while the thread is created, so they can go at once, on success
  // and failure alike.
  pthread_attr_destroy(&attr);
  if (started != 0) return false;
  // Besides waiting, the join makes everything the body wrote visible to the caller, which is how
  // create_app_context can read its result without a lock.
  pthread_join(thread, nullptr);
  return true;
}

AppContext create_app_context(EmbeddedAssetTable assets, const ContextBuilder& builder) {
  // Starts empty and is filled on the other thread, so it may be dereferenced only after `ran` has
  // proved true.
  std::optional<expected<AppContext, std::string>> result;
  bool ran = run_on_context_thread([&] {
    result = builder ? builder(assets) : build_app_context(assets);
  });
  if (!ran) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  if (!*result) {
    std::fprintf(stderr, "the generated context failed during its creation: %s\n", result->error().c_str());
    std::exit(101);
  }
  return std::move(**result);
}

}  // namespace mavren::config
