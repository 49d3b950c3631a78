// The end of a recording: stop_recording stops the running one and finishes it; finish_recording turns a set
// of tracks into a `ready` row (or a `failed` one); at start-up, recover_interrupted_recordings repairs what a
// crash left unfinished and marks it `recovering` for the page to save or discard.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/command_error.h"
#include "common/result.h"
#include "store/records.h"

namespace mavren::store {
class Store;
}

namespace mavren::app {

class AppHandle;

// The track files of a recording folder, in this order.
struct TrackFile {
  std::string_view source;
  std::string_view file;
};
inline constexpr TrackFile kTrackFiles[] = {{"mic", "mic.wav"}, {"system", "system.wav"}};
inline constexpr std::string_view kMixedFile = "mixed.wav";
inline constexpr std::string_view kRecoveryText = "应用上次异常退出,录音未正常结束";

// The end states of stopped recordings that the store refused to take (a full disk under the database). They
// are kept here until a write succeeds, answered in place of the stored `recording` or `finalizing`, and
// written again before the library lists, reads, deletes or recovers, so that a recording whose stop has
// answered never shows as still under way. Lost at exit: the start-up recovery then finds the row unfinished
// and makes it `recovering`, as it would have been. Any thread; no lock is held across a store call.
class UnwrittenEnds {
 public:
  struct End {
    store::RecordingStatus status;
    std::optional<std::string> error;
  };

  UnwrittenEnds() = default;
  UnwrittenEnds(const UnwrittenEnds&) = delete;
  UnwrittenEnds& operator=(const UnwrittenEnds&) = delete;

  // Stores the end of `id`; when the store refuses it, keeps it and answers the store's error. A later end of
  // the same recording replaces a kept one.
  expected<void, CommandError> write(store::Store& store, std::string_view id, store::RecordingStatus status,
                                     std::optional<std::string> error);
  // Writes every kept end again; those stored, and those whose row is gone, are forgotten. Answers the
  // store's error for `id` when its end is still kept.
  expected<void, CommandError> write_back(store::Store& store, std::string_view id = {});
  // The kept end of `id`, if any.
  std::optional<End> find(std::string_view id) const;
  // The row as the user must see it: a kept end replaces the stored status and error.
  void show(store::Recording& row) const;
  void show(std::span<store::Recording> rows) const;
  void forget(std::string_view id);

 private:
  mutable std::mutex mutex_;  // guards ends_
  std::map<std::string, End, std::less<>> ends_;
};

// Takes the transition guard, takes the recording `id` out of RecordingState, stops its session, joins its
// transcriber and finishes it; on success hands the id to the compression hook. Answers the finished row as
// read back. Errors: recording.busy, recording.not_found (another or no recording: it goes on), audio.* (the
// row becomes `failed`), and finish_recording's. Blocks: never on the main thread.
expected<store::Recording, CommandError> stop_recording(AppHandle& app, std::string_view id);

// Marks the row `finalizing`, takes the single track's file or mixes two or more into "mixed.wav", measures
// it and stores everything as `ready` in one transaction; on a failure the row becomes `recovering` with the
// error's message (`failed` when there are no tracks), through `ends` when the store refuses that too. Answers
// the row as read back. Blocks; any thread but the main one.
expected<store::Recording, CommandError> finish_recording(store::Store& store, UnwrittenEnds& ends,
                                                          std::string_view id,
                                                          const std::filesystem::path& folder,
                                                          std::vector<store::RecordingTrack> tracks,
                                                          std::uint64_t duration_ms,
                                                          const Clock& clock = *system_clock());

// The set-up hook's step, before anything can start a recording: every row in `recording` or `finalizing`,
// oldest first, gets its track files repaired and becomes `recovering` with kRecoveryText. Failures are
// skipped silently (a failed listing does nothing). Blocks on disk.
void recover_interrupted_recordings(store::Store& store);

// Repairs the track files found in `folder` in place; answers them as tracks (mic before system). Missing or
// unrepairable files are left out.
std::vector<store::RecordingTrack> rebuild_tracks(const std::filesystem::path& folder);

}  // namespace mavren::app
