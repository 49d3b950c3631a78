/*
 * Supplies the registry's fatal path and the readable type names it prints.
 */
#include "app/frame/state_registry.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#include "common/log.h"

namespace mavren::app {

std::string StateRegistry::type_name(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

// Must not take mutex_: manage calls this while holding it.
void StateRegistry::fail(const char* what, const std::type_info& type) {
  const std::string message = what + type_name(type);
  logger("mavren_client_lib")->critical("{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace mavren::app
