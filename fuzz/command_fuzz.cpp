// A page call as the IPC bridge hands it over: the command name on the first line, the argument object's
// JSON text after it. The call goes through the real dispatcher with no state objects registered, so every
// row that needs one is rejected after its parameters are taken; rows whose handlers reach the devices, the
// desktop or the process are not called. Every member of the arguments is also read by each argument decoder
// the command rows use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cloud/upload_put.h"
#include "app/frame/command.h"
#include "app/frame/in_process_app.h"
#include "app/frame/permission.h"
#include "audio/permission.h"
#include "audio/records.h"
#include "common/json.h"
#include "common/runtime.h"
#include "store/records.h"

namespace {

using namespace mavren;

bool calls_out(std::string_view name) {
  static const std::string_view names[] = {
      "app_restart",          "recording_start",      "recording_stop",    "permission_request",
      "permission_status",    "permission_open_settings", "audio_list_devices", "audio_system_support"};
  for (auto n : names)
    if (n == name) return true;
  return false;
}

template <class... T>
void read_as_each(const json::Value& value) {
  (static_cast<void>(json::read<T>(value)), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Runtime runtime(Runtime::Options{2, 2});
  static app::InProcessApp app(runtime);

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
  auto answer = app.call(app::command_table(), std::move(name), std::move(*args));
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) std::abort();  // a hang
  auto settled = answer.get();
  // Without state objects no row may resolve with a value it could only have from one; a rejection is text.
  if (!settled && !settled.error().is_string() && !settled.error().is_object()) std::abort();
  return 0;
}
