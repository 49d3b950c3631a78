// A page call as the IPC bridge hands it over: the command name on the first line, the argument object's
// JSON text after it. The call goes through the real dispatcher and the real command table, in an
// in-process application with the state objects the client registers at start-up, save those of the desktop
// (tray, file manager, global-shortcut service, sound server): a real store on a SQLite file holding one
// finished recording "r1" with its track, a real offline workspace opened for user "fuzz", the recording
// state over an engine that finds no device, the meeting state over a system with no programs, the updater
// with no endpoint, and the in-memory states. Every member of the arguments is also read by each argument
// decoder the command rows use.
//
// Each input is independent: it gets a new application and new in-memory states, and after it the store and
// the workspace are replaced by new ones when the input wrote to them or switched the workspace, and files
// it left in the data folder are removed. The meeting monitor an input started ends with its state.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/cloud/cloud_states.h"
#include "app/cloud/upload_put.h"
#include "app/frame/command.h"
#include "app/frame/debug.h"
#include "app/frame/in_process_app.h"
#include "app/frame/permission.h"
#include "app/media/media_state.h"
#include "app/meeting/meeting.h"
#include "app/meeting/meeting_state.h"
#include "app/offline/offline_state.h"
#include "app/recording/engine.h"
#include "app/recording/recording_state.h"
#include "app/shell/shell_states.h"
#include "app/shortcuts/commands.h"
#include "app/updater/updater_state.h"
#include "audio/permission.h"
#include "audio/records.h"
#include "audio/track_writer.h"
#include "common/command_error.h"
#include "common/json.h"
#include "common/runtime.h"
#include "meeting/catalog.h"
#include "meeting/fake_platform.h"
#include "store/records.h"
#include "store/store.h"
#include "store/testing.h"

namespace {

using namespace mavren;
using namespace mavren::app;
namespace fs = std::filesystem;

// Rows that would reach outside the process are not called: the sound server and the desktop (devices,
// permissions), the network at an address the page gives (object-storage upload, reachability probe,
// audio download, the ffmpeg download), ffmpeg or a program the page names (import, upload preparation,
// ffmpeg status and path), and the restart, which replaces the process and never answers.
bool calls_out(std::string_view name) {
  static const std::string_view names[] = {
      "app_restart",          "permission_request",   "permission_status",     "permission_open_settings",
      "audio_list_devices",   "audio_system_support", "upload_put",            "net_start",
      "audio_cache_fetch",    "media_ffmpeg_install", "media_import_file",     "media_prepare_upload",
      "media_ffmpeg_status",  "media_ffmpeg_set_path"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

template <class... T>
void read_as_each(const json::Value& value) {
  (static_cast<void>(json::read<T>(value)), ...);
}

// A machine without sound devices: every recording start fails.
class NoDeviceEngine final : public RecordingEngine {
 public:
  expected<std::unique_ptr<EngineSession>, audio::AudioError> start(EngineConfig) override {
    return unexpected(audio::AudioError::no_device("default"));
  }
};

// A shell without a desktop: nothing to show, nothing to start.
class QuietMeetingShell final : public MeetingShell {
 public:
  MeetingTexts texts() override { return {}; }
  audio::StartArgs stored_start_args(bool) override { return {}; }
  void notify(std::string, std::string) override {}
  void refresh_tray() override {}
  void refresh_widget() override {}
  void toggle_recording(ToggleIntent, std::optional<std::string>) override {}
};

// Detection's recorder on that machine: nothing running, no start.
class NoRecorder final : public MeetingRecorder {
 public:
  std::optional<std::string> active_id(AppHandle&) override { return std::nullopt; }
  bool system_audio_available() override { return false; }
  expected<std::string, CommandError> start(AppHandle&, const audio::StartArgs&) override {
    return unexpected(CommandError::make("recording.no_device", "no device"));
  }
};

// A shortcut service that takes every combination and never fires.
class InertShortcuts final : public GlobalShortcuts {
 public:
  void unregister_all() override {}
  expected<void, std::string> register_shortcut(const Accelerator&, std::function<void()>) override { return {}; }
};

class Harness {
 public:
  Harness() {
    open_store();
    open_workspace();
  }

  Settlement call(std::string name, json::Value args) {
    Settlement settled = unexpected(json::Value(nullptr));
    {
      InProcessApp app(runtime_, data());
      register_states(app);
      auto answer = app.call(command_table(), std::move(name), std::move(args));
      if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();  // a hang
      settled = answer.get();
      // The meeting monitor the input may have started emits through the application: it ends first, then
      // the states go while the application stands.
      stop_meeting_monitor(*app.state<MeetingState>());
      app.states().clear();
    }
    restore();
    return settled;
  }

 private:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path users() const { return data() / "users"; }

  void register_states(InProcessApp& app) {
    auto& states = app.states();
    states.manage(store_);
    states.manage(offline_);
    states.manage(std::static_pointer_cast<SessionSource>(offline_));
    states.manage(std::make_shared<RecordingState>(std::make_shared<NoDeviceEngine>()));
    states.manage(std::make_shared<MeetingState>(
        std::make_shared<QuietMeetingShell>(), std::make_shared<NoRecorder>(),
        [](meeting::Catalog catalog) {
          auto system = std::make_shared<meeting::FakeSystem>();
          return std::make_unique<meeting::MeetingDetector>(std::move(catalog),
                                                            std::make_unique<meeting::FakeProcessSource>(system),
                                                            std::make_unique<meeting::FakeAudioAppsSource>(system));
        },
        [] { return std::make_unique<meeting::FakeWindowSource>(std::make_shared<meeting::FakeSystem>()); },
        system_clock(), MonitorTiming{std::chrono::milliseconds(1), 1000}));
    states.manage(std::make_shared<DebugState>());
    states.manage(std::make_shared<MediaState>());
    states.manage(std::make_shared<NetState>());
    states.manage(std::make_shared<AudioCacheState>());
    states.manage(std::make_shared<ShellState>());
    states.manage(std::make_shared<SavedFlash>());
    states.manage(std::make_shared<UploadPutState>());
    // No public key and no endpoint: the updater is not configured and never reaches out.
    states.manage(std::make_shared<UpdaterState>(
        UpdaterSettings{.current_version = "1.2.0", .installed_program = dir_.path() / "program"}));
    states.manage(std::make_shared<ShortcutsState>(ShortcutsState{std::make_shared<InertShortcuts>(), nullptr}));
  }

  void open_store() {
    fs::create_directories(data());
    auto opened = store::Store::open(data() / "mavren.db");
    if (!opened) std::abort();
    store_ = *opened;
    add_recording();
    store_db_ = std::make_unique<store::testing::RawDb>(data() / "mavren.db");
    store_version_ = store_db_->scalar("PRAGMA data_version");
  }

  // The recording "r1" as a stop leaves it: a folder with a short microphone track, a ready row.
  void add_recording() {
    const fs::path folder = data() / "recordings" / "r1";
    fs::remove_all(data() / "recordings");
    fs::create_directories(folder);
    const auto header = audio::wav_header(4);
    std::ofstream(folder / "mic.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(header.data()), header.size())
        .write("\1\0\2\0\3\0\4\0", 8);
    const store::FinishedRecording finished{{{"mic", (folder / "mic.wav").string(), 16000, 4}}, std::nullopt,
                                            1700000001000, 1000, header.size() + 8};
    if (!store_->insert_recording({"r1", "周会", "mic", folder.string(), 1700000000000}, std::nullopt) ||
        !store_->finalize_recording("r1", finished)) {
      std::abort();
    }
  }

  // The workspace of user "fuzz", opened as the page opens it.
  void open_workspace() {
    offline_ = std::make_shared<OfflineState>(runtime_);
    {
      InProcessApp app(runtime_, data());
      app.states().manage(offline_);
      app.states().manage(store_);
      auto opened = app.call(command_table(), "offline_open_user", json::object({{"userId", "fuzz"}})).get();
      if (!opened) std::abort();
      app.states().clear();
    }
    workspace_ = offline_->current().value();
    replica_db_ = std::make_unique<store::testing::RawDb>(workspace_->dir / "replica.db");
    replica_version_ = replica_db_->scalar("PRAGMA data_version");
    // Opening the workspace may write to the store: what comes after it is the input's.
    store_version_ = store_db_->scalar("PRAGMA data_version");
  }

  void restore() {
    const bool workspace_changed = offline_->current().value_or(nullptr) != workspace_ ||
                                   replica_db_->scalar("PRAGMA data_version") != replica_version_;
    if (workspace_changed) {
      offline_->close();
      replica_db_.reset();
      workspace_.reset();
      offline_.reset();
      fs::remove_all(users());
    }
    if (store_db_->scalar("PRAGMA data_version") != store_version_) {
      store_db_.reset();
      store_.reset();
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(data() / (std::string("mavren.db") + suffix));
      open_store();
    }
    // Whatever else the input left in the data folder. The folder of "r1" is made anew with the store; an
    // input that only removed its files leaves it so (what is left can only shrink).
    for (const auto& entry : fs::directory_iterator(data())) {
      const auto name = entry.path().filename().string();
      if (!name.starts_with("mavren.db") && name != "users" && name != "recordings") fs::remove_all(entry.path());
    }
    std::error_code none;  // an input may have removed the folder itself
    for (const auto& entry : fs::directory_iterator(data() / "recordings", none)) {
      if (entry.path().filename() != "r1") fs::remove_all(entry.path());
    }
    if (workspace_changed) open_workspace();
  }

  store::testing::TempDir dir_;
  Runtime runtime_{Runtime::Options{2, 2}};
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<store::testing::RawDb> store_db_;
  std::string store_version_;
  std::shared_ptr<OfflineState> offline_;
  SessionRef workspace_;
  std::unique_ptr<store::testing::RawDb> replica_db_;
  std::string replica_version_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;

  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::string name(input.substr(0, newline));
  auto args = json::parse(input.substr(newline + 1));
  if (!args) return 0;

  if (args->is_object()) {
    for (const auto& [key, member] : args->items()) {
      read_as_each<std::string, std::optional<std::string>, bool, std::uint32_t, std::uint64_t, std::int64_t,
                   std::optional<std::uint64_t>, std::vector<std::string>, audio::StartArgs,
                   audio::PermissionKind, app::PutRequest, store::UploadPatch, store::UploadState,
                   std::vector<store::ReplicaItem>>(member);
    }
  }

  if (calls_out(name)) return 0;
  auto settled = harness.call(std::move(name), std::move(*args));
  // A rejection is a text or a {code, message} object.
  if (!settled && !settled.error().is_string() && !settled.error().is_object()) std::abort();
  return 0;
}
