/*
 * Turns store records into JSON and status texts, and texts back into values. Three text tables,
 * indexed by enum value, serve the to_string functions, the text readers and the enum codecs
 * alike, so one spelling holds for all of them. The codecs build a json::Value for one record,
 * while recordings_part writes a whole batch straight into one string in a positional form.
 * Nothing here keeps state between calls or touches the database.
 */
#include "store/records.h"

#include <array>

namespace mavren::store {
namespace {

// Entry i is the text of the enumerator with value i: finalizing is 2 and kRecordingStatus[2] is
// "finalizing". A new enumerator needs its text at the same position, or the later ones shift in
// both directions.
constexpr std::array<std::string_view, 5> kRecordingStatus = {"recording", "recovering", "finalizing", "ready",
                                                               "failed"};
// Bound to the order of UploadState in the same way: cancelled is 5, the last index here.
constexpr std::array<std::string_view, 6> kUploadState = {"pending", "uploading", "processing",
                                                          "done",    "failed",    "cancelled"};
constexpr std::array<std::string_view, 2> kOutboxState = {"pending", "failed"};

}  // namespace

// The index is not checked, so the status must be one of the declared enumerators.
std::string_view to_string(RecordingStatus status) { return kRecordingStatus[static_cast<size_t>(status)]; }

// The match is exact and case-sensitive, so "Failed" falls through to the default while "failed"
// is found at index 4 and cast back to RecordingStatus::failed.
RecordingStatus recording_status_from_row(std::string_view text) {
  for (size_t i = 0; i < kRecordingStatus.size(); ++i) {
    if (kRecordingStatus[i] == text) return static_cast<RecordingStatus>(i);
  }
  return RecordingStatus::ready;
}

std::string_view to_string(UploadState state) { return kUploadState[static_cast<size_t>(state)]; }

// The position found is the enum value: "done" sits at 3, which is UploadState::done. An empty or
// unknown text comes back as no value, so a caller can still tell it from a real "pending".
std::optional<UploadState> upload_state_from_text(std::string_view text) {
  for (size_t i = 0; i < kUploadState.size(); ++i) {
    if (kUploadState[i] == text) return static_cast<UploadState>(i);
  }
  return std::nullopt;
}

// Adds the fallback on top of the exact lookup; after it, an unknown text and a stored "pending"
// look the same.
UploadState upload_state_from_row(std::string_view text) {
  return upload_state_from_text(text).value_or(UploadState::pending);
}

// The key list in the opening text and the writes in the loop are one contract: values carry no
// names, so a field added, removed or moved in one must change at the same place in the other, and
// in the nested track keys too.
std::string recordings_part(std::span<const Recording> rows) {
  std::string out;
  // A size guess that saves regrowth: 10 rows reserve 4064 bytes. Longer rows still fit, since the
  // string grows as needed.
  out.reserve(64 + rows.size() * 400);
  // Paths inside the recording's folder go as their rest after the folder's path (see app::AnswerParts).
  out += R"({"keys":["id","title","mode","status","startedAt","endedAt","durationMs","dir",["mixedPath","dir"],)"
         R"("sizeBytes","error",["tracks",["source",["path","dir"],"sampleRate","samples"]],"folderId"],"rows":[)";
  json::TextWriter w(out);
  // With folder "/r/1", "/r/1/mic.wav" is written as "/mic.wav", while "/x/a.wav" becomes
  // ["/x/a.wav"]; the one-element array tells a full path from a rest. The test is a plain prefix
  // match, so "/r/10/a.wav" gives "0/a.wav", which still restores the path when appended to the
  // folder.
  auto in_folder = [&](std::string_view path, std::string_view folder) {
    if (path.starts_with(folder)) {
      w.text(path.substr(folder.size()));
    } else {
      out += '[';
      w.text(path);
      out += ']';
    }
  };
  for (const Recording& r : rows) {
    // The first row is known by its address, which works because the loop variable is a reference
    // into the span. Iterating by copy would put a comma before the first row.
    if (&r != rows.data()) out += ',';
    out += '[';
    w.text(r.id);
    out += ',';
    w.text(r.title);
    out += ',';
    w.text(r.mode);
    out += ',';
    w.text(to_string(r.status));
    out += ',';
    w.integer(r.started_at);
    out += ',';
    w.optional_integer(r.ended_at);
    out += ',';
    w.integer(r.duration_ms);
    out += ',';
    w.text(r.dir);
    out += ',';
    // This place holds null, a string or a one-element array, so a missing path stays distinct
    // from one equal to the folder, which is written as an empty string.
    if (r.mixed_path) {
      in_folder(*r.mixed_path, r.dir);
    } else {
      out += "null";
    }
    out += ',';
    w.integer(r.size_bytes);
    out += ',';
    w.optional_text(r.error);
    out += ",[";
    for (const RecordingTrack& t : r.tracks) {
      if (&t != r.tracks.data()) out += ',';
      out += '[';
      w.text(t.source);
      out += ',';
      in_folder(t.path, r.dir);
      out += ',';
      // Widened so that the 32-bit rate has exactly one of the two integer types passed to this
      // writer elsewhere in the function.
      w.integer(std::uint64_t{t.sample_rate});
      out += ',';
      w.integer(t.samples);
      out += ']';
    }
    out += "],";
    w.optional_text(r.folder_id);
    out += ']';
  }
  // Closes the rows array and the object opened in the key text; with no rows the result ends in
  // "rows":[]}.
  out += "]}";
  return out;
}

std::string_view to_string(OutboxState state) { return kOutboxState[static_cast<size_t>(state)]; }

}  // namespace mavren::store

namespace mavren::json {

using namespace store;

Value Codec<RecordingStatus>::write(const RecordingStatus& value) { return write_enum(value, kRecordingStatus); }

Value Codec<RecordingTrack>::write(const RecordingTrack& t) {
  return object({{"source", t.source},
                 {"path", t.path},
                 {"sampleRate", json::write(t.sample_rate)},
                 {"samples", json::write(t.samples)}});
}

// Carries full paths and named members. A change to the members here belongs in the key list of
// recordings_part as well, which promises the same set in the same order.
Value Codec<Recording>::write(const Recording& r) {
  return object({{"id", r.id},
                 {"title", r.title},
                 {"mode", r.mode},
                 {"status", json::write(r.status)},
                 {"startedAt", json::write(r.started_at)},
                 {"endedAt", json::write(r.ended_at)},
                 {"durationMs", json::write(r.duration_ms)},
                 {"dir", r.dir},
                 {"mixedPath", json::write(r.mixed_path)},
                 {"sizeBytes", json::write(r.size_bytes)},
                 {"error", json::write(r.error)},
                 {"tracks", json::write(r.tracks)},
                 {"folderId", json::write(r.folder_id)}});
}

expected<UploadState, Error> Codec<UploadState>::read(const Value& value) {
  return read_enum<UploadState>(value, kUploadState);
}

Value Codec<UploadState>::write(const UploadState& value) { return write_enum(value, kUploadState); }

Value Codec<UploadTask>::write(const UploadTask& t) {
  return object({{"recordingId", t.recording_id},
                 {"state", json::write(t.state)},
                 {"progress", json::write(t.progress)},
                 {"remoteFileId", json::write(t.remote_file_id)},
                 {"attempts", json::write(t.attempts)},
                 {"lastError", json::write(t.last_error)},
                 {"updatedAt", json::write(t.updated_at)}});
}

// The reader fills p through the references in the field list; on failure the partly filled patch
// is dropped and only the error goes out.
expected<UploadPatch, Error> Codec<UploadPatch>::read(const Value& value) {
  UploadPatch p;
  auto r = read_record("struct UploadPatch", value,
                       {required("state", p.state), required("progress", p.progress),
                        optional("remoteFileId", p.remote_file_id), optional("lastError", p.last_error),
                        defaulted("countAttempt", p.count_attempt)});
  if (!r) return unexpected(std::move(r.error()));
  return p;
}

// The order of the field list matters, because an item may also come as an array read by position,
// such as ["note","n","p","T",{"a":1},5]. A payload of null is accepted, but a missing payload is
// an error.
expected<ReplicaItem, Error> Codec<ReplicaItem>::read(const Value& value) {
  ReplicaItem item;
  auto r = read_record("struct ReplicaItem", value,
                       {required("kind", item.kind), required("id", item.id), optional("parentId", item.parent_id),
                        required("title", item.title), required("payload", item.payload),
                        optional("remoteUpdatedAt", item.remote_updated_at)});
  if (!r) return unexpected(std::move(r.error()));
  return item;
}

// Flattens the nested item and the row's own fields into one object, so the page sees no "item"
// member.
Value Codec<ReplicaRecord>::write(const ReplicaRecord& r) {
  return object({{"kind", r.item.kind},
                 {"id", r.item.id},
                 {"parentId", json::write(r.item.parent_id)},
                 {"title", r.item.title},
                 {"payload", r.item.payload},
                 {"remoteUpdatedAt", json::write(r.item.remote_updated_at)},
                 {"body", json::write(r.body)},
                 {"syncedAt", json::write(r.synced_at)},
                 {"locallyDeleted", r.locally_deleted}});
}

Value Codec<OutboxState>::write(const OutboxState& value) { return write_enum(value, kOutboxState); }

// The payload goes in as a JSON value, not as quoted text. Both times are in seconds, unlike the
// milliseconds of recordings and upload tasks.
Value Codec<OutboxEntry>::write(const OutboxEntry& e) {
  return object({{"seq", json::write(e.seq)},
                 {"kind", e.kind},
                 {"targetId", e.target_id},
                 {"op", e.op},
                 {"payload", e.payload},
                 {"state", json::write(e.state)},
                 {"attempts", json::write(e.attempts)},
                 {"lastError", json::write(e.last_error)},
                 {"createdAt", json::write(e.created_at)},
                 {"nextAttemptAt", json::write(e.next_attempt_at)}});
}

}  // namespace mavren::json
