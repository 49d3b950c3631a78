// The meeting scan: which catalog applications run, use the microphone, or play sound, and the rule that
// picks the one most likely holding a meeting.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "meeting/catalog.h"
#include "meeting/platform.h"
#include "meeting/records.h"

namespace mavren::meeting {

struct MeetingCandidate {
  std::string id;
  std::string name;
  std::uint32_t priority = 0;
  bool is_browser = false;

  friend bool operator==(const MeetingCandidate&, const MeetingCandidate&) = default;
};

// One scan's findings; each list holds a catalog id at most once.
struct MeetingScan {
  std::vector<MeetingCandidate> mic_users;
  std::vector<MeetingCandidate> running;
  std::vector<MeetingCandidate> session_apps;  // empty when the sessions could not be listed
  bool mic_in_use = false;
  bool sessions_ok = false;

  friend bool operator==(const MeetingScan&, const MeetingScan&) = default;
};

// The first entry (catalog order) listing, under `names`, the lower-cased file name of `text` (the part after
// the last "\" or "/", trimmed of white space). Whole names compared, extension included.
const Entry* match_catalog_process(const Catalog& catalog, std::string_view text, NameList names = kHostNames);

// The catalog application most likely holding a meeting, with how sure the pick is. Pure.
std::optional<MeetingDetection> pick_meeting_candidate(const MeetingScan& scan);

// The scan context: a catalog, the process table it keeps current, and the sources it reads. Owned by one
// thread at a time; several detectors may scan at once, sharing nothing.
class MeetingDetector {
 public:
  // Reads nothing but the own process and user ids. `names` chooses the catalog lists matched against processes.
  MeetingDetector(Catalog catalog, std::unique_ptr<ProcessSource> processes, std::unique_ptr<AudioAppsSource> audio,
                  NameList names = kHostNames);
  MeetingDetector(const MeetingDetector&) = delete;
  MeetingDetector& operator=(const MeetingDetector&) = delete;

  // Refreshes the process table, then reads the microphone users and the output sessions. Only processes of
  // this program's (real) user count; a session whose process is not in the table counts as another user's.
  // Never fails: a source that cannot be read contributes nothing.
  MeetingScan scan_meeting_candidates();

  // The programs a person could pick as a meeting application: processes of this program's user, with a
  // known executable path, that own a visible top-level window, play sound or use the microphone; this
  // program left out. One row per name without letter case (spelled as first met): microphone users first,
  // then by lower-cased name in byte order.
  std::vector<RunningProgram> list_running_programs(WindowSource& windows);

  // The entry of the process or of its nearest matching ancestor (at most six above it), from the table as
  // the last refresh left it.
  const Entry* entry_for_pid(std::uint32_t pid) const;

  // Candidates of the texts (in order), then of the process ids (through entry_for_pid), first id kept.
  std::vector<MeetingCandidate> collect_candidates(std::span<const std::string> texts,
                                                   std::span<const std::uint32_t> pids) const;

  const Catalog& catalog() const { return catalog_; }
  // The table as the last refresh left it, in the reader's order.
  const std::vector<ProcessRecord>& processes() const { return processes_; }

 private:
  void refresh_processes();
  const ProcessRecord* find_process(std::uint32_t pid) const;

  Catalog catalog_;
  std::unique_ptr<ProcessSource> process_source_;
  std::unique_ptr<AudioAppsSource> audio_source_;
  NameList names_;
  std::uint32_t own_pid_;
  std::uint32_t own_uid_;
  std::vector<ProcessRecord> processes_;
  std::unordered_map<std::uint32_t, std::size_t> by_pid_;  // index into processes_
};

}  // namespace mavren::meeting
