// The catalog of meeting applications: the built-in document compiled into the program, the user's
// overrides (setting "meeting.apps") and their merge, and the rows of `meeting_list_apps`.
// Everything here builds and returns its own values: any thread, nothing shared.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "meeting/records.h"

namespace mavren::store {
class Store;
}

namespace mavren::meeting {

inline constexpr std::string_view kAppsSetting = "meeting.apps";

// Executable names of one application per operating system, spelled as the catalog gives them.
struct ProcessNames {
  std::vector<std::string> windows;
  std::vector<std::string> macos;
  std::vector<std::string> linux;

  friend bool operator==(const ProcessNames&, const ProcessNames&) = default;
};

// Which list of `ProcessNames` a matcher uses.
using NameList = std::vector<std::string> ProcessNames::*;
// The list this build detects with.
inline constexpr NameList kHostNames = &ProcessNames::linux;

struct Entry {
  std::string id;
  std::string name;
  AppKind kind = AppKind::meeting;
  std::uint32_t priority = 0;
  ProcessNames processes;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// In memory `apps` is always in catalog order: ascending priority, equal priorities in the order given.
struct Catalog {
  std::vector<Entry> apps;

  friend bool operator==(const Catalog&, const Catalog&) = default;
};

// The built-in document, as compiled in.
std::string_view builtin_catalog_text();

// Reads a catalog document and puts its entries in catalog order.
expected<Catalog, json::Error> read_catalog(std::string_view text);

// The built-in catalog. A document that does not read is a defect of the build: the program stops with
// "内置的 meeting-apps.json 必须是合法 JSON: " and the reader's error.
Catalog load_builtin_catalog();
// The same over `text`; what load_builtin_catalog uses.
Catalog load_catalog_or_die(std::string_view text);

// Drops the built-in entries named in `disabled` (exact ids), then appends the custom apps whose process is
// not blank and whose id is not yet taken (priority 50, kind meeting, the trimmed process in every list),
// and restores catalog order.
Catalog apply_catalog_overrides(Catalog catalog, Overrides overrides);

// The stored "meeting.apps", or empty overrides when unset or unreadable (not reported).
Overrides load_overrides(store::Store& store);

// The built-in catalog merged with the stored overrides. Never fails. Takes the store's lock for one read.
Catalog load_meeting_catalog(store::Store& store);

// Rows of `meeting_list_apps`: every built-in entry in catalog order (enabled unless its id is in
// `disabled`), then every custom app as stored, unfiltered.
std::vector<MeetingAppItem> meeting_app_items(const Catalog& builtin, const Overrides& overrides);
std::vector<MeetingAppItem> meeting_app_items(store::Store& store);

}  // namespace mavren::meeting

// Read only. Error names: "struct Catalog", "struct Entry", "struct ProcessNames".
namespace mavren::json {
MAVREN_JSON_READER(meeting::ProcessNames);
MAVREN_JSON_READER(meeting::Entry);
MAVREN_JSON_READER(meeting::Catalog);
}  // namespace mavren::json
