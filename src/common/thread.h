// Named threads. The operating system keeps at most 15 bytes of a thread's name, so the OS name is cut at a
// UTF-8 boundary while logs use the whole name. A NamedThread is never left joinable, and an exception that
// escapes its body is caught and handed to whoever joins it instead of ending the process.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace mavren {

// The longest prefix of `name` of at most 15 bytes that does not split a UTF-8 sequence.
std::string os_thread_name(std::string_view name);

// Names the calling thread: the whole name for logs, the shortened one for the OS.
void set_current_thread_name(std::string_view name);

// The calling thread's whole name, or "" when it was never named.
const std::string& current_thread_name();

class NamedThread {
 public:
  NamedThread() = default;
  // Starts `body` on a new thread named `name`.
  NamedThread(std::string name, std::function<void()> body);
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  // Joins when still joinable.
  ~NamedThread();

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }
  std::thread::id id() const { return thread_.get_id(); }

  // Waits for the body to end. Answers the message of an exception that escaped the body ("" for a thrown
  // value that is not a std::exception), or none when it ended normally. Not from the thread itself.
  std::optional<std::string> join();

  // Lets the thread run on by itself. For threads that end on their own soon. (A failure is always logged
  // by the thread when it happens.)
  void detach();

 private:
  struct Outcome {
    std::optional<std::string> failure;
  };
  std::string name_;
  std::shared_ptr<Outcome> outcome_;
  std::thread thread_;
};

}  // namespace mavren
