// Records of the local store: what its rows become and what its writing operations take.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace mavren::store {

enum class RecordingStatus { recording, recovering, finalizing, ready, failed };

std::string_view to_string(RecordingStatus status);
// Reading a row: the four other texts map to their statuses, every other text (including "ready") to ready.
RecordingStatus recording_status_from_row(std::string_view text);

struct RecordingTrack {
  std::string source;  // "mic" or "system"
  std::string path;
  uint32_t sample_rate = 16000;
  uint64_t samples = 0;

  bool operator==(const RecordingTrack&) const = default;
};

struct Recording {
  std::string id;
  std::string title;
  std::string mode;  // as stored: mic, system, both or import
  RecordingStatus status = RecordingStatus::recording;
  int64_t started_at = 0;  // Unix ms
  std::optional<int64_t> ended_at;
  uint64_t duration_ms = 0;
  std::string dir;
  std::optional<std::string> mixed_path;
  uint64_t size_bytes = 0;
  std::optional<std::string> error;
  std::vector<RecordingTrack> tracks;  // mic before system
  std::optional<std::string> folder_id;

  bool operator==(const Recording&) const = default;
};

struct NewRecording {
  std::string id;
  std::string title;
  std::string mode;
  std::string dir;
  int64_t started_at = 0;  // Unix ms
};

struct FinishedRecording {
  std::vector<RecordingTrack> tracks;
  std::optional<std::string> mixed_path;
  int64_t ended_at = 0;  // Unix ms
  uint64_t duration_ms = 0;
  uint64_t size_bytes = 0;
};

enum class UploadState { pending, uploading, processing, done, failed, cancelled };

std::string_view to_string(UploadState state);
// Exact texts only (the JSON reading of a state).
std::optional<UploadState> upload_state_from_text(std::string_view text);
// Reading a row: every text that is not one of the five other states reads as pending.
UploadState upload_state_from_row(std::string_view text);

struct UploadTask {
  std::string recording_id;
  UploadState state = UploadState::pending;
  double progress = 0;
  std::optional<std::string> remote_file_id;
  uint32_t attempts = 0;  // low 32 bits of the stored integer
  std::optional<std::string> last_error;
  int64_t updated_at = 0;  // Unix ms

  bool operator==(const UploadTask&) const = default;
};

// What Store::update_upload stores.
struct UploadUpdate {
  UploadState state = UploadState::pending;
  double progress = 0;
  std::optional<std::string> remote_file_id;  // none keeps the stored id
  std::optional<std::string> last_error;      // none clears the stored text
  uint32_t attempt_increment = 0;             // 0 or 1
  int64_t updated_at = 0;                     // Unix ms
};

// The change the page asks for in `upload_update`.
struct UploadPatch {
  UploadState state = UploadState::pending;
  double progress = 0;
  std::optional<std::string> remote_file_id;
  std::optional<std::string> last_error;
  bool count_attempt = false;
};

// A cloud object as the page supplies it.
struct ReplicaItem {
  std::string kind;
  std::string id;
  std::optional<std::string> parent_id;
  std::string title;
  json::Value payload;  // free-form; stored in canonical form (members sorted by name)
  std::optional<int64_t> remote_updated_at;

  bool operator==(const ReplicaItem&) const = default;
};

// One stored replica row.
struct ReplicaRecord {
  ReplicaItem item;
  std::optional<std::string> body;
  int64_t synced_at = 0;  // Unix s
  bool locally_deleted = false;

  bool operator==(const ReplicaRecord&) const = default;
};

enum class OutboxState { pending, failed };

std::string_view to_string(OutboxState state);

struct OutboxEntry {
  int64_t seq = 0;
  std::string kind;
  std::string target_id;
  std::string op;
  json::Value payload;
  OutboxState state = OutboxState::pending;
  uint32_t attempts = 0;  // low 32 bits of the stored integer
  std::optional<std::string> last_error;
  int64_t created_at = 0;       // Unix s
  int64_t next_attempt_at = 0;  // Unix s

  bool operator==(const OutboxEntry&) const = default;
};

// One cached cloud audio file; native only.
struct AudioCacheEntry {
  std::string file_id;
  std::string path;
  int64_t size_bytes = 0;
  int64_t created_at = 0;   // Unix s
  int64_t last_access = 0;  // Unix s

  bool operator==(const AudioCacheEntry&) const = default;
};

// Recordings as one part of a list answer taken in parts (app::AnswerParts): {"keys": [...], "rows": [...]},
// each row the members of the recording's JSON form below as an array in the order of the keys, its tracks
// a list of such rows, and a path inside the recording's folder its rest after the folder's path: the JSON
// form less what it repeats on every row.
std::string recordings_part(std::span<const Recording> rows);

}  // namespace mavren::store

// JSON forms (camelCase members in the order of the record's fields; every member always written, null for
// none). Recordings, tasks, replica records and outbox entries are written; upload states, patches and
// replica items are read from the page.
namespace mavren::json {
MAVREN_JSON_WRITER(store::RecordingStatus);
MAVREN_JSON_WRITER(store::RecordingTrack);
MAVREN_JSON_WRITER(store::Recording);
MAVREN_JSON_CODEC(store::UploadState);
MAVREN_JSON_WRITER(store::UploadTask);
MAVREN_JSON_READER(store::UploadPatch);
MAVREN_JSON_READER(store::ReplicaItem);
MAVREN_JSON_WRITER(store::ReplicaRecord);
MAVREN_JSON_WRITER(store::OutboxState);
MAVREN_JSON_WRITER(store::OutboxEntry);
}  // namespace mavren::json
