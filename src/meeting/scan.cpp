/*
 * Matches process names and audio use against a catalog of applications and decides which one most
 * likely holds a meeting. A scan rebuilds the process table first, then turns microphone users and
 * output sessions into candidate lists; the pick is a separate step that works on those lists
 * alone. Lookups by pid climb parent links in the table left by the last refresh, so they find
 * nothing before a first scan or listing. The listing of running programs refreshes the same table
 * but leaves the catalog out.
 */
#include "meeting/scan.h"

#include <algorithm>
#include <unordered_set>

#include "common/text.h"

namespace mavren::meeting {
namespace {

constexpr int kMaxProcessesTried = 7;  // the process and six ancestors

// The file name of a path or name, trimmed and lower-cased: what catalog names are compared with.
std::string file_key(std::string_view text) {
  // Without a separator the whole text is kept; a text ending in one leaves an empty key, which
  // match_catalog_process turns away.
  const auto cut = text.find_last_of("\\/");
  if (cut != std::string_view::npos) text.remove_prefix(cut + 1);
  return text::to_lower(text::trim(text));
}

MeetingCandidate candidate_of(const Entry& e) { return {e.id, e.name, e.priority, e.kind == AppKind::browser}; }

void add_unique(std::vector<MeetingCandidate>& list, const Entry& e) {
  if (std::none_of(list.begin(), list.end(), [&](const MeetingCandidate& c) { return c.id == e.id; })) {
    list.push_back(candidate_of(e));
  }
}

// The smallest priority passing the filter; the first of equals.
const MeetingCandidate* best(const std::vector<MeetingCandidate>& list, bool browser) {
  // The result points into `list`, so it is valid only while the caller's vector stays unchanged.
  const MeetingCandidate* found = nullptr;
  for (const auto& c : list) {
    if (c.is_browser == browser && (!found || c.priority < found->priority)) found = &c;
  }
  return found;
}

}  // namespace

const Entry* match_catalog_process(const Catalog& catalog, std::string_view text, NameList names) {
  const std::string key = file_key(text);
  if (key.empty()) return nullptr;
  for (const auto& entry : catalog.apps) {
    for (const auto& name : entry.processes.*names) {
      // The catalog name is lower-cased but neither trimmed nor cut, so one holding a separator
      // can never equal a key.
      if (text::to_lower(name) == key) return &entry;
    }
  }
  return nullptr;
}

std::optional<MeetingDetection> pick_meeting_candidate(const MeetingScan& scan) {
  auto detection = [](const MeetingCandidate* c, Confidence confidence) {
    return std::optional<MeetingDetection>(MeetingDetection{c->id, c->name, confidence});
  };
  if (const auto* c = best(scan.mic_users, false)) return detection(c, Confidence::high);
  if (!scan.mic_in_use) return std::nullopt;
  // The running list stands in only when the sessions could not be listed. A list that was read
  // but is empty stays empty, so an application that merely runs is then no pick.
  const auto& fallback = scan.sessions_ok ? scan.session_apps : scan.running;
  if (const auto* c = best(fallback, false)) return detection(c, Confidence::medium);
  // The browser comes after the fallback: with a browser on the microphone and Teams playing
  // sound, Teams has already been answered at medium.
  if (const auto* c = best(scan.mic_users, true)) return detection(c, Confidence::low);
  if (const auto* c = best(fallback, true)) return detection(c, Confidence::low);
  return std::nullopt;
}

// The own ids are read once, through the member process_source_, because the parameter has been
// moved from by then. That member must stay declared before them, and `processes` must not be
// null.
MeetingDetector::MeetingDetector(Catalog catalog, std::unique_ptr<ProcessSource> processes,
                                 std::unique_ptr<AudioAppsSource> audio, NameList names)
    : catalog_(std::move(catalog)),
      process_source_(std::move(processes)),
      audio_source_(std::move(audio)),
      names_(names),
      own_pid_(process_source_->own_pid()),
      own_uid_(process_source_->own_uid()) {}

void MeetingDetector::refresh_processes() {
  processes_ = process_source_->list_processes();
  by_pid_.clear();
  // The map holds indexes, so it is rebuilt with each new table; emplace keeps the first record if
  // a pid occurs twice.
  for (std::size_t i = 0; i < processes_.size(); ++i) by_pid_.emplace(processes_[i].pid, i);
}

const ProcessRecord* MeetingDetector::find_process(std::uint32_t pid) const {
  const auto it = by_pid_.find(pid);
  return it == by_pid_.end() ? nullptr : &processes_[it->second];
}

const Entry* MeetingDetector::entry_for_pid(std::uint32_t pid) const {
  const ProcessRecord* process = find_process(pid);
  // The limit also ends cycles in the parent links: a process listed as its own parent is tried
  // seven times, then given up.
  for (int tried = 0; process && tried < kMaxProcessesTried; ++tried) {
    if (const Entry* e = match_catalog_process(catalog_, process->name, names_)) return e;
    process = process->ppid ? find_process(*process->ppid) : nullptr;
  }
  return nullptr;
}

std::vector<MeetingCandidate> MeetingDetector::collect_candidates(std::span<const std::string> texts,
                                                                  std::span<const std::uint32_t> pids) const {
  std::vector<MeetingCandidate> out;
  for (const auto& t : texts) {
    if (const Entry* e = match_catalog_process(catalog_, t, names_)) add_unique(out, *e);
  }
  for (const auto pid : pids) {
    if (const Entry* e = entry_for_pid(pid)) add_unique(out, *e);
  }
  return out;
}

MeetingScan MeetingDetector::scan_meeting_candidates() {
  refresh_processes();
  MeetingScan scan;
  for (const auto& p : processes_) {
    if (p.uid != own_uid_) continue;  // another user's program holds no meeting of this user's
    if (const Entry* e = match_catalog_process(catalog_, p.name, names_)) add_unique(scan.running, *e);
  }
  const MicrophoneUse mic = audio_source_->microphone_users();
  scan.mic_in_use = mic.in_use;
  scan.mic_users = collect_candidates(mic.names, {});
  if (auto pids = audio_source_->output_session_pids()) {
    scan.sessions_ok = true;
    std::erase_if(*pids, [&](std::uint32_t pid) {
      const ProcessRecord* process = find_process(pid);
      return !process || process->uid != own_uid_;
    });
    scan.session_apps = collect_candidates({}, *pids);
  }
  return scan;
}

std::vector<RunningProgram> MeetingDetector::list_running_programs(WindowSource& windows) {
  refresh_processes();
  std::unordered_set<std::string> mic_names;
  for (const auto& name : audio_source_->microphone_users().names) mic_names.insert(file_key(name));
  // Helpers, services and other users' programs are no one's pick: only a program the user sees or hears.
  std::unordered_set<std::uint32_t> seen_or_heard;
  for (const auto& window : windows.top_level_windows()) {
    if (window.pid && window.visible) seen_or_heard.insert(*window.pid);
  }
  if (auto playing = audio_source_->output_session_pids()) seen_or_heard.insert(playing->begin(), playing->end());

  struct Row {
    RunningProgram program;
    std::string key;
  };
  std::vector<Row> rows;
  std::unordered_set<std::string> seen;
  for (const auto& p : processes_) {
    if (p.pid == own_pid_ || !p.path || p.uid != own_uid_) continue;
    const std::string_view name = text::trim(p.name);
    if (name.empty()) continue;
    std::string key = text::to_lower(name);
    const bool using_mic = mic_names.contains(key);
    // This must precede the insert below: a windowless "Chat" helper would otherwise claim the key
    // and the visible "chat" would get no row.
    if (!using_mic && !seen_or_heard.contains(p.pid)) continue;
    if (!seen.insert(key).second) continue;
    rows.push_back({{std::string(name), using_mic}, std::move(key)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.program.using_mic != b.program.using_mic) return a.program.using_mic;
    return a.key < b.key;  // std::string compares as unsigned bytes
  });
  std::vector<RunningProgram> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.program));
  return out;
}

}  // namespace mavren::meeting
