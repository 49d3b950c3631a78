// What meeting detection reads of the system, behind seams so the rules run on scripted data in tests.
// Each process and audio source belongs to one MeetingDetector and is used by one thread at a time.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mavren::meeting {

// One process as the process-list reader reports it.
struct ProcessRecord {
  std::uint32_t pid = 0;
  std::optional<std::uint32_t> ppid;  // none when the system reports no parent
  std::string name;                   // the executable's file name, valid UTF-8
  std::optional<std::string> path;    // the executable's full path, once the reader could learn it
  std::optional<std::uint32_t> uid;   // the real user id; none when the reader could not learn it

  friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  // This program's own process id.
  virtual std::uint32_t own_pid() = 0;
  // The real user id this program runs as.
  virtual std::uint32_t own_uid() = 0;
  // Every process of the system now, in the reader's order. A reader may remember what it learnt of a
  // process (its path) across calls, but never hands it to another process that reuses the id.
  virtual std::vector<ProcessRecord> list_processes() = 0;
};

// Who of this program's user uses the microphone now: programs named by an executable path or file name
// (matched by the part after the last separator), and whether anything at all of this user (named or not,
// this program included) does. Other users' programs never count.
struct MicrophoneUse {
  std::vector<std::string> names;
  bool in_use = false;

  friend bool operator==(const MicrophoneUse&, const MicrophoneUse&) = default;
};

class AudioAppsSource {
 public:
  virtual ~AudioAppsSource() = default;
  // A source that cannot be read answers no use.
  virtual MicrophoneUse microphone_users() = 0;
  // Process ids of this program's user owning an active output session (one id may repeat; this program's
  // own id and 0 left out), or none when the sessions cannot be listed.
  virtual std::optional<std::vector<std::uint32_t>> output_session_pids() = 0;
};

// One top-level window as the windowing system reports it.
struct TopWindow {
  std::optional<std::uint32_t> pid;  // none when the window names no process
  bool visible = false;
  std::string title;  // valid UTF-8, cut to a title's length; empty when it has none
  friend bool operator==(const TopWindow&, const TopWindow&) = default;
};

class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // The top-level windows now; a failure part way gives the windows read before it.
  virtual std::vector<TopWindow> top_level_windows() = 0;
};

}  // namespace mavren::meeting
