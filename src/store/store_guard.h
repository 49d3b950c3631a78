// The store's connection guard, for the store's own sources only: the SQLite wrapper stays out of the
// public header.
#pragma once
#include <mutex>

#include "store/sqlite.h"
#include "store/store.h"

namespace mavren::store {

class Store::Guard {
 public:
  explicit Guard(Store& store) : lock_(store.mutex_), db_(*store.db_) {}
  sqlite::Connection& operator*() { return db_; }
  sqlite::Connection* operator->() { return &db_; }

 private:
  std::unique_lock<std::mutex> lock_;
  sqlite::Connection& db_;
};

inline Store::Guard Store::connection() { return Guard(*this); }

}  // namespace mavren::store
