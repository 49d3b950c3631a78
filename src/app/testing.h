// The command layer's test fixtures: a scripted recording engine that behaves as the audio engine does towards
// its caller (folder, state reports on the caller's thread, hooks on a real bus, pause and resume rules, real
// WAV tracks at stop) without capturing anything; a scripted session source; the recordings library's fixture
// (a real store file and a recordings folder); and the recording control's fixture (a real store file, an
// in-process application with its runtime, and the scripted engine behind a RecordingState with hooks that
// record what they are asked). Tests only.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/frame/command.h"
#include "app/frame/in_process_app.h"
#include "app/frame/session_source.h"
#include "app/offline/offline_state.h"
#include "app/recording/engine.h"
#include "app/recording/library.h"
#include "app/recording/recording_state.h"
#include "app/storage/commands.h"
#include "audio/track_writer.h"
#include "store/store.h"
#include "store/testing.h"
#include "common/log.h"

#include <spdlog/sinks/base_sink.h>

namespace mavren::app::testing {

// Calls a command through the real command table and waits for its answer. The bound only ends a call that
// never answers: commands that run ffmpeg take many times longer on a busy machine than on an idle one.
inline Settlement call_and_wait(InProcessApp& app, std::string command, json::Value args) {
  auto answer = app.call(command_table(), std::move(command), std::move(args));
  if (answer.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return unexpected(json::Value("no answer"));
  }
  return answer.get();
}


class FakeEngine final : public RecordingEngine {
 public:
  struct Script {
    std::optional<audio::AudioError> start_error;  // start fails after `starting` was reported
    std::optional<audio::AudioError> stop_error;   // stop fails after `stopping` was reported
    std::map<audio::SourceKind, std::uint64_t> samples = {{audio::SourceKind::mic, 16000},
                                                          {audio::SourceKind::system, 8000}};
    bool hold_start = false;  // start waits inside the engine until release_start()
  };

  // What start received, less the sink and the hooks (counted).
  struct Started {
    std::filesystem::path folder;
    std::size_t hooks = 0;
    std::optional<std::string> mic_device_id;
    std::optional<std::string> output_device_id;
    audio::ProcessingOptions processing;
    audio::RecordingMode mode = audio::RecordingMode::both;
  };

  Script script;

  expected<std::unique_ptr<EngineSession>, audio::AudioError> start(EngineConfig config) override;

  // Blocks until a start is waiting inside the engine (hold_start).
  void wait_for_held_start();
  void release_start();

  std::vector<Started> starts() const;
  int stops() const;

  // Reports `event` to the sink of the last session started, as an engine thread would.
  void report(audio::SessionEvent event) {
    audio::EventSink sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (sink) sink(std::move(event));
  }

 private:
  class Session;
  mutable std::mutex mutex_;
  audio::EventSink sink_;  // the last started session's
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::vector<Started> starts_;
  int stops_ = 0;
};

class FakeEngine::Session final : public EngineSession {
 public:
  Session(FakeEngine& engine, EngineConfig config, std::map<audio::SourceKind, audio::TrackWriter> tracks)
      : engine_(engine), config_(std::move(config)), tracks_(std::move(tracks)) {}

  expected<void, audio::AudioError> pause() override {
    if (state_ != audio::SessionState::recording) return unexpected(audio::AudioError::invalid_state("只有录音中才能暂停"));
    report(audio::SessionState::paused);
    return {};
  }
  expected<void, audio::AudioError> resume() override {
    if (state_ != audio::SessionState::paused) return unexpected(audio::AudioError::invalid_state("只有暂停中才能继续"));
    report(audio::SessionState::recording);
    return {};
  }
  audio::SessionState state() const override { return state_; }

  expected<EngineStop, audio::AudioError> stop() override {
    report(audio::SessionState::stopping);
    bus_.close();
    {
      std::lock_guard lock(engine_.mutex_);
      ++engine_.stops_;
    }
    const auto script = engine_.script;
    EngineStop result{config_.folder, {}, 0};
    for (auto& [source, writer] : tracks_) {
      std::vector<float> tone(script.samples.at(source));
      for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = (i % 40 < 20) ? 0.25f : -0.25f;
      if (auto written = writer.write_samples(tone); !written) return unexpected(written.error());
      if (auto fixed = writer.refresh_header(); !fixed) return unexpected(fixed.error());
      result.tracks.push_back({source, writer.path(), writer.samples()});
      result.duration_ms = std::max(result.duration_ms, writer.samples() * 125 / 2000);
    }
    tracks_.clear();
    report(audio::SessionState::idle);
    if (script.stop_error) return unexpected(*script.stop_error);
    return result;
  }

  void report(audio::SessionState state) {
    state_ = state;
    if (config_.sink) config_.sink(audio::StateEvent{state});
  }
  audio::AudioBus& bus() { return bus_; }

 private:
  FakeEngine& engine_;
  EngineConfig config_;
  std::map<audio::SourceKind, audio::TrackWriter> tracks_;
  audio::AudioBus bus_;
  audio::SessionState state_ = audio::SessionState::starting;
};

inline expected<std::unique_ptr<EngineSession>, audio::AudioError> FakeEngine::start(EngineConfig config) {
  {
    std::unique_lock lock(mutex_);
    starts_.push_back({config.folder, config.hooks.size(), config.mic_device_id, config.output_device_id,
                       config.processing, config.mode});
    sink_ = config.sink;
    if (script.hold_start) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
  }
  std::error_code error;
  std::filesystem::create_directories(config.folder, error);
  if (error) return unexpected(audio::AudioError::from_io(error));
  if (config.sink) config.sink(audio::StateEvent{audio::SessionState::starting});
  if (script.start_error) return unexpected(*script.start_error);
  std::map<audio::SourceKind, audio::TrackWriter> tracks;
  for (auto source : {audio::SourceKind::mic, audio::SourceKind::system}) {
    const bool wanted = config.mode == audio::RecordingMode::both ||
                        (config.mode == audio::RecordingMode::mic) == (source == audio::SourceKind::mic);
    if (!wanted) continue;
    auto writer = audio::TrackWriter::create(config.folder / (source == audio::SourceKind::mic ? "mic.wav" : "system.wav"));
    if (!writer) return unexpected(writer.error());
    tracks.emplace(source, std::move(*writer));
  }
  auto hooks = std::move(config.hooks);
  auto session = std::make_unique<Session>(*this, std::move(config), std::move(tracks));
  for (auto& hook : hooks) hook(session->bus());
  session->report(audio::SessionState::recording);
  return session;
}

inline void FakeEngine::wait_for_held_start() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return held_; });
}

inline void FakeEngine::release_start() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

inline std::vector<FakeEngine::Started> FakeEngine::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

inline int FakeEngine::stops() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

// The signed-in user and the open session's id as the offline workspace would report them; nobody at first.
class ScriptedSession final : public SessionSource {
 public:
  ScriptedSession() = default;
  explicit ScriptedSession(std::string user, std::optional<std::string> session = std::nullopt) {
    sign_in(std::move(user), std::move(session));
  }
  void sign_in(std::optional<std::string> user, std::optional<std::string> session = std::nullopt) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
    session_ = std::move(session);
  }
  std::optional<std::string> current_user_id() const override {
    std::lock_guard lock(mutex_);
    return user_;
  }
  expected<std::string, CommandError> check_session(std::string_view session_id) const override {
    std::lock_guard lock(mutex_);
    if (!user_ || !session_) return unexpected(offline_no_user_error());
    if (session_id != *session_) return unexpected(offline_stale_session_error());
    return *user_;
  }

 private:
  mutable std::mutex mutex_;  // guards user_ and session_
  std::optional<std::string> user_;
  std::optional<std::string> session_;
};


class LibraryFixture : public ::testing::Test {
 protected:
  LibraryFixture() {
    auto opened = store::Store::open(dir_.path() / "mavren.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    store_ = *opened;
    std::filesystem::create_directories(root());
  }

  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path root() const { return data() / "recordings"; }

  // A row in `status` whose folder is `dir` (default: recordings/<id>, created), owned by `owner`.
  store::Recording add(const std::string& id, store::RecordingStatus status = store::RecordingStatus::ready,
                       const Owner& owner = std::nullopt, std::optional<std::filesystem::path> dir = std::nullopt,
                       int64_t started_at = 1000) {
    const auto folder = dir.value_or(root() / id);
    if (!dir) std::filesystem::create_directories(folder);
    EXPECT_TRUE(store_->insert_recording({id, "title " + id, "both", folder.string(), started_at}, owner));
    if (status != store::RecordingStatus::recording) {
      EXPECT_TRUE(store_->set_recording_status(id, status, std::nullopt));
    }
    return row(id).value();
  }

  std::optional<store::Recording> row(const std::string& id) { return store_->get_recording(id).value(); }

  // A file of `bytes` bytes (a WAV track cut short: header and samples as a crash leaves them).
  static void write_file(const std::filesystem::path& path, std::size_t bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, '\x01');
  }

  store::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};


class RecordingFixture : public ::testing::Test {
 protected:
  RecordingFixture() {
    auto opened = store::Store::open(dir_.path() / "mavren.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    store_ = *opened;
    app_.states().manage(state_);
    app_.states().manage(store_);
    app_.states().manage(std::static_pointer_cast<SessionSource>(signed_in_));
  }
  // The runtime's jobs and timers refer to the application: they end before it goes.
  ~RecordingFixture() override { runtime_.shutdown(); }

  // What the hooks were asked, in order.
  struct Calls {
    std::vector<std::string> compressed;
    std::vector<std::pair<std::string, RecordingPhase>> refreshes;  // "widget" / "tray" with the phase
    int title_lookups = 0;
    std::vector<std::string> notices;  // failures told outside the page
  };

  RecordingHooks hooks() {
    RecordingHooks h;
    h.detect_meeting_title = [this](AppHandle&, store::Store&) {
      std::lock_guard lock(mutex_);
      ++calls_.title_lookups;
      return meeting_title_;
    };
    h.spawn_compress_job = [this](AppHandle&, const std::string& id) {
      std::lock_guard lock(mutex_);
      calls_.compressed.push_back(id);
    };
    h.take_pending_meeting = [this](AppHandle&) {
      std::lock_guard lock(mutex_);
      return std::exchange(meeting_pending_, false);
    };
    h.refresh_widget = [this](AppHandle&, RecordingPhase phase) {
      std::lock_guard lock(mutex_);
      calls_.refreshes.emplace_back("widget", phase);
    };
    h.refresh_tray = [this](AppHandle&, RecordingPhase phase) {
      std::lock_guard lock(mutex_);
      calls_.refreshes.emplace_back("tray", phase);
    };
    h.notify_failure = [this](AppHandle&, const std::string& message) {
      std::lock_guard lock(mutex_);
      calls_.notices.push_back(message);
    };
    return h;
  }

  Calls calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Calls a command through the real command table and waits for its answer.
  Settlement call(std::string command, json::Value args) {
    return call_and_wait(app_, std::move(command), std::move(args));
  }

  // The payloads of the events named `name`, in order.
  std::vector<json::Value> events(std::string_view name) const {
    std::vector<json::Value> out;
    for (const auto& event : app_.events()) {
      if (event.name == name) out.push_back(event.payload);
    }
    return out;
  }

  std::filesystem::path recordings() const { return dir_.path() / "data" / "recordings"; }

  store::testing::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  Runtime runtime_{Runtime::Options{2, 4}};
  InProcessApp app_{runtime_, dir_.path() / "data"};
  std::shared_ptr<store::Store> store_;

  std::shared_ptr<ScriptedSession> signed_in_ = std::make_shared<ScriptedSession>();

  std::mutex mutex_;  // guards the hook fields below
  std::optional<std::string> meeting_title_;
  bool meeting_pending_ = false;
  Calls calls_;

  std::shared_ptr<RecordingState> state_ = std::make_shared<RecordingState>(engine_, hooks(), clock_);
};


// An index that records what it is asked, in order, and fails where told. Any thread.
class RecordingIndex final : public search::ISearchIndex {
 public:
  // What failed on purpose: upsert of a document with this id, every commit, every replace_all.
  std::optional<std::string> fail_upsert_of;
  bool fail_commit = false;
  bool fail_replace = false;

  void clear() override { note("clear"); }
  void remove(std::string_view kind, std::string_view id) override {
    note("remove " + std::string(kind) + "/" + std::string(id));
  }
  expected<void, search::SearchError> upsert(std::span<const search::SearchDoc> docs) override {
    for (const auto& doc : docs) {
      if (fail_upsert_of && doc.id == *fail_upsert_of) return unexpected(search::SearchError::index("upsert refused"));
      note("upsert " + doc.kind + "/" + doc.id + " " + doc.title + "|" + doc.body);
    }
    return {};
  }
  expected<void, search::SearchError> commit() override {
    note("commit");
    if (fail_commit) return unexpected(search::SearchError::index("commit refused"));
    return {};
  }
  expected<void, search::SearchError> replace_all(std::span<const search::SearchDoc> docs) override {
    std::string line = "replace_all";
    for (const auto& doc : docs) line += " " + doc.kind + "/" + doc.id;
    note(line);
    if (fail_replace) return unexpected(search::SearchError::index("replace refused"));
    return {};
  }
  expected<std::vector<search::SearchHit>, search::SearchError> search_documents(std::string_view query,
                                                                                 std::size_t limit) override {
    note("search " + std::string(query) + " " + std::to_string(limit));
    return std::vector<search::SearchHit>{};
  }
  // Not noted: the check at every opening would crowd the calls the tests look for.
  expected<bool, search::SearchError> holds_exactly(std::span<const search::SearchDoc>) override { return true; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;  // guards calls_
  std::vector<std::string> calls_;
};

// The lines logged under one target while it lives, as "level text".
class LogCapture {
 public:
  explicit LogCapture(std::string_view target) : logger_(logger(target)), sink_(std::make_shared<Sink>()) {
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logger_->sinks(), sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;  // guards lines
    std::vector<std::string> lines;
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

// The offline workspace's fixture: an in-process application whose data folder is a temporary folder (so
// users/<id>/ lies inside it), a real global store, an OfflineState on a manual clock, and the real command
// table. While `open_hook` or `fake_index` is set, sessions open
// their index through it instead of the real one.
class OfflineFixture : public ::testing::Test {
 protected:
  OfflineFixture() {
    auto opened = store::Store::open(data() / "mavren.db");
    if (!opened) throw std::runtime_error(opened.error().display());
    global_ = *opened;
    app_.states().manage(state_);
    app_.states().manage(global_);
  }

  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path user_dir(const std::string& user) const { return data() / "users" / user; }

  Settlement call(std::string command, json::Value args = json::Value::object()) {
    return call_and_wait(app_, std::move(command), std::move(args));
  }
  // The answer of a call that must succeed.
  json::Value ok(std::string command, json::Value args = json::Value::object()) {
    auto answer = call(command, std::move(args));
    EXPECT_TRUE(answer) << command << ": " << json::dump(answer.error());
    return answer ? *answer : json::Value(nullptr);
  }
  // The {code, message} of a call that must fail, as "code message".
  std::string failure(std::string command, json::Value args = json::Value::object()) {
    auto answer = call(command, std::move(args));
    if (answer) {
      ADD_FAILURE() << command << " succeeded: " << json::dump(*answer);
      return "";
    }
    if (!answer.error().is_object()) return json::dump(answer.error());
    return answer.error()["code"].get<std::string>() + " " + answer.error()["message"].get<std::string>();
  }
  std::string open(const std::string& user) {
    auto id = ok("offline_open_user", json::object({{"userId", user}}));
    return id.is_string() ? id.get<std::string>() : "";
  }
  SessionRef session() { return state_->current().value(); }

  store::testing::TempDir dir_;
  Runtime runtime_{Runtime::Options{2, 4}};
  InProcessApp app_{runtime_, data()};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingIndex> fake_index;
  IndexOpener open_hook;  // when set, opens every index in place of the above
  std::shared_ptr<OfflineState> state_ = std::make_shared<OfflineState>(
      runtime_, clock_, [this](const std::filesystem::path& folder) {
        if (open_hook) return open_hook(folder);
        if (fake_index) return expected<std::shared_ptr<search::ISearchIndex>, search::SearchError>(fake_index);
        return default_index_opener()(folder);
      });
  std::shared_ptr<store::Store> global_;
};

}  // namespace mavren::app::testing
