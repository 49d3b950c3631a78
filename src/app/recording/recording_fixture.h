// The recording control's test fixture: a real store file, an in-process application with its runtime, and
// the scripted engine behind a RecordingState with hooks that record what they are asked. Tests only.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/frame/command.h"
#include "app/frame/in_process_app.h"
#include "app/recording/recording_state.h"
#include "app/recording/testing.h"
#include "app/store_commands.h"
#include "store/store.h"
#include "store/testing.h"

namespace mavren::app::testing {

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

  // What the hooks were asked, in order.
  struct Calls {
    std::vector<std::string> compressed;
    std::vector<std::pair<std::string, RecordingPhase>> refreshes;  // "widget" / "tray" with the phase
    int title_lookups = 0;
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
    return h;
  }

  Calls calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Calls a command through the real command table and waits for its answer.
  Settlement call(std::string command, json::Value args) {
    auto answer = app_.call(command_table(), std::move(command), std::move(args));
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return unexpected(json::Value("no answer"));
    }
    return answer.get();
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

  // The signed-in user, as the offline workspace tells it.
  struct SignedIn final : SessionSource {
    std::optional<std::string> user;
    std::optional<std::string> current_user_id() const override { return user; }
    expected<std::string, CommandError> check_session(std::string_view) const override {
      return unexpected(offline_no_user_error());
    }
  };
  std::shared_ptr<SignedIn> signed_in_ = std::make_shared<SignedIn>();

  std::mutex mutex_;  // guards the hook fields below
  std::optional<std::string> meeting_title_;
  bool meeting_pending_ = false;
  Calls calls_;

  std::shared_ptr<RecordingState> state_ = std::make_shared<RecordingState>(engine_, hooks(), clock_);
};

}  // namespace mavren::app::testing
