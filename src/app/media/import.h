// Import of an existing audio or video file as a new finished recording of mode "import".
#pragma once
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/media/media_state.h"
#include "common/clock.h"
#include "common/command_error.h"
#include "common/result.h"
#include "store/records.h"

namespace mavren::store {
class Store;
}

namespace mavren::app {

class AppHandle;

// The command: clears the shared cancel flag, resolves the recordings folder and runs import_media_file on
// a thread of its own for the signed-in user (none: ownerless). Answers the new recording.
asio::awaitable<expected<store::Recording, CommandError>> media_import_file(AppHandle& app,
                                                                            std::shared_ptr<store::Store> store,
                                                                            std::shared_ptr<MediaState> media,
                                                                            std::string path);

// The blocking body: a new folder <recordings>/<id> with "audio.wav" (the in-process decoder for common
// audio formats and whenever no ffmpeg is found, ffmpeg for the rest and as the decoder's fall-back) or, for
// Ogg/Opus audio in a codec the decoder lacks, without ffmpeg, a byte copy "source.<ext>" (such a file
// holding no audio at all is refused as import.no_audio); then a ready row. Any failure up to the conversion
// removes the folder again. Progress goes out as "media://progress" phase "import", at most one event per
// 100 ms of `clock` and the last. A media job thread only.
expected<store::Recording, CommandError> import_media_file(AppHandle& app, store::Store& store,
                                                           const std::filesystem::path& recordings,
                                                           const std::filesystem::path& source,
                                                           const std::optional<std::string>& owner,
                                                           const std::atomic<bool>& cancel,
                                                           std::shared_ptr<const Clock> clock = system_clock());

// Marks a folder as an import's until its row is finished: the import alone writes it, first thing in its
// new folder, and removes it once the row is `ready`.
inline constexpr std::string_view kImportMarker = ".import-in-progress";

// Start-up, before any import can run: removes every folder directly in `recordings` that holds the import
// marker and that no recording row names (by its `dir` or by the folder's name as id): what an import left
// when the client died during it. Nothing else is touched; a store that cannot be read removes nothing.
void remove_orphan_import_folders(store::Store& store, const std::filesystem::path& recordings);

}  // namespace mavren::app
