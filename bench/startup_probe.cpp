// Loaded by the start-up benchmark into the program it launches (LD_PRELOAD), the client and the peer alike:
// notes the moment the program's bridge first answers the page's call of one command, that is, when it hands
// the answer of ipc://localhost/<STARTUP_PROBE_COMMAND> back to the engine. The CLOCK_MONOTONIC time in
// nanoseconds goes to the file STARTUP_PROBE_FILE, created once. Everything else passes through unchanged;
// the program's own child processes (the web processes) do not load it.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Plain buffers: the constructor below may run before this file's other static initialisers.
char g_file[4096];
char g_path[256];  // "/<command>"
std::atomic<bool> g_noted{false};

__attribute__((constructor)) void read_settings() {
  const char* file = getenv("STARTUP_PROBE_FILE");
  const char* command = getenv("STARTUP_PROBE_COMMAND");
  if (file && command && std::strlen(file) < sizeof g_file && std::strlen(command) + 1 < sizeof g_path) {
    std::strcpy(g_file, file);
    g_path[0] = '/';
    std::strcpy(g_path + 1, command);
  }
  unsetenv("LD_PRELOAD");
  unsetenv("STARTUP_PROBE_FILE");
  unsetenv("STARTUP_PROBE_COMMAND");
}

void note(long long ns) {
  if (!g_file[0] || g_noted.exchange(true)) return;
  int fd = open(g_file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%lld\n", ns);
  if (n > 0 && write(fd, text, static_cast<size_t>(n)) != n) unlink(g_file);
  close(fd);
}

}  // namespace

extern "C" {

const char* webkit_uri_scheme_request_get_scheme(void* request);
const char* webkit_uri_scheme_request_get_path(void* request);

void webkit_uri_scheme_request_finish_with_response(void* request, void* response) {
  using Finish = void (*)(void*, void*);
  static const auto real = reinterpret_cast<Finish>(dlsym(RTLD_NEXT, "webkit_uri_scheme_request_finish_with_response"));
  const char* scheme = webkit_uri_scheme_request_get_scheme(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const bool watched = g_path[0] && scheme && path && std::strcmp(scheme, "ipc") == 0 && std::strcmp(g_path, path) == 0;
  real(request, response);
  if (watched) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    note(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  }
}

}  // extern "C"
