// Settings: one JSON text per key. The typed reads and writes are templates in store.h over these two.
#include "store/store.h"
#include "store/store_guard.h"

namespace mavren::store {

expected<std::optional<std::string>, StoreError> Store::get_setting_text(std::string_view key) {
  auto db = connection();
  sqlite::Statement select(*db, "SELECT value_json FROM setting WHERE key=?1");
  select.bind(key);
  std::optional<std::string> text;
  if (select.step()) text = select.text(0);
  return select.result(std::move(text));
}

expected<void, StoreError> Store::upsert_setting(std::string_view key, std::string_view value_json) {
  auto db = connection();
  sqlite::Statement upsert(*db,
                           "INSERT INTO setting (key, value_json) VALUES (?1, ?2) "
                           "ON CONFLICT(key) DO UPDATE SET value_json=excluded.value_json");
  return upsert.bind(key, value_json).run();
}

}  // namespace mavren::store
