#include "app/app_version.h"

#include <atomic>
#include <mutex>

namespace mavren::app {
namespace {
std::once_flag once;
std::optional<std::string> value;  // written once under `once`, read after it
std::atomic<bool> set{false};
}  // namespace

void set_app_version(std::string version) {
  std::call_once(once, [&] {
    value = std::move(version);
    set.store(true, std::memory_order_release);
  });
}

std::optional<std::string> app_version() {
  if (!set.load(std::memory_order_acquire)) return std::nullopt;
  return value;
}

}  // namespace mavren::app
