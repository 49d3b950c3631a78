// Scripted meeting sources for tests: a process table, audio users and windows that the test sets between
// scans.
// Header only, linked into no library.
#pragma once
#include <memory>
#include <utility>

#include "meeting/platform.h"

namespace mavren::meeting {

// The state behind all the fake sources. A test keeps one shared pointer and gives copies of it to
// the sources, so what it changes between scans is seen by the next read.
struct FakeSystem {
  std::uint32_t own_pid = 1000;
  std::uint32_t own_uid = 1000;
  std::vector<ProcessRecord> processes;
  MicrophoneUse microphone;
  // An empty list means the sessions were listed and there are none; a test sets nullopt for
  // sessions that cannot be listed.
  std::optional<std::vector<std::uint32_t>> sessions = std::vector<std::uint32_t>{};
  std::vector<TopWindow> windows;
  // Counts the calls of list_processes(), so a test can tell how often the process table was read.
  int process_reads = 0;
};

class FakeProcessSource final : public ProcessSource {
 public:
  explicit FakeProcessSource(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  std::uint32_t own_pid() override { return system_->own_pid; }
  std::uint32_t own_uid() override { return system_->own_uid; }
  std::vector<ProcessRecord> list_processes() override {
    ++system_->process_reads;
    // Returns a copy, so later changes to the script leave records already handed out as they
    // were.
    return system_->processes;
  }

 private:
  std::shared_ptr<FakeSystem> system_;
};

class FakeAudioAppsSource final : public AudioAppsSource {
 public:
  explicit FakeAudioAppsSource(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  MicrophoneUse microphone_users() override { return system_->microphone; }
  std::optional<std::vector<std::uint32_t>> output_session_pids() override { return system_->sessions; }

 private:
  std::shared_ptr<FakeSystem> system_;
};

class FakeWindowSource final : public WindowSource {
 public:
  explicit FakeWindowSource(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}
  std::vector<TopWindow> top_level_windows() override { return system_->windows; }

 private:
  std::shared_ptr<FakeSystem> system_;
};

}  // namespace mavren::meeting
