#include "store/records.h"

#include <array>

namespace mavren::store {
namespace {

constexpr std::array<std::string_view, 5> kRecordingStatus = {"recording", "recovering", "finalizing", "ready",
                                                               "failed"};
constexpr std::array<std::string_view, 6> kUploadState = {"pending", "uploading", "processing",
                                                          "done",    "failed",    "cancelled"};

}  // namespace

std::string_view to_string(RecordingStatus status) { return kRecordingStatus[static_cast<size_t>(status)]; }

RecordingStatus recording_status_from_row(std::string_view text) {
  for (size_t i = 0; i < kRecordingStatus.size(); ++i) {
    if (kRecordingStatus[i] == text) return static_cast<RecordingStatus>(i);
  }
  return RecordingStatus::ready;
}

std::string_view to_string(UploadState state) { return kUploadState[static_cast<size_t>(state)]; }

std::optional<UploadState> upload_state_from_text(std::string_view text) {
  for (size_t i = 0; i < kUploadState.size(); ++i) {
    if (kUploadState[i] == text) return static_cast<UploadState>(i);
  }
  return std::nullopt;
}

UploadState upload_state_from_row(std::string_view text) {
  return upload_state_from_text(text).value_or(UploadState::pending);
}

std::string_view to_string(OutboxState state) { return state == OutboxState::failed ? "failed" : "pending"; }

}  // namespace mavren::store
