/*
 * Runs a body on a named thread and carries its failure back to the joiner. The full name is kept
 * in a thread-local string for logs, while the OS gets a cut copy. The new thread and its
 * NamedThread share one outcome object, written before the thread ends and read after the join, so
 * it needs no lock.
 */
#include "common/thread.h"

#include <pthread.h>

#include <exception>

#include "common/log.h"

namespace mavren {

namespace {
thread_local std::string t_name;
}

std::string os_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  std::size_t cut = kMax;
  // Step back over continuation bytes so the cut falls on the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  t_name = std::string(name);
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

const std::string& current_thread_name() { return t_name; }

NamedThread::NamedThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), outcome_(std::make_shared<Outcome>()) {
  // The lambda owns its name and a share of the outcome, so moving or detaching the NamedThread
  // leaves the running body unaffected.
  thread_ = std::thread([name = name_, outcome = outcome_, body = std::move(body)] {
    set_current_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      outcome->failure = e.what();
    } catch (...) {
      outcome->failure = std::string();
    }
    if (outcome->failure) logger("mavren_common::thread")->error("thread {} failed: {}", name, *outcome->failure);
  });
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would end the process.
    if (thread_.joinable()) join();
    name_ = std::move(other.name_);
    outcome_ = std::move(other.outcome_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

std::optional<std::string> NamedThread::join() {
  if (!thread_.joinable()) return std::nullopt;
  thread_.join();
  return outcome_->failure;
}

void NamedThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace mavren
