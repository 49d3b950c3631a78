/*
 * Builds the list of meeting applications to detect and the rows that show it to the user. The
 * embedded document is parsed and sorted by priority, then the stored overrides remove built-in
 * entries and add custom ones, and the result is sorted again. The rows take the same two inputs
 * but skip the merge, so disabled and unusable apps stay visible. A bad embedded document aborts
 * the program, while bad stored overrides count as empty.
 */
#include "meeting/catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"
#include "store/store.h"

namespace mavren::embedded {
std::string_view meeting_apps_json();  // generated from meeting-apps.json at build time
}

namespace mavren::meeting {
namespace {

// Puts custom apps after the built-in meeting apps (1 to 7) and before the browser entry (100).
constexpr std::uint32_t kCustomPriority = 50;

void sort_catalog(std::vector<Entry>& apps) {
  // The sort must be stable: custom apps all share one priority and would otherwise lose the
  // user's order.
  std::stable_sort(apps.begin(), apps.end(), [](const Entry& a, const Entry& b) { return a.priority < b.priority; });
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string_view builtin_catalog_text() { return embedded::meeting_apps_json(); }

expected<Catalog, json::Error> read_catalog(std::string_view text) {
  auto catalog = json::read_text<Catalog>(text);
  if (catalog) sort_catalog(catalog->apps);
  return catalog;
}

Catalog load_catalog_or_die(std::string_view text) {
  auto catalog = read_catalog(text);
  if (!catalog) {
    std::fprintf(stderr, "内置的 meeting-apps.json 必须是合法 JSON: %s\n", catalog.error().message.c_str());
    std::abort();
  }
  return std::move(*catalog);
}

Catalog load_builtin_catalog() { return load_catalog_or_die(builtin_catalog_text()); }

Catalog apply_catalog_overrides(Catalog catalog, Overrides overrides) {
  auto& apps = catalog.apps;
  // Runs before the custom apps are added, so a custom app may reuse the id of a disabled entry
  // and is never removed by `disabled` itself.
  std::erase_if(apps, [&](const Entry& e) { return contains(overrides.disabled, e.id); });
  for (auto& custom : overrides.custom) {
    const std::string process(text::trim(custom.process));
    if (process.empty()) continue;
    // `apps` already holds the custom apps accepted so far, so of two with the same id the first
    // wins. A blank process was skipped above and does not take its id.
    if (std::any_of(apps.begin(), apps.end(), [&](const Entry& e) { return e.id == custom.id; })) continue;
    apps.push_back(Entry{std::move(custom.id), std::move(custom.name), AppKind::meeting, kCustomPriority,
                         ProcessNames{{process}, {process}, {process}}});
  }
  sort_catalog(apps);
  return catalog;
}

Overrides load_overrides(store::Store& store) {
  auto stored = store.get_setting<Overrides>(kAppsSetting);
  // The outer test covers a failed read, the inner one a setting that is not there.
  if (!stored || !*stored) return {};
  return std::move(**stored);
}

Catalog load_meeting_catalog(store::Store& store) {
  return apply_catalog_overrides(load_builtin_catalog(), load_overrides(store));
}

std::vector<MeetingAppItem> meeting_app_items(const Catalog& builtin, const Overrides& overrides) {
  std::vector<MeetingAppItem> rows;
  for (const auto& e : builtin.apps) {
    rows.push_back({e.id, e.name, e.kind, true, !contains(overrides.disabled, e.id)});
  }
  for (const auto& c : overrides.custom) rows.push_back({c.id, c.name, AppKind::meeting, false, true});
  return rows;
}

std::vector<MeetingAppItem> meeting_app_items(store::Store& store) {
  return meeting_app_items(load_builtin_catalog(), load_overrides(store));
}

}  // namespace mavren::meeting

namespace mavren::json {

expected<meeting::ProcessNames, Error> Codec<meeting::ProcessNames>::read(const Value& v) {
  meeting::ProcessNames n;
  // read_record fills `n` through the references in the field list; the map step runs only on
  // success and moves the filled record out. An absent list stays empty.
  return read_record("struct ProcessNames", v,
                     {defaulted("windows", n.windows), defaulted("macos", n.macos), defaulted("linux", n.linux)})
      .map([&] { return std::move(n); });
}

expected<meeting::Entry, Error> Codec<meeting::Entry>::read(const Value& v) {
  meeting::Entry e;
  return read_record("struct Entry", v,
                     {required("id", e.id), required("name", e.name), required("kind", e.kind),
                      required("priority", e.priority), required("processes", e.processes)})
      .map([&] { return std::move(e); });
}

expected<meeting::Catalog, Error> Codec<meeting::Catalog>::read(const Value& v) {
  meeting::Catalog c;
  return read_record("struct Catalog", v, {required("apps", c.apps)}).map([&] { return std::move(c); });
}

}  // namespace mavren::json
