// What a recording costs the machine: a real AudioSession (capture threads, pipelines, processor, writer,
// supervisors, the mixdown after stop) fed in real time, against the ffmpeg program reading the same two
// inputs at real-time pace, resampling and mixing them to a 16 kHz mono WAV.
//
// Each session runs in a child process of its own, so its CPU time (user + system, from wait4) is that of
// the whole process; ffmpeg's comes the same way. The device layer here delivers 10 ms buffers of the input
// files on one thread, on a fixed schedule, as the sound server's client thread would. Reported per
// configuration: CPU time over wall time in % of one core, median and min over the repetitions, with
// ffmpeg's beside it, and a check that every output is as long as the input and carries the input tones.
// The device layer's own thread belongs to the process (as the sound server's client thread would), so
// its cost alone is measured too, and the session's figure is also shown less that.
//
//   session_bench [--seconds 60] [--repeat 3] [--serial] [--threads]
//
// By default the configurations of one repetition and ffmpeg run at the same time (each needs only a few
// per cent of one core); --serial runs them one after the other. --threads prints each thread's CPU time.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/device_layer.h"
#include "audio/mixdown.h"
#include "audio/session.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace mavren;
using namespace mavren::audio;

constexpr int kInputRate = 48000;
constexpr double kMicTone = 440.0;
constexpr double kSystemTone = 1000.0;
constexpr int kBufferFrames = kInputRate / 100;  // 10 ms

struct Options {
  int seconds = 60;
  int repeat = 3;
  bool serial = false;
  bool threads = false;
};

// A tone under a slow envelope, so that noise suppression keeps it as it would keep speech.
std::vector<std::int16_t> make_input(double tone, int channels, int seconds) {
  const std::size_t frames = static_cast<std::size_t>(kInputRate) * static_cast<std::size_t>(seconds);
  std::vector<std::int16_t> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kInputRate;
    const double envelope = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 0.5 * t);
    const auto v = static_cast<std::int16_t>(std::lround(8000.0 * envelope * std::sin(2 * std::numbers::pi * tone * t)));
    for (int c = 0; c < channels; ++c) out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
  }
  return out;
}

void put32(std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }
void put16(std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); }

void write_wav(const fs::path& path, const std::vector<std::int16_t>& samples, int channels) {
  std::ofstream out(path, std::ios::binary);
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put32(out, 36 + bytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, kInputRate);
  put32(out, static_cast<std::uint32_t>(kInputRate * channels * 2));
  put16(out, static_cast<std::uint16_t>(channels * 2));
  put16(out, 16);
  out.write("data", 4);
  put32(out, bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
}

std::vector<float> read_mono(const fs::path& path, int* rate) {
  std::vector<float> out;
  auto reader = open_track_reader(path);
  if (!reader) return out;
  *rate = reader->sample_rate();
  const int channels = reader->channels();
  std::vector<std::int16_t> block(static_cast<std::size_t>(16000 * channels));
  while (std::size_t n = reader->read(block)) {
    for (std::size_t i = 0; i + static_cast<std::size_t>(channels) <= n; i += static_cast<std::size_t>(channels)) {
      out.push_back(static_cast<float>(block[i]) / 32768.0f);
    }
  }
  return out;
}

double tone_amplitude(const std::vector<float>& x, int rate, double frequency) {
  // The middle of the recording, away from the start-up and the end.
  const std::size_t n = std::min<std::size_t>(x.size() / 2, static_cast<std::size_t>(rate) * 10);
  if (n == 0) return 0;
  const std::span<const float> part(x.data() + (x.size() - n) / 2, n);
  const double k = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
  double s1 = 0, s2 = 0;
  for (float v : part) {
    const double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double len = static_cast<double>(n);
  return 2 * std::sqrt((s1 * s1 + s2 * s2 - k * s1 * s2) / (len * len));
}

// ---- A device layer that plays two fixed inputs in real time ----

struct Feeder;

struct PlayingStream {
  DataCallback on_data;
  const std::vector<std::int16_t>* input = nullptr;
  int channels = 1;
  std::size_t position = 0;  // in samples
};

// The one delivery thread: every 10 ms (on an absolute schedule) hands each playing stream its next buffer.
struct Feeder {
  std::mutex mutex;  // guards streams; held while callbacks run, so a released stream never hears another
  std::map<int, PlayingStream> streams;
  int next_id = 0;
  std::jthread thread{[this](std::stop_token stop) { run(stop); }};

  void run(const std::stop_token& stop) {
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
      std::lock_guard lock(mutex);
      for (auto& [id, s] : streams) {
        const std::size_t want = static_cast<std::size_t>(kBufferFrames * s.channels);
        if (s.position + want > s.input->size()) continue;  // the input has ended
        s.on_data(InputBuffer{s.input->data() + s.position, want, SampleFormat::I16});
        s.position += want;
      }
    }
  }
};

class RtStream final : public InputStream {
 public:
  RtStream(std::shared_ptr<Feeder> feeder, PlayingStream stream) : feeder_(std::move(feeder)), stream_(std::move(stream)) {}
  ~RtStream() override {
    if (!id_) return;
    std::lock_guard lock(feeder_->mutex);
    feeder_->streams.erase(*id_);
  }
  mavren::expected<void, DeviceError> play() override {
    std::lock_guard lock(feeder_->mutex);
    id_ = feeder_->next_id++;
    feeder_->streams.emplace(*id_, stream_);
    return {};
  }

 private:
  std::shared_ptr<Feeder> feeder_;
  PlayingStream stream_;
  std::optional<int> id_;
};

class RtDevice final : public AudioDevice {
 public:
  RtDevice(std::shared_ptr<Feeder> feeder, DeviceDirection direction, std::string id, int channels,
           std::shared_ptr<const std::vector<std::int16_t>> input)
      : feeder_(std::move(feeder)), direction_(direction), id_(std::move(id)), channels_(channels), input_(std::move(input)) {}

  DeviceDirection direction() const override { return direction_; }
  mavren::expected<std::string, DeviceError> id() const override { return id_; }
  mavren::expected<std::string, DeviceError> name() const override { return id_; }
  mavren::expected<StreamConfig, DeviceError> default_config(DeviceDirection direction) const override {
    if (direction != direction_) return mavren::make_unexpected(DeviceError{"wrong direction"});
    return StreamConfig{static_cast<std::uint16_t>(channels_), kInputRate, SampleFormat::I16};
  }
  mavren::expected<std::vector<SupportedConfigRange>, DeviceError> supported_configs(DeviceDirection) const override {
    return std::vector<SupportedConfigRange>{};
  }
  mavren::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(const StreamConfig&, DataCallback on_data,
                                                                                 ErrorCallback) override {
    return std::unique_ptr<InputStream>(
        std::make_unique<RtStream>(feeder_, PlayingStream{std::move(on_data), input_.get(), channels_, 0}));
  }

 private:
  std::shared_ptr<Feeder> feeder_;
  DeviceDirection direction_;
  std::string id_;
  int channels_;
  std::shared_ptr<const std::vector<std::int16_t>> input_;
};

class RtLayer final : public DeviceLayer {
 public:
  RtLayer(std::shared_ptr<const std::vector<std::int16_t>> mic, std::shared_ptr<const std::vector<std::int16_t>> system)
      : mic_(std::make_shared<RtDevice>(feeder_, DeviceDirection::capture, "mic", 1, std::move(mic))),
        speaker_(std::make_shared<RtDevice>(feeder_, DeviceDirection::render, "speaker", 2, std::move(system))) {}

  std::shared_ptr<AudioDevice> default_input_device() override { return mic_; }
  std::shared_ptr<AudioDevice> default_output_device() override { return speaker_; }
  mavren::expected<std::vector<std::shared_ptr<AudioDevice>>, DeviceError> devices() override {
    return std::vector<std::shared_ptr<AudioDevice>>{mic_, speaker_};
  }
  mavren::expected<std::shared_ptr<AudioDevice>, DeviceError> find_device(std::string_view id) override {
    if (id == "mic") return std::shared_ptr<AudioDevice>(mic_);
    if (id == "speaker") return std::shared_ptr<AudioDevice>(speaker_);
    return mavren::make_unexpected(DeviceError{"no such device"});
  }

 private:
  std::shared_ptr<Feeder> feeder_ = std::make_shared<Feeder>();
  std::shared_ptr<AudioDevice> mic_;
  std::shared_ptr<AudioDevice> speaker_;
};

// ---- Configurations ----

enum class Processing { off, defaults, all };

struct Config {
  const char* name;
  RecordingMode mode;
  Processing processing;
  bool session = true;  // false: only the device layer's deliveries, into callbacks that keep nothing
};

constexpr std::array kConfigs = {
    Config{"device layer alone", RecordingMode::both, Processing::off, false},
    Config{"mic, no processing", RecordingMode::mic, Processing::off},
    Config{"system, no processing", RecordingMode::system, Processing::off},
    Config{"both, no processing", RecordingMode::both, Processing::off},
    Config{"both, default processing", RecordingMode::both, Processing::defaults},
    Config{"both, all processing", RecordingMode::both, Processing::all},
};

ProcessingOptions options_of(Processing p) {
  ProcessingOptions o;  // the defaults: the microphone with everything, the system sound with nothing
  if (p == Processing::off) {
    o.mic = SourceProcessing{};
  } else if (p == Processing::all) {
    o.system = SourceProcessing{false, NoiseLevel::moderate, true, true};
  }
  return o;
}

// The child's work: one session of `seconds`, then the mixdown. Writes the thread times to `report`.
int run_session(const Config& config, const fs::path& inputs, const fs::path& folder, int seconds, const fs::path& report) {
  int rate = 0;
  auto to_int16 = [&](const fs::path& path) {
    auto reader = open_track_reader(path);
    auto out = std::make_shared<std::vector<std::int16_t>>();
    if (!reader) return out;
    rate = reader->sample_rate();
    out->resize(reader->frames() * static_cast<std::size_t>(reader->channels()));
    reader->read(*out);
    return out;
  };
  auto layer = std::make_shared<RtLayer>(to_int16(inputs / "mic.wav"), to_int16(inputs / "system.wav"));
  if (rate != kInputRate) return 2;
  if (!config.session) {
    // What the stand-in for the sound server costs by itself: both streams delivering, nothing recorded.
    std::vector<std::unique_ptr<InputStream>> streams;
    for (const auto& device : {layer->default_input_device(), layer->default_output_device()}) {
      auto stream = device->build_input_stream({}, [](const InputBuffer&) {}, [](const StreamError&) {});
      if (!stream || !(*stream)->play()) return 2;
      streams.push_back(std::move(*stream));
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
  }

  SessionConfig session_config;
  session_config.folder = folder;
  session_config.mode = config.mode;
  session_config.processing = options_of(config.processing);
  session_config.device_layer = layer;
  auto session = AudioSession::start(std::move(session_config));
  if (!session) {
    std::fprintf(stderr, "%s: start failed: %s\n", config.name, session.error().detail.c_str());
    return 3;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));

  // Each thread's CPU time (the scheduler's own count, in ns), read while they all still run.
  std::ofstream out(report);
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm"), schedstat(task.path() / "schedstat");
    std::string name;
    double ns = 0;
    if (std::getline(comm, name) && schedstat >> ns) out << name << ' ' << ns / 1e9 << '\n';
  }
  auto stopped = (*session)->stop();
  if (!stopped) return 4;
  std::vector<fs::path> tracks;
  for (const auto& track : stopped->tracks) tracks.push_back(track.path);
  if (auto mixed = mix_tracks(tracks, folder / "mixed.wav"); !mixed) return 5;
  return 0;
}

struct Measured {
  double cpu_s = 0;
  double wall_s = 0;
  bool ok = false;
};

Measured reap(pid_t pid, std::chrono::steady_clock::time_point started) {
  int status = 0;
  rusage usage{};
  Measured m;
  if (::wait4(pid, &status, 0, &usage) != pid) return m;
  m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  m.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!m.ok) std::fprintf(stderr, "child %d ended with status %d\n", pid, status);
  return m;
}

pid_t spawn_ffmpeg(const fs::path& dir) {
  const std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-re", "-i", (dir / "mic.wav").string(), "-re", "-i",
      (dir / "system.wav").string(), "-filter_complex", "[0:a][1:a]amix=inputs=2:duration=longest:normalize=0",
      "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", (dir / "ffmpeg.wav").string()};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct OutputCheck {
  double seconds = 0;
  double mic_tone = 0;
  double system_tone = 0;
};

OutputCheck check_output(const fs::path& wav) {
  int rate = 0;
  const auto x = read_mono(wav, &rate);
  OutputCheck c;
  if (rate == 0) return c;
  c.seconds = static_cast<double>(x.size()) / rate;
  c.mic_tone = tone_amplitude(x, rate, kMicTone);
  c.system_tone = tone_amplitude(x, rate, kSystemTone);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) opt.seconds = std::stoi(argv[++i]);
    else if (a == "--repeat" && i + 1 < argc) opt.repeat = std::stoi(argv[++i]);
    else if (a == "--serial") opt.serial = true;
    else if (a == "--threads") opt.threads = true;
    else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--repeat N] [--serial] [--threads]\n", argv[0]);
      return 2;
    }
  }
  std::string templ = (fs::temp_directory_path() / "mavren-session-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(templ.data());
  write_wav(dir / "mic.wav", make_input(kMicTone, 1, opt.seconds), 1);
  write_wav(dir / "system.wav", make_input(kSystemTone, 2, opt.seconds), 2);

  constexpr std::size_t kPeer = kConfigs.size();
  std::vector<std::vector<double>> load(kConfigs.size() + 1);  // % of one core per repetition
  bool all_ok = true;
  std::printf("session_bench: %d s of 48 kHz input (mic mono %.0f Hz, system stereo %.0f Hz), %d repetitions%s\n",
              opt.seconds, kMicTone, kSystemTone, opt.repeat, opt.serial ? ", one at a time" : ", side by side");
  for (int rep = 0; rep < opt.repeat; ++rep) {
    std::vector<Measured> measured(kConfigs.size() + 1);
    auto launch = [&](std::size_t c) -> pid_t {
      if (c == kPeer) return spawn_ffmpeg(dir);
      const fs::path folder = dir / ("run" + std::to_string(c));
      fs::remove_all(folder);
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) _exit(run_session(kConfigs[c], dir, folder, opt.seconds, dir / ("threads" + std::to_string(c))));
      return pid;
    };
    std::vector<std::chrono::steady_clock::time_point> starts(kConfigs.size() + 1);
    std::vector<pid_t> pids(kConfigs.size() + 1, -1);
    for (std::size_t c = 0; c <= kPeer; ++c) {
      starts[c] = std::chrono::steady_clock::now();
      pids[c] = launch(c);
      if (opt.serial) measured[c] = reap(pids[c], starts[c]);
    }
    if (!opt.serial) {
      for (std::size_t c = 0; c <= kPeer; ++c) measured[c] = reap(pids[c], starts[c]);
    }

    const OutputCheck peer = check_output(dir / "ffmpeg.wav");
    std::printf("\nrepetition %d                  %% of one core   cpu s   wall s   output s   %.0f Hz   %.0f Hz\n", rep + 1,
                kMicTone, kSystemTone);
    for (std::size_t c = 0; c <= kPeer; ++c) {
      const Measured& m = measured[c];
      const bool is_peer = c == kPeer;
      const OutputCheck out = is_peer ? peer : check_output(dir / ("run" + std::to_string(c)) / "mixed.wav");
      const RecordingMode mode = is_peer ? RecordingMode::both : kConfigs[c].mode;
      // As long as the input (within 0.5 s: the writer pads a track that lags by more than 0.3 s, and the
      // late frames then follow the padding), and carrying each recorded source's tone at no less than an
      // eighth of the amplitude that ffmpeg's mix has (noise suppression lowers a steady tone).
      const bool records = is_peer || kConfigs[c].session;
      bool ok = m.ok;
      if (records) {
        ok = ok && std::fabs(out.seconds - opt.seconds) < 0.5;
        if (mode != RecordingMode::system) ok = ok && out.mic_tone > peer.mic_tone / 8;
        if (mode != RecordingMode::mic) ok = ok && out.system_tone > peer.system_tone / 8;
      }
      all_ok = all_ok && ok;
      const double percent = m.wall_s > 0 ? 100 * m.cpu_s / m.wall_s : 0;
      load[c].push_back(percent);
      std::printf("  %-28s %8.2f %%   %6.2f   %6.2f   %8.2f   %6.3f   %6.3f  %s\n",
                  is_peer ? "ffmpeg -re (peer)" : kConfigs[c].name, percent, m.cpu_s, m.wall_s, out.seconds, out.mic_tone,
                  out.system_tone, !records ? "(records nothing)" : ok ? "ok" : "OUTPUT DIFFERS");
    }
    if (opt.threads) {
      for (std::size_t c = 0; c < kConfigs.size(); ++c) {
        if (!kConfigs[c].session) continue;
        std::printf("  threads of \"%s\" (cpu s):", kConfigs[c].name);
        std::ifstream in(dir / ("threads" + std::to_string(c)));
        std::string name;
        double s = 0;
        while (in >> name >> s) std::printf(" %s %.2f", name.c_str(), s);
        std::printf("\n");
      }
    }
  }

  // The session's own share: its whole process less what the device layer alone costs in the same run.
  std::printf("\nsummary over %d repetitions      median %%   min %%   median / ffmpeg   less device layer\n",
              opt.repeat);
  const double peer_median = median(load[kPeer]);
  const double layer_median = median(load[0]);
  for (std::size_t c = 0; c <= kPeer; ++c) {
    const double med = median(load[c]);
    const bool session = c != kPeer && kConfigs[c].session;
    std::printf("  %-28s %8.2f   %6.2f   %9.2f", c == kPeer ? "ffmpeg -re (peer)" : kConfigs[c].name, med,
                *std::min_element(load[c].begin(), load[c].end()), peer_median > 0 ? med / peer_median : 0);
    if (session) std::printf("   %9.2f", med - layer_median);
    std::printf("\n");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!all_ok) std::printf("\nSOME OUTPUTS DIFFER FROM THE PEER'S (see above)\n");
  return all_ok ? 0 : 1;
}
