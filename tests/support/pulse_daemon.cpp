/*
 * Starts child processes with fork and exec and, on top of that, runs a PulseAudio daemon in a
 * temporary folder and plays generated tones into it. start_child does the forking both for
 * ChildProcess::spawn, which discards the child's output, and for PulseDaemon::pactl, which
 * captures it through a pipe. PulseDaemon::start polls the new daemon with pactl until it answers;
 * play_tone hands pacat a sample file and uses pactl to see its stream appear. Whoever holds a pid
 * must reap it: ChildProcess in wait or stop, pactl by its own waitpid.
 */
#include "tests/support/pulse_daemon.h"

#include <algorithm>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>

extern char** environ;

namespace mavren::test {

namespace {

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // The key keeps its '=', so an extra "HOME=/x" replaces "HOME=/root" but leaves "HOMEPAGE=y"
    // alone.
    const std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.rfind(key, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers refer into the given strings, so the vector passed in must outlive the result and
// stay unchanged. The closing nullptr is the end mark exec requires.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// fork + exec, the child's stdout going to `stdout_fd` (or /dev/null when -1). The child gets SIGTERM when
// the starting thread ends. A pipe closed on exec reports a failed exec.
mavren::expected<pid_t, std::string> start_child(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& env, int stdout_fd) {
  // Kept in a named variable because envp points into it until the exec.
  const auto env_all = merged_environment(env);
  auto args = c_strings(argv);
  auto envp = c_strings(env_all);
  // Taken before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = getpid();
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return mavren::make_unexpected(std::string(std::strerror(errno)));
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(report[0]);
    close(report[1]);
    return mavren::make_unexpected(std::string(std::strerror(error)));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, the death signal was never armed in time and
    // would not come; the changed parent pid reveals this and the child quits.
    if (getppid() != parent) _exit(127);
    const int out = stdout_fd >= 0 ? stdout_fd : open("/dev/null", O_WRONLY);
    // The copy made by dup2 does not inherit close-on-exec, so standard output survives the exec
    // even when stdout_fd itself was opened with O_CLOEXEC.
    dup2(out, STDOUT_FILENO);
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, STDIN_FILENO);
    // The signal mask is inherited through fork and exec. Without this reset, a SIGTERM blocked in
    // the starting thread would stay blocked in the child, and stop would have to wait for its
    // SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(args[0], args.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] ssize_t n = write(report[1], &error, sizeof error);
    // _exit rather than exit, so the parent's exit handlers and buffered output are not run a
    // second time in the child.
    _exit(127);
  }
  // The parent's copy of the write end has to go first, otherwise the read below would never see
  // the end of the pipe.
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  // A successful exec closes the pipe and read gives 0; a full int means exec failed and carries
  // its errno. The child is then already on its way out, so it is reaped here and no pid reaches
  // the caller.
  if (got == static_cast<ssize_t>(sizeof error)) {
    waitpid(pid, nullptr, 0);
    return mavren::make_unexpected(argv[0] + ": " + std::strerror(error));
  }
  return pid;
}

}  // namespace

mavren::expected<ChildProcess, std::string> ChildProcess::spawn(const std::vector<std::string>& argv,
                                                                const std::vector<std::string>& env) {
  auto pid = start_child(argv, env, -1);
  if (!pid) return mavren::make_unexpected(pid.error());
  ChildProcess child;
  child.pid_ = *pid;
  return child;
}

// The source is left with -1, so only one object ever signals and reaps the child.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is stopped before its pid is overwritten, which can take up to the 5
    // seconds of stop.
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

int ChildProcess::wait() {
  if (pid_ < 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may be given to another process; forgetting it keeps a later stop from
  // signalling a stranger.
  pid_ = -1;
  return status;
}

void ChildProcess::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // WNOHANG gives 0 while the child still runs. It is polled every 10 ms, so a child that ends
  // promptly does not cost the full 5 seconds.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

mavren::expected<std::unique_ptr<PulseDaemon>, std::string> PulseDaemon::start() {
  // From here on, every early return destroys d, which stops a daemon already started and removes
  // the folder.
  std::unique_ptr<PulseDaemon> d(new PulseDaemon());
  // A writable array, since mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/mavren-pulse-XXXXXX";
  if (!mkdtemp(pattern)) return mavren::make_unexpected(std::string("mkdtemp: ") + std::strerror(errno));
  d->dir_ = pattern;
  d->server_ = "unix:" + (d->dir_ / "native").string();
  const std::string dir = d->dir_.string();

  // With -n the daemon reads no startup script, so only the modules listed here are loaded. Their
  // order matters: the remapped source needs the monitor of the micfeed sink, which must exist by
  // then. The runtime and home folders point into the temporary one, keeping the daemon away from
  // the user's own settings and socket.
  auto daemon = ChildProcess::spawn(
      {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=yes", "--use-pid-file=no",
       "--system=no", "--log-target=file:" + dir + "/pulse.log",
       "-L", "module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1",
       "-L", "module-null-sink sink_name=" + std::string(kSpeaker) +
                 " rate=48000 channels=2 sink_properties=device.description=" + std::string(kSpeakerName),
       "-L", "module-null-sink sink_name=" + std::string(kMicFeed) +
                 " rate=48000 channels=1 sink_properties=device.description=" + std::string(kMicFeedName),
       "-L", "module-remap-source master=" + std::string(kMicFeed) + ".monitor source_name=" +
                 std::string(kMicrophone) + " source_properties=device.description=" + std::string(kMicrophoneName)},
      {"XDG_RUNTIME_DIR=" + dir, "HOME=" + dir, "PULSE_SERVER=" + d->server_});
  if (!daemon) return mavren::make_unexpected(daemon.error());
  d->daemon_ = std::move(*daemon);

  std::string last_error;
  // Up to 100 tries with 100 ms between them, so about 10 seconds plus the time pactl itself
  // takes.
  for (int i = 0; i < 100; ++i) {
    auto info = d->pactl({"info"});
    if (info) {
      for (const auto& step : {std::vector<std::string>{"set-default-sink", std::string(kSpeaker)},
                               std::vector<std::string>{"set-default-source", std::string(kMicrophone)}}) {
        if (auto done = d->pactl(step); !done) return mavren::make_unexpected(done.error());
      }
      return d;
    }
    last_error = info.error();
    if (waitpid(d->daemon_.pid(), nullptr, WNOHANG) != 0) break;  // it died
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The log is read into the message now because the folder holding it is deleted when d goes out
  // of scope on return.
  std::ifstream log(d->dir_ / "pulse.log");
  std::string log_text((std::istreambuf_iterator<char>(log)), {});
  return mavren::make_unexpected("pulseaudio did not come up: " + last_error + "\n" + log_text);
}

PulseDaemon::~PulseDaemon() {
  // The daemon goes first, so it is no longer writing its log or socket while the folder is
  // removed.
  daemon_.stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

mavren::expected<std::string, std::string> PulseDaemon::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl", "--server=" + server_};
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return mavren::make_unexpected(std::string(std::strerror(errno)));
  auto pid = start_child(argv, {}, out[1]);
  // While this process holds the write end, the read loop below would never reach the end of the
  // output.
  close(out[1]);
  std::string text;
  if (pid) {
    char buffer[4096];
    ssize_t n;
    // The output is drained before the child is waited for; a pactl that filled the pipe would
    // otherwise block on writing while this side blocked in waitpid.
    while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(out[0]);
  if (!pid) return mavren::make_unexpected(pid.error());
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The number is the raw wait status, not the exit code: an exit code of 1 appears as 256.
    return mavren::make_unexpected("pactl " + (args.empty() ? std::string() : args[0]) + " failed with status " +
                                   std::to_string(status));
  }
  return text;
}

mavren::expected<ChildProcess, std::string> PulseDaemon::play_tone(std::string_view sink, double frequency,
                                                                   double seconds, float amplitude,
                                                                   int channels) const {
  constexpr int kRate = 48000;
  const auto frames = static_cast<std::size_t>(seconds * kRate);
  // Interleaved samples, the same value on each channel of a frame. One second in stereo is 48000
  // frames, 96000 floats and 384000 bytes.
  std::vector<float> samples(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * i / kRate));
    for (int c = 0; c < channels; ++c) samples[i * channels + c] = v;
  }
  // The counter gives each tone its own file, so players running at the same time do not overwrite
  // each other's samples. The files stay until the daemon's folder is removed.
  const auto file = dir_ / ("tone" + std::to_string(tone_files_++) + ".raw");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    if (!out) return mavren::make_unexpected("cannot write " + file.string());
  }
  // A short buffer: with pacat's default of 2 s the null sink, and so its monitor, runs in bursts of up to
  // 2 s; 100 ms is short enough for that and long enough not to run dry on a busy machine.
  const std::vector<std::string> argv{"pacat", "--playback", "--latency-msec=100", "--server=" + server_,
                                     "--device=" + std::string(sink), "--raw", "--format=float32le",
                                     "--rate=" + std::to_string(kRate), "--channels=" + std::to_string(channels),
                                     file.string()};
  // On a loaded machine the player's first connection is now and then refused; it then ends at once. A
  // player still running once the daemon lists one more stream than before is playing.
  auto streams = [this] {
    // The short listing prints one line per playing stream, so counting line ends counts streams.
    auto listed = pactl({"list", "short", "sink-inputs"});
    return listed ? std::count(listed->begin(), listed->end(), '\n') : -1;
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto before = streams();
    auto player = ChildProcess::spawn(argv);
    if (!player) return player;
    bool ended = false;
    // Up to 50 looks with 50 ms between them, so at least 2.5 seconds for each attempt.
    for (int i = 0; i < 50 && !ended; ++i) {
      if (streams() > before) return player;
      siginfo_t info{};
      // WNOWAIT leaves an ended player unreaped, so its ChildProcess can still collect it. With
      // WNOHANG, waitid also succeeds while the player runs; si_pid then stays 0, which tells the
      // two cases apart.
      ended = waitid(P_PID, static_cast<id_t>(player->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid != 0;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) return player;  // slow to show, but playing
  }
  return mavren::make_unexpected(std::string("pacat could not connect to the daemon"));
}

}  // namespace mavren::test
