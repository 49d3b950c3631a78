/*
 * Asks a PulseAudio server which streams record or play, and reduces the answer to microphone use
 * and playing process ids. Both queries get the connection from context(), run their list requests
 * under the loop lock while callbacks fill a Listing on the stack, and release the lock before
 * looking up owners in /proc. A Listing counts only if its end arrived without error; otherwise
 * drop() discards the connection and a later call connects anew, once watch_ is no longer resting.
 */
#include "platform/pulse/pulse_audio_apps.h"

#include <unistd.h>

#include <charconv>
#include <string_view>
#include <unordered_set>

#include "common/text.h"
#include "platform/procfs/procfs_processes.h"
#include "platform/pulse/pulse_context.h"

namespace mavren::platform::pulse {
namespace {

// Anything but a whole, nonzero number counts as no pid: "1234" gives 1234, while "12a" and "0"
// give none.
std::optional<std::uint32_t> process_id(const pa_proplist* props) {
  const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (!text) return std::nullopt;
  const std::string_view s(text);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  if (ec != std::errc() || end != s.data() + s.size() || pid == 0) return std::nullopt;
  return pid;
}

// A list query's outcome: every item seen and the end reached without error.
template <class Item>
struct Listing {
  std::vector<Item> items;
  bool done = false;
  bool failed = false;
  // PulseAudio passes eol 0 with each item, a positive value after the last and a negative one on
  // error. When this returns true the callback must not touch info, so it has to be called first.
  bool end(int eol) {
    if (eol < 0) failed = true;
    if (eol != 0) done = true;
    return eol != 0;
  }
  bool ok() const { return done && !failed; }
};

// Whether the stream's process runs as `uid`. On a shared (system-wide) server the streams of other users'
// programs show up too; a stream whose process cannot be told is counted as theirs.
bool owned_by(const std::optional<std::uint32_t>& pid, std::uint32_t uid, const std::filesystem::path& proc_root) {
  return pid && procfs::read_real_uid(*pid, proc_root) == uid;
}

struct RecordStream {
  std::uint32_t source = PA_INVALID_INDEX;
  std::optional<std::uint32_t> pid;
  std::string binary;
};

}  // namespace

PulseAudioApps::PulseAudioApps(std::optional<std::string> server, std::filesystem::path proc_root)
    : server_(std::move(server)),
      proc_root_(std::move(proc_root)),
      own_pid_(static_cast<std::uint32_t>(getpid())),
      own_uid_(static_cast<std::uint32_t>(getuid())) {}

// Defined here because the header only forward-declares LoopContext, and destroying the unique_ptr
// needs the full type.
PulseAudioApps::~PulseAudioApps() = default;

LoopContext* PulseAudioApps::context() {
  if (watch_.resting()) return nullptr;
  if (context_ && context_->stalled()) {
    drop();
    return nullptr;
  }
  // The block ends the lock before the reset below destroys the context whose loop it uses.
  if (context_) {
    LoopLock lock(context_->loop());
    if (context_->ready()) return context_.get();
  }
  context_.reset();
  auto opened = LoopContext::open(server_);
  if (opened) {
    context_ = std::move(*opened);
  } else if (opened.error().no_answer) {
    // Other errors start no rest, so the next call tries to connect again at once.
    watch_.no_answer();
  }
  return context_.get();
}

void PulseAudioApps::drop() {
  if (context_ && context_->stalled()) watch_.no_answer();
  context_.reset();
}

meeting::MicrophoneUse PulseAudioApps::microphone_users() {
  LoopContext* c = context();
  if (!c) return {};
  Listing<std::uint32_t> monitors;  // indexes of the sources that are a sink's monitor
  Listing<RecordStream> streams;
  {
    LoopLock lock(c->loop());
    const bool answered = c->wait(pa_context_get_source_info_list(
        c->context(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* l = static_cast<Listing<std::uint32_t>*>(data);
          if (!l->end(eol) && info->monitor_of_sink != PA_INVALID_INDEX) l->items.push_back(info->index);
        },
        &monitors));
    // Skipped when the first query went unanswered, so a hung server is not waited on twice;
    // streams is then never done and fails the check below.
    if (answered) {
      c->wait(pa_context_get_source_output_info_list(
          c->context(),
          [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
            auto* l = static_cast<Listing<RecordStream>*>(data);
            // Streams of modules (filters, loopbacks) have no client; paused streams record nothing.
            if (l->end(eol) || info->client == PA_INVALID_INDEX || info->corked) return;
            const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
            l->items.push_back({info->source, process_id(info->proplist), binary ? binary : ""});
          },
          &streams));
    }
  }
  if (!monitors.ok() || !streams.ok()) {
    drop();
    return {};
  }
  const std::unordered_set<std::uint32_t> monitor_set(monitors.items.begin(), monitors.items.end());
  meeting::MicrophoneUse use;
  for (const auto& s : streams.items) {
    if (monitor_set.contains(s.source) || !owned_by(s.pid, own_uid_, proc_root_)) continue;
    // Set before a name is sought: a stream with neither exe path nor binary name still counts as
    // use.
    use.in_use = true;
    std::optional<std::string> name;
    if (s.pid) name = procfs::read_exe_path(*s.pid, proc_root_);
    if (!name && !s.binary.empty()) name = text::lossy_utf8(s.binary);
    if (name) use.names.push_back(std::move(*name));
  }
  return use;
}

std::optional<std::vector<std::uint32_t>> PulseAudioApps::output_session_pids() {
  LoopContext* c = context();
  if (!c) return std::nullopt;
  // A lambda used as a C callback cannot capture, so own_pid travels beside the list through the
  // data pointer.
  struct Query {
    Listing<std::uint32_t> pids;
    std::uint32_t own_pid;
  } q{{}, own_pid_};
  {
    LoopLock lock(c->loop());
    c->wait(pa_context_get_sink_input_info_list(
        c->context(),
        [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
          auto* q = static_cast<Query*>(data);
          if (q->pids.end(eol) || info->corked) return;
          const auto pid = process_id(info->proplist);
          if (pid && *pid != q->own_pid) q->pids.items.push_back(*pid);
        },
        &q));
  }
  if (!q.pids.ok()) {
    drop();
    return std::nullopt;
  }
  std::erase_if(q.pids.items, [&](std::uint32_t pid) { return !owned_by(pid, own_uid_, proc_root_); });
  // The items are a member of q, so without std::move they would be copied. A process with several
  // streams appears once for each.
  return std::move(q.pids.items);
}

}  // namespace mavren::platform::pulse
