// The recordings library: the page's commands that list, fetch, rename, file, delete and reveal the stored
// recordings, and the folder guard and deletion sequence that discarding a recovering recording reuses.
//
// Every command is asynchronous: it reads the owner (the signed-in user, none when nobody is) once, then runs
// its store and file work as one job on the runtime's blocking pool; a job that fails to complete answers
// {"join", the runtime's text}. A command sees only the recordings of the owner and those of nobody; another
// account's recording behaves exactly like an id that does not exist. No lock is held across a command's
// several store operations.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/frame/command.h"
#include "common/command_error.h"
#include "common/result.h"
#include "store/records.h"
#include "store/store.h"

namespace mavren::app {

class AppHandle;
class SessionSource;
class RecordingState;
class UnwrittenEnds;

// Shows a file or folder selected in its containing folder in the desktop's file manager. Registered in the
// state registry at set-up; tests register a recorder. Called on the blocking pool: it may wait on D-Bus.
class FileRevealer {
 public:
  virtual ~FileRevealer() = default;
  // The failure is the platform's text (for example, that the item does not exist).
  virtual expected<void, std::string> reveal(const std::filesystem::path& item) = 0;
};

// ---- rules shared with recover.h ----

inline constexpr std::size_t kMaxTitleChars = 200;

// The title trimmed of Unicode White_Space at both ends; {recording.bad_title, "标题不能为空且不超过 200 个字符"}
// when that is empty or longer than 200 code points.
expected<std::string, CommandError> checked_title(std::string_view title);

// The folder a `folderId` argument files the recording under: none for null, absent, empty or white space
// only; otherwise the text exactly as sent.
std::optional<std::string> folder_of(const std::optional<std::string>& folder_id);

// Makes both paths canonical (links resolved; a failure is code "io" with the system's text, also when the
// root does not exist) and answers the canonical target when it lies strictly inside the canonical root,
// compared component by component ("recordings2/x" is not inside "recordings"); otherwise
// {recording.bad_path, "路径不在录音目录内"}. Blocks on disk.
expected<std::filesystem::path, CommandError> ensure_in_recordings_dir(const std::filesystem::path& root,
                                                                       const std::filesystem::path& target);

// Removes a recording: when its folder can be examined, the folder must lie strictly inside `root` and the
// canonical folder that passed that check is removed with everything in it (links inside it are removed,
// never followed); then the row goes with its tracks and upload task. A guard or removal failure is the
// result and the row stays. A folder that is already gone is no failure. Blocks.
expected<void, CommandError> remove_recording(store::Store& store, const store::Recording& recording,
                                              const std::filesystem::path& root);

// ---- the blocking jobs, with the owner already read ----
// Those given the unwritten ends write them again first; list and get answer a kept end in place of the
// stored status.

using Owner = std::optional<std::string>;

expected<std::vector<store::Recording>, CommandError> list_recordings_job(store::Store& store, UnwrittenEnds& ends,
                                                                          const Owner& owner);
// The same listing sent to `parts` in parts of up to `part_rows` recordings, each part written and sent as
// soon as it is read; answers the number of parts. A failure after some parts still rejects the call.
inline constexpr std::size_t kListPartRows = 500;
expected<std::uint64_t, CommandError> send_recordings_job(store::Store& store, UnwrittenEnds& ends,
                                                          const Owner& owner, AnswerParts& parts,
                                                          std::size_t part_rows = kListPartRows);
expected<std::vector<store::Recording>, CommandError> list_recovering_job(store::Store& store, UnwrittenEnds& ends,
                                                                          const Owner& owner);
expected<std::optional<store::Recording>, CommandError> get_recording_job(store::Store& store, UnwrittenEnds& ends,
                                                                          const Owner& owner, const std::string& id);
// `title` already checked. store.not_found "找不到记录:<id>" for a recording that is not visible.
expected<void, CommandError> rename_recording_job(store::Store& store, const Owner& owner, const std::string& id,
                                                  const std::string& title);
expected<void, CommandError> set_folder_job(store::Store& store, const Owner& owner, const std::string& id,
                                            const std::optional<std::string>& folder);
// store.not_found with the id alone as message; recording.in_progress "正在录制或收尾,不能删除" for a row in
// `recording` or `finalizing` (a kept end counts as the row's status); then remove_recording.
expected<void, CommandError> delete_recording_job(store::Store& store, UnwrittenEnds& ends, const Owner& owner,
                                                  const std::string& id, const std::filesystem::path& root);

// ---- the commands (rows of the command table) ----
// Each takes the application handle for its runtime (and where it needs them, the recordings folder and the
// registered state objects).

// List, get and the recovery list read the unwritten ends from the registered RecordingState. A caller that
// takes the list in parts gets it so, and the number of parts as the answer.
asio::awaitable<expected<json::Value, CommandError>> recordings_list(AppHandle& app,
                                                                     std::shared_ptr<store::Store> store,
                                                                     std::shared_ptr<SessionSource> offline,
                                                                     std::shared_ptr<AnswerParts> parts);
asio::awaitable<expected<std::optional<store::Recording>, CommandError>> recordings_get(
    AppHandle& app, std::shared_ptr<store::Store> store, std::shared_ptr<SessionSource> offline, std::string id);
// The title is checked before anything else: a bad one reads no owner and runs no job.
asio::awaitable<expected<void, CommandError>> recordings_rename(AppHandle& app, std::shared_ptr<store::Store> store,
                                                                std::shared_ptr<SessionSource> offline,
                                                                std::string id, std::string title);
asio::awaitable<expected<void, CommandError>> recordings_set_folder(AppHandle& app,
                                                                    std::shared_ptr<store::Store> store,
                                                                    std::shared_ptr<SessionSource> offline,
                                                                    std::string id,
                                                                    std::optional<std::string> folder_id);
// The running recording: recording.in_progress "正在录制,不能删除" before anything else; app.no_data_dir when
// the recordings folder cannot be resolved.
asio::awaitable<expected<void, CommandError>> recordings_delete(std::shared_ptr<SessionSource> offline,
                                                                AppHandle& app,
                                                                std::shared_ptr<RecordingState> recording,
                                                                std::shared_ptr<store::Store> store,
                                                                std::string id);
// Shows the mixed file, or the folder when there is none, on the command's task after the job, through the
// registered FileRevealer (the desktop's when none is registered). store.not_found "录音不存在";
// shell.reveal_failed with the platform's text.
asio::awaitable<expected<void, CommandError>> recordings_reveal(AppHandle& app, std::shared_ptr<store::Store> store,
                                                                std::shared_ptr<SessionSource> offline,
                                                                std::string id);
asio::awaitable<expected<std::vector<store::Recording>, CommandError>> recordings_list_recovering(
    AppHandle& app, std::shared_ptr<store::Store> store, std::shared_ptr<SessionSource> offline);


}  // namespace mavren::app
