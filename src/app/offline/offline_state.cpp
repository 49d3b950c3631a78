/*
 * Holds at most one open workspace in a slot and keeps its search index in line with its replica
 * store. Callers copy the slot's shared pointer through a guard and work on the copy, so a close
 * or a switch never takes the store from under them. close, install and close_if_user hand the
 * departing session to retire, which flags it closed and remembers it weakly: long index work
 * watches the flag, wait_released the weak pointers. install compares the generation its caller
 * read earlier, so a close in between wins.
 */
#include "app/offline/offline_state.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/log.h"

namespace mavren::app {

namespace fs = std::filesystem;

namespace {

// Shares the code offline.stale_session with a session id mismatch; only the message tells a
// changed account from a changed session.
CommandError stale_owner_error() { return CommandError::make("offline.stale_session", "离线账号已切换"); }

// How long an open waits for an index folder that an earlier session's last holder still has.
constexpr int kIndexLockTries = 10;
// Ten tries 50 ms apart add at most half a second of sleep to an opening.
constexpr auto kIndexLockPause = std::chrono::milliseconds(50);
// How often wait_released looks again.
constexpr auto kReleasePoll = std::chrono::milliseconds(10);

}  // namespace

IndexOpener default_index_opener() {
  return [](const fs::path& folder) -> expected<std::shared_ptr<search::ISearchIndex>, search::SearchError> {
    auto opened = search::open_search_index(folder);
    if (!opened) return make_unexpected(std::move(opened.error()));
    return std::shared_ptr<search::ISearchIndex>(std::move(*opened));
  };
}

void OfflineSession::sync_index(std::string_view kind, const std::vector<std::string>& changed,
                                const std::vector<std::string>& removed) const {
  if (!index || kind == "http") return;
  std::lock_guard upkeep(index_upkeep);
  auto failed = [](const std::string& text) { logger(kOfflineLogTarget)->warn("更新全文索引失败:{}", text); };
  for (const std::string& id : changed) {
    // A closed session's update is dropped uncommitted: the next opening finds the index behind the replica
    // and rebuilds it.
    if (closed) return;
    // The row is read afresh, not taken from the caller, so an id that was changed and then
    // deleted before this point leaves the index instead of being written back.
    auto row = store->replica_get(kind, id);
    if (!row) return failed(row.error().display());
    if (*row) {
      const search::SearchDoc doc = search_doc_from_replica(**row);
      if (auto done = index->upsert(std::span<const search::SearchDoc>(&doc, 1)); !done) {
        return failed(done.error().display());
      }
    } else {
      index->remove(kind, id);
    }
  }
  // `closed` is not looked at from here on: once the changed ids are through, the removals and the
  // commit run to the end.
  for (const std::string& id : removed) index->remove(kind, id);
  if (auto committed = index->commit(); !committed) failed(committed.error().display());
}

expected<void, CommandError> OfflineSession::rebuild_index() const {
  if (!index) return {};
  std::lock_guard upkeep(index_upkeep);
  return rebuild_search_index(*store, *index, closed);  // the next opening rebuilds it if it must
}

void OfflineSession::heal_index(bool recreated) const {
  if (!index) return;
  std::lock_guard upkeep(index_upkeep);
  heal_search_index(*store, *index, recreated, closed);
}

OfflineState::OfflineState(Runtime& runtime, std::shared_ptr<const Clock> clock, IndexOpener open_index)
    : runtime_(runtime), clock_(std::move(clock)), open_index_(std::move(open_index)) {}

// The copy's own count keeps the session alive after the lock is gone, so callers read its fields
// without mutex_.
SessionRef OfflineState::slot() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

expected<SessionRef, CommandError> OfflineState::current() const {
  auto session = slot();
  if (!session) return make_unexpected(offline_no_user_error());
  return session;
}

// An empty slot is reported before ids are compared, so after a close even the latest session id
// gets no_user, not stale_session.
expected<SessionRef, CommandError> OfflineState::session_for(std::string_view session_id) const {
  auto session = slot();
  if (!session) return make_unexpected(offline_no_user_error());
  if (session->session_id != session_id) return make_unexpected(offline_stale_session_error());
  return session;
}

expected<SessionRef, CommandError> OfflineState::check_owner(const std::optional<std::string>& owner) const {
  auto session = slot();
  if (!session) return make_unexpected(offline_no_user_error());
  if (owner && *owner != session->user_id) return make_unexpected(stale_owner_error());
  return session;
}

std::optional<std::string> OfflineState::current_user_id() const {
  auto session = slot();
  if (!session) return std::nullopt;
  return session->user_id;
}

expected<std::string, CommandError> OfflineState::check_session(std::string_view session_id) const {
  auto session = session_for(session_id);
  if (!session) return make_unexpected(std::move(session.error()));
  return (*session)->user_id;
}

// Entries whose session is gone are pruned first, also when `dropped` is null, which keeps the
// list from growing over many switches.
void OfflineState::retire(const SessionRef& dropped) {
  std::erase_if(retired_, [](const Retired& held) { return held.session.expired(); });
  if (!dropped) return;
  dropped->closed = true;
  retired_.push_back({dropped->user_id, dropped});
}

// Polls, since nothing signals the last release. The list is checked before the deadline, so a
// zero bound still answers true when nothing is held, and the sleep happens outside mutex_ so that
// guards and closes go on meanwhile.
bool OfflineState::wait_released(std::string_view user_id, std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto held = [&] {
    std::lock_guard lock(mutex_);
    // Never locks the sessions: a reference taken here could become the last one and close them under
    // the lock.
    return std::any_of(retired_.begin(), retired_.end(), [&](const Retired& held) {
      return held.user_id == user_id && !held.session.expired();
    });
  };
  while (held()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kReleasePoll);
  }
  return true;
}

void OfflineState::close() {
  SessionRef dropped;  // released outside the lock: the last holder closes the store and the index
  std::lock_guard lock(mutex_);
  // Counts even when the slot is empty: an opening under way has nothing in the slot yet, and the
  // changed count is what makes its install refuse.
  ++generation_;
  dropped.swap(slot_);
  retire(dropped);
}

bool OfflineState::install(SessionRef session, uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return false;  // `session` is released outside the lock
  // After the swap `session` holds the previous occupant, or null; the parameter outlives the lock
  // guard, so that reference is dropped after mutex_ is free.
  session.swap(slot_);
  retire(session);
  return true;
}

uint64_t OfflineState::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void OfflineState::close_if_user(std::string_view user_id) {
  SessionRef dropped;
  std::lock_guard lock(mutex_);
  // With another user's session or none in the slot, generation_ stays as it is, so this call does
  // not void a pending install.
  if (slot_ && slot_->user_id == user_id) {
    ++generation_;
    dropped.swap(slot_);
    retire(dropped);
  }
}

SessionRef OfflineState::current_of(std::string_view user_id) const {
  auto session = slot();
  if (session && session->user_id == user_id) return session;
  return nullptr;
}

int64_t OfflineState::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->wall().time_since_epoch()).count();
}

expected<void, CommandError> validate_user_id(std::string_view user_id) {
  auto allowed = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  // The size test has to refuse the empty id, since the loop never runs for it. Leaving out '.'
  // and '/' keeps an id such as "../x" from naming a folder outside the user's own.
  bool ok = !user_id.empty() && user_id.size() <= 128;
  for (char c : user_id) ok = ok && allowed(c);
  if (!ok) return make_unexpected(CommandError::make("offline.bad_user_id", "用户 ID 含非法字符"));
  return {};
}

std::string new_session_id() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may be interrupted or give fewer bytes than asked: after 10 of 16, the next call
    // asks for 6 at bytes + 10. Any error but EINTR throws.
    ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(got);
  }
  // The low four bits stay random: 0xb7 becomes 0x47.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10, so this byte's first digit is 8, 9, a or b: 0xff becomes 0xbf.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

search::SearchDoc search_doc_from_replica(const store::ReplicaRecord& row) {
  return {row.item.kind, row.item.id, row.item.title, row.body.value_or("")};
}

std::vector<search::SearchDoc> collect_indexable_items(const std::vector<store::ReplicaRecord>& rows) {
  std::vector<search::SearchDoc> docs;
  for (const auto& row : rows) {
    // Must match the kinds sync_index skips; if the two differed, holds_exactly would see a
    // mismatch after such a row was written and the next opening would rebuild for nothing.
    if (row.item.kind != "http") docs.push_back(search_doc_from_replica(row));
  }
  return docs;
}

namespace {

expected<void, CommandError> replace_index(search::ISearchIndex& index, const std::vector<search::SearchDoc>& docs,
                                           const std::atomic<bool>& stop) {
  // Only an error counts; the bool of a successful answer is dropped, so a replacement cut short
  // by `stop` also answers success.
  if (auto replaced = index.replace_all_unless_stopped(docs, [&stop] { return stop.load(); }); !replaced) {
    return make_unexpected(search::search_error_to_command_error(replaced.error()));
  }
  return {};
}

}  // namespace

expected<void, CommandError> rebuild_search_index(store::Store& store, search::ISearchIndex& index,
                                                  const std::atomic<bool>& stop) {
  if (stop) return {};
  auto rows = store.replica_list_all();
  if (!rows) return make_unexpected(store::store_error_to_command_error(rows.error()));
  return replace_index(index, collect_indexable_items(*rows), stop);
}

OpenedIndex open_index_or_rebuild(const fs::path& folder, const IndexOpener& open_index) {
  auto opened = open_index(folder);
  // A folder still held by an earlier session's last command is healthy: wait for it, never remove it.
  for (int i = 0; !opened && i < kIndexLockTries && search::index_folder_in_use(folder); ++i) {
    std::this_thread::sleep_for(kIndexLockPause);
    opened = open_index(folder);
  }
  if (opened) return {std::move(*opened), false};
  if (search::index_folder_in_use(folder)) return {};

  logger(kOfflineLogTarget)->warn("全文索引打不开,删除后重建");
  std::error_code ignored;
  // A failed removal is not reported by itself; the opening that follows decides whether the
  // session gets an index.
  fs::remove_all(folder, ignored);
  auto fresh = open_index(folder);
  if (!fresh) return {};
  return {std::move(*fresh), true};
}

void heal_search_index(store::Store& store, search::ISearchIndex& index, bool recreated,
                       const std::atomic<bool>& stop) {
  auto failed = [](const std::string& text) { logger(kOfflineLogTarget)->warn("重建全文索引失败:{}", text); };
  if (stop) return;
  auto rows = store.replica_list_all();
  if (!rows) return failed(rows.error().display());
  const auto docs = collect_indexable_items(*rows);
  // A recreated index goes straight to the rebuild, without the comparison.
  if (!recreated) {
    if (stop) return;
    auto same = index.holds_exactly(docs);
    // An error from the comparison counts as a mismatch and leads to the rebuild too.
    if (same && *same) return;
    logger(kOfflineLogTarget)->info("全文索引与副本不一致,后台重建");
  }
  if (auto rebuilt = replace_index(index, docs, stop); !rebuilt) failed(rebuilt.error().message);
}

}  // namespace mavren::app
