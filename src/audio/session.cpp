#include "audio/session.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>
#include <system_error>

#include "audio/pipeline.h"
#include "audio/processing.h"
#include "audio/sample_ring.h"
#include "common/log.h"

namespace mavren::audio {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = mavren::logger("mavren_audio::session");
  return logger;
}

std::vector<SourceKind> kinds_of(RecordingMode mode) {
  switch (mode) {
    case RecordingMode::mic:
      return {SourceKind::mic};
    case RecordingMode::system:
      return {SourceKind::system};
    case RecordingMode::both:
      break;
  }
  return {SourceKind::mic, SourceKind::system};
}

// Starts a named thread; a thread that cannot be created is Device with the system's text.
expected<NamedThread, AudioError> start_thread(std::string name, std::function<void()> body) {
  try {
    return NamedThread(std::move(name), std::move(body));
  } catch (const std::system_error& e) {
    return make_unexpected(AudioError::device(e.code().message()));
  }
}

void join_tolerating(NamedThread& thread) {
  if (!thread.joinable()) return;
  if (auto failure = thread.join()) log()->error("线程 {} 异常退出:{}", thread.name(), *failure);
}

}  // namespace

// One source of the session: its capture, its current pipeline, and where the next pipeline's frame
// numbers start.
struct SourceSlot {
  std::unique_ptr<CaptureSource> source;
  std::optional<PipelineHandle> pipeline;
  std::uint64_t next_seq = 0;
};

// The part of the session its threads share: the supervisors hold it whole, the pipelines its target bus
// and paused flag.
class SessionShared final : public SupervisedSession {
 public:
  SessionShared(std::shared_ptr<AudioBus> target, std::shared_ptr<RecordingClock> clock, EventSink sink)
      : target_(std::move(target)), clock_(std::move(clock)), sink_(std::move(sink)) {}

  const std::shared_ptr<RecordingClock>& clock() const { return clock_; }
  const std::shared_ptr<SourceRuns>& runs() const { return runs_; }
  std::atomic<bool>& paused() { return *paused_; }

  void add_source(std::unique_ptr<CaptureSource> source) {
    std::lock_guard lock(sources_mutex_);
    const SourceKind kind = source->kind();
    sources_[kind].source = std::move(source);
  }

  std::vector<SourceKind> kinds() const {
    std::lock_guard lock(sources_mutex_);
    std::vector<SourceKind> kinds;
    for (const auto& [kind, slot] : sources_) kinds.push_back(kind);
    return kinds;
  }

  expected<void, AudioError> start_source_checked(SourceKind kind, SourceErrorSender errors) {
    std::lock_guard lock(sources_mutex_);
    // A supervisor's restart can queue on the lock behind `stop`; once stopping it must not open the device
    // again, or the source would run on with nobody left to stop it.
    if (stopping()) return make_unexpected(AudioError::invalid_state("录音正在停止"));
    auto found = sources_.find(kind);
    if (found == sources_.end()) return make_unexpected(AudioError::invalid_state("没有该来源"));
    SourceSlot& slot = found->second;
    auto [writer, reader] = SampleRing::create(SampleRing::kSessionCapacity);
    auto format = slot.source->start(std::move(writer), std::move(errors));
    if (!format) return make_unexpected(format.error());
    // The device delivers from now on: what the track misses up to here is time the source was not running.
    runs_->begin(kind, slot.next_seq, clock_->elapsed());
    auto pipeline = start_pipeline(kind, std::move(reader), format->sample_rate, format->channels, target_, paused_,
                                   slot.next_seq);
    if (!pipeline) return make_unexpected(pipeline.error());
    // Releasing a previous handle stops its thread.
    slot.pipeline = std::move(*pipeline);
    return {};
  }

  // SupervisedSession
  bool stopping() const override { return stopping_.load(std::memory_order_relaxed); }

  void stop_source(SourceKind kind) override {
    std::lock_guard lock(sources_mutex_);
    auto found = sources_.find(kind);
    if (found == sources_.end()) return;
    SourceSlot& slot = found->second;
    // The capture ends first, so the pipeline's ring cannot fill again while the pipeline empties it.
    slot.source->stop();
    if (slot.pipeline) {
      slot.next_seq = slot.pipeline->stop();
      slot.pipeline.reset();
    }
  }

  bool start_source(SourceKind kind, SourceErrorSender errors) override {
    return start_source_checked(kind, std::move(errors)).has_value();
  }

  void report(SessionEvent event) override {
    {
      std::lock_guard lock(report_mutex_);
      if (reports_closed_) return;
      ++reports_in_flight_;
    }
    // Counted out even when the sink throws (the supervisor thread then ends), or the stop would wait forever.
    struct Done {
      SessionShared& shared;
      ~Done() {
        {
          std::lock_guard lock(shared.report_mutex_);
          --shared.reports_in_flight_;
        }
        shared.reports_done_.notify_all();
      }
    } done{*this};
    sink_(std::move(event));
  }

  // Sets `stopping` and waits for the source events being delivered; no supervisor reports after this.
  void begin_stopping() {
    stopping_.store(true, std::memory_order_relaxed);
    std::unique_lock lock(report_mutex_);
    reports_closed_ = true;
    reports_done_.wait(lock, [&] { return reports_in_flight_ == 0; });
  }

 private:
  const std::shared_ptr<AudioBus> target_;  // the raw bus with voice processing, else the main bus
  const std::shared_ptr<std::atomic<bool>> paused_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<RecordingClock> clock_;
  const std::shared_ptr<SourceRuns> runs_ = std::make_shared<SourceRuns>();
  const EventSink sink_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex sources_mutex_;  // guards sources_; held for a whole source start or stop
  std::map<SourceKind, SourceSlot> sources_;

  std::mutex report_mutex_;  // guards reports_closed_ and reports_in_flight_; never held while the sink runs
  std::condition_variable reports_done_;
  bool reports_closed_ = false;
  int reports_in_flight_ = 0;
};

expected<std::unique_ptr<AudioSession>, AudioError> AudioSession::start(SessionConfig config) {
  std::vector<std::unique_ptr<CaptureSource>> sources;
  for (SourceKind kind : kinds_of(config.mode)) {
    if (kind == SourceKind::mic) {
      sources.push_back(DeviceSource::microphone(config.device_layer, config.mic_device_id, config.capture_timing));
    } else {
      sources.push_back(
          DeviceSource::system_sound(config.device_layer, config.output_device_id, config.capture_timing));
    }
  }
  std::unique_ptr<AudioSession> session(new AudioSession());
  if (auto launched = session->launch(config, std::move(sources)); !launched) {
    session->shut_down();
    return make_unexpected(launched.error());
  }
  return session;
}

expected<void, AudioError> AudioSession::launch(SessionConfig& config,
                                                std::vector<std::unique_ptr<CaptureSource>> sources) {
  folder_ = config.folder;
  spent_ = true;  // until the launch succeeds, the session is only cleaned up
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return make_unexpected(AudioError::from_io(error));

  std::set<SourceKind> no_fill;
  bool has_system = false;
  for (const auto& source : sources) {
    if (!source->wants_gap_fill()) no_fill.insert(source->kind());
    has_system = has_system || source->kind() == SourceKind::system;
  }
  auto processors = build_processors(config.processing, has_system);
  main_bus_ = std::make_shared<AudioBus>();
  if (processors) raw_bus_ = std::make_shared<AudioBus>();
  auto clock = std::make_shared<RecordingClock>(config.clock);
  // The writer and the supervisors call the sink unconditionally.
  sink_ = config.sink ? config.sink : [](SessionEvent) {};
  shared_ = std::make_shared<SessionShared>(raw_bus_ ? raw_bus_ : main_bus_, clock, sink_);
  set_state(SessionState::starting);

  for (auto& hook : config.bus_hooks) hook(*main_bus_);
  config.bus_hooks.clear();
  FrameReceiver writer_frames = main_bus_->subscribe();

  if (processors) {
    auto processor = start_processor(std::move(*processors), raw_bus_->subscribe(), main_bus_);
    if (!processor) return make_unexpected(processor.error());
    processor_ = std::move(*processor);
  }

  std::map<SourceKind, TrackEntry> tracks;
  for (const auto& source : sources) {
    auto track = open_track(folder_, source->kind(), config.clock);
    if (!track) return make_unexpected(track.error());
    tracks.emplace(source->kind(), std::move(*track));
  }
  auto writer = WriterThread::start(std::move(writer_frames), clock, no_fill, sink_, std::move(tracks), config.clock,
                                    shared_->runs());
  if (!writer) return make_unexpected(writer.error());
  writer_.emplace(std::move(*writer));

  std::vector<SourceKind> kinds;
  for (auto& source : sources) {
    kinds.push_back(source->kind());
    shared_->add_source(std::move(source));
  }
  for (SourceKind kind : kinds) {
    auto channel = std::make_shared<FailureChannel>();
    if (auto started = shared_->start_source_checked(kind, FailureChannel::sender(channel)); !started) {
      return make_unexpected(started.error());
    }
    auto supervisor = start_thread("supervisor-" + std::string(to_string(kind)),
                                   [channel, kind, shared = shared_, timing = config.supervisor_timing] {
                                     supervisor_loop(channel, kind, *shared, timing);
                                   });
    if (!supervisor) return make_unexpected(supervisor.error());
    supervisors_.push_back(std::move(*supervisor));
  }

  spent_ = false;
  set_state(SessionState::recording);
  return {};
}

WriterResult AudioSession::shut_down() {
  spent_ = true;
  if (!shared_) return std::vector<TrackResult>{};
  shared_->begin_stopping();
  for (SourceKind kind : shared_->kinds()) shared_->stop_source(kind);
  // Every pipeline has emptied its ring into its target; now drain each bus into its consumer in turn.
  if (raw_bus_) raw_bus_->close();
  join_tolerating(processor_);
  main_bus_->close();
  WriterResult written = writer_ ? writer_->join() : WriterResult(std::vector<TrackResult>{});
  writer_.reset();
  // Each supervisor sees `stopping` within one poll of its failure channel.
  for (auto& supervisor : supervisors_) join_tolerating(supervisor);
  supervisors_.clear();
  return written;
}

AudioSession::~AudioSession() {
  if (!spent_) (void)stop();
}

expected<void, AudioError> AudioSession::pause() {
  if (state() != SessionState::recording) return make_unexpected(AudioError::invalid_state("只有录音中才能暂停"));
  // The pipelines stop delivering before the clock stops, so the writer pads nothing for the pause.
  shared_->paused().store(true, std::memory_order_relaxed);
  shared_->clock()->pause();
  set_state(SessionState::paused);
  return {};
}

expected<void, AudioError> AudioSession::resume() {
  if (state() != SessionState::paused) return make_unexpected(AudioError::invalid_state("只有暂停中才能继续"));
  shared_->clock()->resume();
  shared_->paused().store(false, std::memory_order_relaxed);
  set_state(SessionState::recording);
  return {};
}

SessionState AudioSession::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void AudioSession::set_state(SessionState state) {
  {
    std::lock_guard lock(state_mutex_);
    state_ = state;
  }
  sink_(StateEvent{state});
}

expected<StopResult, AudioError> AudioSession::stop() {
  if (spent_) return make_unexpected(AudioError::invalid_state("录音已结束"));
  // `stopping` goes up before the state is reported, so no source event follows the `stopping` state.
  shared_->begin_stopping();
  set_state(SessionState::stopping);
  auto written = shut_down();
  if (!written) return make_unexpected(written.error());
  StopResult result{folder_, std::move(*written), 0};
  for (const auto& track : result.tracks) result.duration_ms = std::max(result.duration_ms, track.duration_ms);
  set_state(SessionState::idle);
  return result;
}

}  // namespace mavren::audio
