// The media commands' test fixture: the recording control's fixture with MediaState registered, the search
// path under the test's control (the real ffmpeg on it or not), ready recordings with real WAV files, and
// stand-in ffmpeg programs chosen through the user's path setting. Tests only.
#pragma once
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/media/find_ffmpeg.h"
#include "app/media/media_state.h"
#include "app/testing.h"
#include "common/clock.h"
#include "media/media_testing.h"

namespace mavren::app::testing {

// Sets PATH for the life of the object and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = ::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;

 private:
  std::optional<std::string> old_;
};

// A clock whose monotonic time moves on by `step` at every reading: a job's progress reports, read against it,
// seem `step` apart however fast they come. Any thread.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point() + step_ * ++reads_;
  }
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
  // The monotonic time that has gone by.
  std::chrono::milliseconds elapsed() const { return step_ * reads_.load(); }

 private:
  std::chrono::milliseconds step_;
  mutable std::atomic<std::int64_t> reads_{0};
};

class MediaFixture : public RecordingFixture {
 protected:
  MediaFixture() { app_.states().manage(media_); }

  // A PATH with the system's ffmpeg (/usr/bin) or one without any.
  std::string path_with_ffmpeg() const { return "/usr/bin:/bin"; }
  std::string path_without_ffmpeg() const {
    std::filesystem::create_directories(dir_.path() / "empty-bin");
    return (dir_.path() / "empty-bin").string();
  }

  // A 16 kHz mono 16-bit WAV tone of `seconds` at `path`.
  static std::filesystem::path make_wav(const std::filesystem::path& path, double seconds = 1.0) {
    std::filesystem::create_directories(path.parent_path());
    return media::testing::make_tone(path, seconds, 440, 16000, 1, {"-c:a", "pcm_s16le"});
  }

  // A ready row in recordings/<id> with WAV tracks `tracks` ("mic", "system"); the mixed file is the single
  // track or "mixed.wav" for two, unless `mixed` names another file (made as a WAV when missing).
  store::Recording add_ready(const std::string& id, const std::vector<std::string>& tracks,
                             std::optional<std::filesystem::path> mixed = std::nullopt,
                             const std::optional<std::string>& owner = std::nullopt) {
    const auto folder = recordings() / id;
    std::vector<store::RecordingTrack> rows;
    for (const auto& source : tracks) {
      const auto file = make_wav(folder / (source + ".wav"));
      rows.push_back({source, file.string(), 16000, 16000});
    }
    if (!mixed) mixed = tracks.size() == 1 ? folder / (tracks.front() + ".wav") : folder / "mixed.wav";
    if (!std::filesystem::exists(*mixed)) make_wav(*mixed);
    const store::UserId user = owner ? store::UserId(*owner) : std::nullopt;
    EXPECT_TRUE(store_->insert_recording({id, "title " + id, "both", folder.string(), 1000}, user));
    EXPECT_TRUE(store_->finalize_recording(
        id, {rows, mixed->string(), 2000, 1000, std::filesystem::file_size(*mixed)}));
    return row(id);
  }

  store::Recording row(const std::string& id) { return store_->get_recording(id).value().value(); }

  // Makes `script` (run by /bin/sh) the user's chosen ffmpeg. It answers "-version" and duration probes with
  // the real program; `on_convert` runs before a conversion (its output path is "$out").
  std::filesystem::path use_stand_in(const std::string& on_convert) {
    const auto script = media::testing::write_script(
        dir_.path() / "stand-in-ffmpeg",
        "out=\"\"; convert=\"\"\n"
        "for a in \"$@\"; do out=\"$a\"; [ \"$a\" = -progress ] && convert=1; done\n"
        "if [ -n \"$convert\" ]; then\n" + on_convert + "\nfi\n"
        "exec /usr/bin/ffmpeg \"$@\"\n");
    EXPECT_TRUE(store_->set_setting(kFfmpegPathSetting, script.string()));
    return script;
  }

  std::shared_ptr<MediaState> media_ = std::make_shared<MediaState>();
};

}  // namespace mavren::app::testing
