// A library of finished recordings for the benchmarks that start the client on a large library: a store file
// made by the client's own store (its schema and migrations), the rows written in one transaction.
#pragma once
#include <cstdio>
#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "store/store.h"

namespace mavren::bench {

// The id of the `i`th recording of a library; the 0th is the newest.
inline std::string library_recording_id(int i) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
  return id;
}

// Makes `file` a store holding `count` finished, ownerless recordings whose rows already name their
// "upload.mp3" (nothing left to convert), newest first by number, each with one track. False when any step
// failed.
inline bool make_library(const std::filesystem::path& file, int count) {
  if (!store::Store::open(file)) return false;
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* recording = nullptr;
  sqlite3_stmt* track = nullptr;
  ok = ok &&
       sqlite3_prepare_v2(db,
                          "INSERT INTO recording (id, title, mode, status, started_at, ended_at, duration_ms, dir,"
                          " mixed_path, size_bytes) VALUES (?1, 'Meeting ' || ?1, 'mic', 'ready', ?2, ?2 + 1800,"
                          " 1800000, '/nowhere/' || ?1, '/nowhere/' || ?1 || '/upload.mp3', 3600000)",
                          -1, &recording, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db,
                          "INSERT INTO recording_track (recording_id, source, path, sample_rate, samples)"
                          " VALUES (?1, 'mic', '/nowhere/' || ?1 || '/mic.wav', 16000, 28800000)",
                          -1, &track, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < count; ++i) {
    const std::string id = library_recording_id(i);
    for (sqlite3_stmt* statement : {recording, track}) {
      sqlite3_reset(statement);
      sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      if (statement == recording) sqlite3_bind_int64(statement, 2, 1'900'000'000 - i);
      ok = ok && sqlite3_step(statement) == SQLITE_DONE;
    }
  }
  sqlite3_finalize(recording);
  sqlite3_finalize(track);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace mavren::bench
