// The local store's error value: one of four kinds, each with its user-facing display text.
#pragma once
#include <string>

#include "common/command_error.h"

namespace mavren::store {

class StoreError {
 public:
  // In this order; the order indexes the command-error code table.
  enum class Kind { Database, Migration, Json, NotFound };

  // `detail` is the inner error's text, or for NotFound the key text (a recording id, "outbox/7", "kind/id").
  static StoreError Database(std::string detail) { return {Kind::Database, std::move(detail)}; }
  static StoreError Migration(std::string detail) { return {Kind::Migration, std::move(detail)}; }
  static StoreError Json(std::string detail) { return {Kind::Json, std::move(detail)}; }
  static StoreError NotFound(std::string key) { return {Kind::NotFound, std::move(key)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  // The display text: a Chinese prefix directly followed by the detail, e.g. "找不到记录:rec-1".
  std::string display() const;

  bool operator==(const StoreError&) const = default;

 private:
  StoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// The command error of a store error: code "store.db", "store.migration", "store.json" or "store.not_found"
// by kind, message the display text.
CommandError store_error_to_command_error(const StoreError& error);

}  // namespace mavren::store
