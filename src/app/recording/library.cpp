/*
 * Serves the page's library commands in two layers: coroutine commands that check arguments and
 * read the owner, and blocking jobs that do the store and file work. A command copies what its job
 * needs into a lambda, hands it to run_blocking and answers with the result. The jobs that take
 * the unwritten ends share them with the recording control: they try to write them back first, and
 * the listings and the single fetch then lay whatever is still kept over the rows read. Deletion
 * goes through the single fetch, then the folder guard, then the disk, and last the row.
 */
#include "app/recording/library.h"

#include <algorithm>
#include <system_error>

#include "app/frame/app_handle.h"
#include "app/frame/blocking.h"
#include "app/frame/folders.h"
#include "app/storage/commands.h"
#include "app/recording/recording_state.h"
#include "app/recording/stop.h"
#include "audio/frame_bus.h"
#include "audio/track_writer.h"
#include "common/text.h"

namespace mavren::app {

namespace fs = std::filesystem;

namespace {

CommandError store_error(const store::StoreError& error) { return store::store_error_to_command_error(error); }

// Walks both paths in step; each component of the root must match before the target may go deeper.
// Both arguments must already be canonical, since a ".." or a link would be compared as plain
// text. With root /data/recordings, the target /data/recordings2/x fails at the second name, which
// a plain string prefix test would let through.
bool strictly_inside(const fs::path& root, const fs::path& target) {
  auto t = target.begin();
  for (const auto& part : root) {
    if (t == target.end() || *t != part) return false;
    ++t;
  }
  // Nothing left in the target means it is the root itself. That answers false, so a recording
  // whose folder is the root cannot take the whole library with it when removed.
  return t != target.end();
}

}  // namespace

// The limit applies after trimming and counts characters, not bytes: 200 Chinese characters take
// 600 bytes in UTF-8 and still pass, and spaces around them cost nothing.
expected<std::string, CommandError> checked_title(std::string_view title) {
  const std::string_view trimmed = text::trim(title);
  if (trimmed.empty() || text::count_chars(trimmed) > kMaxTitleChars) {
    return unexpected(CommandError::make("recording.bad_title", "标题不能为空且不超过 200 个字符"));
  }
  // The trimmed view points into the caller's text, so the answer is an own copy that a job can
  // carry to another thread.
  return std::string(trimmed);
}

// Trimming only decides whether there is a folder at all: "  " gives none, while " f " goes on
// with its spaces.
std::optional<std::string> folder_of(const std::optional<std::string>& folder_id) {
  if (!folder_id || text::trim(*folder_id).empty()) return std::nullopt;
  return folder_id;
}

// The root is resolved as well as the target: if the recordings folder is itself reached through a
// link, a canonical target would never match the unresolved root. Both must exist, because
// canonical fails on a missing path.
expected<fs::path, CommandError> ensure_in_recordings_dir(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return unexpected(io_error_to_command_error(ec));
  fs::path canonical_target = fs::canonical(target, ec);
  if (ec) return unexpected(io_error_to_command_error(ec));
  if (!strictly_inside(canonical_root, canonical_target)) {
    return unexpected(CommandError::make("recording.bad_path", "路径不在录音目录内"));
  }
  return canonical_target;
}

// Files go before the row on purpose. If the disk step fails, the row still points at what is left
// and the deletion can be asked for again; the other order could leave audio on disk that no row
// mentions.
expected<void, CommandError> remove_recording(store::Store& store, const store::Recording& recording,
                                              const fs::path& root) {
  std::error_code ec;
  const fs::path dir(recording.dir);
  // Status follows links, so a link whose target is gone counts as a missing folder and only the
  // row is removed.
  const auto examined = fs::status(dir, ec);
  if (!ec && fs::exists(examined)) {  // a folder that cannot be examined (gone) is not removed, and that is no failure
    auto inside = ensure_in_recordings_dir(root, dir);
    if (!inside) return unexpected(std::move(inside.error()));
    // The canonical folder that passed the guard, not the stored path (which may be a link to elsewhere);
    // remove_all removes the links it meets inside without following them.
    fs::remove_all(*inside, ec);
    // The removal may have stopped halfway, with some files already gone. The row is kept all the
    // same.
    if (ec) return unexpected(io_error_to_command_error(ec));
  }
  // Also reached when the folder was already missing. That is what lets a second attempt finish
  // after the files went but the row could not be deleted.
  if (auto deleted = store.delete_recording(recording.id); !deleted) return unexpected(store_error(deleted.error()));
  return {};
}

// An interrupted recording has no stored length until it is saved; its track files, repaired at start-up,
// hold it: the longest track's samples after the header. Read only, so listing never touches the files.
static void fill_interrupted_lengths(std::span<store::Recording> rows) {
  for (auto& row : rows) {
    // A stored length is left alone, and so is a row in another status. Callers that lay kept ends
    // over the rows do so first, so this test sees the status the page will see.
    if (row.status != store::RecordingStatus::recovering || row.duration_ms != 0) continue;
    std::uint64_t samples = 0;
    for (const auto& track : kTrackFiles) {
      std::error_code error;
      const auto bytes = fs::file_size(fs::path(row.dir) / track.file, error);
      // The error is tested first because file_size answers a huge number on failure. Files no
      // longer than the header are skipped too: the subtraction below is unsigned and would wrap
      // around for a shorter one.
      if (error || bytes <= audio::kWavHeaderBytes) continue;
      // Two bytes make one sample, so 32000 bytes after the header are 16000 samples; an odd last
      // byte is dropped. The longest track wins because the tracks need not have the same length.
      samples = std::max<std::uint64_t>(samples, (bytes - audio::kWavHeaderBytes) / 2);
    }
    // Multiplying before dividing keeps the part below a second: at 16000 samples a second, 8000
    // samples give 500 ms, where dividing first would give 0. With no usable track the length
    // stays 0.
    row.duration_ms = samples * 1000 / audio::kSampleRate;
  }
}

expected<std::vector<store::Recording>, CommandError> list_recordings_job(store::Store& store, UnwrittenEnds& ends,
                                                                          const Owner& owner) {
  (void)ends.write_back(store);
  auto rows = store.list_recordings_for_owner(owner);
  if (!rows) return unexpected(store_error(rows.error()));
  // Must come before the lengths are filled in, which depends on the status. It also covers ends
  // that the write-back could not store, which is why that result is ignored.
  ends.show(*rows);
  fill_interrupted_lengths(*rows);
  return std::move(*rows);
}

expected<std::uint64_t, CommandError> send_recordings_job(store::Store& store, UnwrittenEnds& ends,
                                                          const Owner& owner, AnswerParts& parts,
                                                          std::size_t part_rows) {
  (void)ends.write_back(store);
  // Opened before the store is asked, so this happens even when the listing turns out empty or
  // fails.
  parts.open();
  // Written here, while the part's rows are at hand: the store reads the next part into the same rows.
  std::uint64_t count = 0;
  // The callback runs once for each part while the store is still reading, so only one part's rows
  // are held at a time. The count is of parts, not recordings: 1200 rows in full parts of 500 make
  // three parts, the last with 200.
  auto listed = store.list_recordings_for_owner(owner, part_rows, [&](std::span<store::Recording> part) {
    ends.show(part);
    fill_interrupted_lengths(part);
    parts.send(store::recordings_part(part));
    ++count;
  });
  if (!listed) return unexpected(store_error(listed.error()));
  return count;
}

expected<std::vector<store::Recording>, CommandError> list_recovering_job(store::Store& store, UnwrittenEnds& ends,
                                                                          const Owner& owner) {
  (void)ends.write_back(store);
  auto rows = store.list_recovering_for_owner(owner);
  if (!rows) return unexpected(store_error(rows.error()));
  // No kept end is laid over these rows; they show what the store holds after the write-back, plus
  // the computed lengths.
  fill_interrupted_lengths(*rows);
  return std::move(*rows);
}

// A recording that is missing or belongs to someone else is a success holding none, not an error.
// Callers must test both levels before using the row.
expected<std::optional<store::Recording>, CommandError> get_recording_job(store::Store& store, UnwrittenEnds& ends,
                                                                          const Owner& owner, const std::string& id) {
  (void)ends.write_back(store);
  auto row = store.get_recording_for_owner(id, owner);
  if (!row) return unexpected(store_error(row.error()));
  if (*row) ends.show(**row);
  return std::move(*row);
}

expected<void, CommandError> rename_recording_job(store::Store& store, const Owner& owner, const std::string& id,
                                                  const std::string& title) {
  // The ownership check is what keeps other accounts' rows out of reach, as the rename itself is
  // given no owner.
  if (auto owned = store.ensure_recording_owned(id, owner); !owned) return unexpected(store_error(owned.error()));
  if (auto renamed = store.rename_recording(id, title); !renamed) return unexpected(store_error(renamed.error()));
  return {};
}

expected<void, CommandError> set_folder_job(store::Store& store, const Owner& owner, const std::string& id,
                                            const std::optional<std::string>& folder) {
  if (auto owned = store.ensure_recording_owned(id, owner); !owned) return unexpected(store_error(owned.error()));
  // A folder of none is passed on as it is and takes the recording out of its folder.
  if (auto set = store.set_recording_folder(id, folder); !set) return unexpected(store_error(set.error()));
  return {};
}

expected<void, CommandError> delete_recording_job(store::Store& store, UnwrittenEnds& ends, const Owner& owner,
                                                  const std::string& id, const fs::path& root) {
  // Fetched through the job above rather than straight from the store, so that a recording whose
  // end is kept but not yet stored is judged by that end.
  auto row = get_recording_job(store, ends, owner, id);
  if (!row) return unexpected(std::move(row.error()));
  if (!*row) return unexpected(CommandError::make("store.not_found", id));
  const auto status = (*row)->status;
  if (status == store::RecordingStatus::recording || status == store::RecordingStatus::finalizing) {
    return unexpected(CommandError::make("recording.in_progress", "正在录制或收尾,不能删除"));
  }
  if (auto removed = remove_recording(store, **row, root); !removed) return removed;
  // Only after the removal succeeded. On failure the row is still there and its kept end is still
  // needed.
  ends.forget(id);
  return {};
}

asio::awaitable<expected<json::Value, CommandError>> recordings_list(AppHandle& app,
                                                                     std::shared_ptr<store::Store> store,
                                                                     std::shared_ptr<SessionSource> offline,
                                                                     std::shared_ptr<AnswerParts> parts) {
  // The owner is read here, before the job is queued, so signing in or out while it waits does not
  // change whose recordings it answers. The shared pointers keep the store and the recording state
  // alive until the job ends.
  auto job = [recording = app.state<RecordingState>(), store, owner = offline->current_user_id(),
              parts]() -> expected<json::Value, CommandError> {
    // With parts, the rows travel through them and the answer is just their number; without, the
    // whole list is the answer.
    if (parts) {
      auto sent = send_recordings_job(*store, recording->unwritten_ends(), owner, *parts);
      if (!sent) return unexpected(std::move(sent.error()));
      return json::Value(*sent);
    }
    auto rows = list_recordings_job(*store, recording->unwritten_ends(), owner);
    if (!rows) return unexpected(std::move(rows.error()));
    return json::write(*rows);
  };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

asio::awaitable<expected<std::optional<store::Recording>, CommandError>> recordings_get(
    AppHandle& app, std::shared_ptr<store::Store> store, std::shared_ptr<SessionSource> offline, std::string id) {
  auto job = [recording = app.state<RecordingState>(), store, owner = offline->current_user_id(), id] {
    return get_recording_job(*store, recording->unwritten_ends(), owner, id);
  };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

asio::awaitable<expected<void, CommandError>> recordings_rename(AppHandle& app, std::shared_ptr<store::Store> store,
                                                                std::shared_ptr<SessionSource> offline,
                                                                std::string id, std::string title) {
  auto trimmed = checked_title(title);
  if (!trimmed) co_return unexpected(std::move(trimmed.error()));
  auto job = [store, owner = offline->current_user_id(), id, title = std::move(*trimmed)] {
    return rename_recording_job(*store, owner, id, title);
  };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

asio::awaitable<expected<void, CommandError>> recordings_set_folder(AppHandle& app,
                                                                    std::shared_ptr<store::Store> store,
                                                                    std::shared_ptr<SessionSource> offline,
                                                                    std::string id,
                                                                    std::optional<std::string> folder_id) {
  auto job = [store, owner = offline->current_user_id(), id, folder = folder_of(folder_id)] {
    return set_folder_job(*store, owner, id, folder);
  };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

asio::awaitable<expected<void, CommandError>> recordings_delete(std::shared_ptr<SessionSource> offline,
                                                                AppHandle& app,
                                                                std::shared_ptr<RecordingState> recording,
                                                                std::shared_ptr<store::Store> store,
                                                                std::string id) {
  // Catches the recording that is running now. One that is no longer active but still finalizing
  // gets past this and is refused by the status check in the job.
  if (recording->active_id() == id) {
    co_return unexpected(CommandError::make("recording.in_progress", "正在录制,不能删除"));
  }
  auto root = recordings_dir(app);
  if (!root) co_return unexpected(std::move(root.error()));
  auto job = [recording, store, owner = offline->current_user_id(), id, root = std::move(*root)] {
    return delete_recording_job(*store, recording->unwritten_ends(), owner, id, root);
  };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

asio::awaitable<expected<void, CommandError>> recordings_reveal(AppHandle& app, std::shared_ptr<store::Store> store,
                                                                std::shared_ptr<SessionSource> offline,
                                                                std::string id) {
  // Looked up before the job is built: without a registered revealer the command fails here and
  // the store is not read.
  auto revealer = app.states().try_get<FileRevealer>();
  if (!revealer) co_return unexpected(CommandError::make("shell.reveal_failed", "no file revealer is registered"));
  // The revealer may wait on D-Bus and start a program: the whole step is blocking work.
  auto job = [store, revealer, owner = offline->current_user_id(), id]() -> expected<void, CommandError> {
    auto row = store->get_recording_for_owner(id, owner);
    if (!row) return unexpected(store_error(row.error()));
    if (!*row) return unexpected(CommandError::make("store.not_found", "录音不存在"));
    const store::Recording& recording = **row;
    // Whether the item exists is not checked here. A mixed file that has vanished is reported by
    // the revealer and does not fall back to the folder.
    const fs::path item = recording.mixed_path ? fs::path(*recording.mixed_path) : fs::path(recording.dir);
    if (auto shown = revealer->reveal(item); !shown) {
      // "<item>: <cause>": the page shows the path, to be found by hand where nothing shows it.
      return unexpected(CommandError::make("shell.reveal_failed", item.string() + ": " + shown.error()));
    }
    return {};
  };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

asio::awaitable<expected<std::vector<store::Recording>, CommandError>> recordings_list_recovering(
    AppHandle& app, std::shared_ptr<store::Store> store, std::shared_ptr<SessionSource> offline) {
  auto job = [recording = app.state<RecordingState>(), store, owner = offline->current_user_id()] {
    return list_recovering_job(*store, recording->unwritten_ends(), owner);
  };
  co_return co_await run_blocking(app.runtime(), std::move(job));
}

}  // namespace mavren::app
