// Store throughput against the sqlite3 program doing the same statements on an identical file.
//
// Work: insert 10,000 recordings with two tracks each (one insert, then one finalizing transaction per
// recording, as the recording control does), then list them for their owner (the recordings query, then
// one track query per recording). The sqlite3 program runs the same statements from a script on a copy of
// the same freshly migrated file, in the same run. Reported: seconds for each and the ratio store / sqlite3.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using mavren::store::FinishedRecording;
using mavren::store::NewRecording;
using mavren::store::Store;

constexpr int kRecordings = 10'000;
constexpr const char* kOwner = "alice";

std::string id_of(int i) { return "rec-" + std::to_string(i); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_sqlite3(const fs::path& db, const fs::path& script) {
  std::string command = "sqlite3 '" + db.string() + "' < '" + script.string() + "' > /dev/null";
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

void write_scripts(const fs::path& insert_sql, const fs::path& list_sql) {
  std::ofstream insert(insert_sql);
  insert << "PRAGMA foreign_keys = ON;\nPRAGMA busy_timeout = 5000;\n";
  for (int i = 0; i < kRecordings; ++i) {
    std::string id = id_of(i);
    std::string dir = "/recordings/" + id;
    insert << "INSERT INTO recording (id, title, mode, status, started_at, dir, owner) VALUES ('" << id
           << "', 'Recording " << i << "', 'both', 'recording', " << i * 1000 << ", '" << dir << "', '" << kOwner
           << "');\nBEGIN DEFERRED;\nUPDATE recording SET status='ready', ended_at=" << i * 1000 + 600000
           << ", duration_ms=600000, mixed_path='" << dir << "/mixed.wav', size_bytes=19200044, error=NULL "
           << "WHERE id='" << id << "';\nDELETE FROM recording_track WHERE recording_id='" << id << "';\n";
    for (const char* source : {"mic", "system"}) {
      insert << "INSERT INTO recording_track (recording_id, source, path, sample_rate, samples) VALUES ('" << id
             << "', '" << source << "', '" << dir << "/" << source << ".wav', 16000, 9600000);\n";
    }
    insert << "COMMIT;\n";
  }
  std::ofstream list(list_sql);
  list << "PRAGMA foreign_keys = ON;\n"
       << "SELECT id, title, mode, status, started_at, ended_at, duration_ms, dir, mixed_path, size_bytes, error, "
       << "folder_id FROM recording WHERE (owner IS NULL OR owner = '" << kOwner << "') ORDER BY started_at DESC;\n";
  for (int i = kRecordings - 1; i >= 0; --i) {
    list << "SELECT source, path, sample_rate, samples FROM recording_track WHERE recording_id='" << id_of(i)
         << "' ORDER BY source ASC;\n";
  }
}

void BM_InsertAndListRecordings(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "mavren-store-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = pattern;
  write_scripts(dir / "insert.sql", dir / "list.sql");

  for (auto _ : state) {
    // Both sides start from copies of one freshly migrated, empty file.
    fs::remove_all(dir / "db");
    fs::create_directories(dir / "db");
    { auto fresh = Store::open(dir / "db" / "template.db"); }
    fs::copy_file(dir / "db" / "template.db", dir / "db" / "store.db");
    fs::copy_file(dir / "db" / "template.db", dir / "db" / "sqlite3.db");

    auto store = Store::open(dir / "db" / "store.db");
    if (!store) {
      state.SkipWithError(store.error().display().c_str());
      return;
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRecordings; ++i) {
      std::string id = id_of(i);
      std::string rec_dir = "/recordings/" + id;
      NewRecording recording{id, "Recording " + std::to_string(i), "both", rec_dir, int64_t{i} * 1000};
      FinishedRecording finished{{{"mic", rec_dir + "/mic.wav", 16000, 9600000},
                                  {"system", rec_dir + "/system.wav", 16000, 9600000}},
                                 rec_dir + "/mixed.wav",
                                 int64_t{i} * 1000 + 600000,
                                 600000,
                                 19200044};
      if (!(*store)->insert_recording(recording, kOwner) || !(*store)->finalize_recording(id, finished)) {
        state.SkipWithError("store insert failed");
        return;
      }
    }
    double store_insert = seconds_since(start);
    start = std::chrono::steady_clock::now();
    auto listed = (*store)->list_recordings_for_owner(kOwner);
    double store_list = seconds_since(start);
    if (!listed || listed->size() != static_cast<size_t>(kRecordings)) {
      state.SkipWithError("store list failed");
      return;
    }
    benchmark::DoNotOptimize(listed);

    double sqlite_insert = run_sqlite3(dir / "db" / "sqlite3.db", dir / "insert.sql");
    double sqlite_list = run_sqlite3(dir / "db" / "sqlite3.db", dir / "list.sql");
    if (sqlite_insert < 0 || sqlite_list < 0) {
      state.SkipWithError("the sqlite3 program failed");
      return;
    }
    state.SetIterationTime(store_insert + store_list);
    state.counters["insert_store_s"] = store_insert;
    state.counters["insert_sqlite3_s"] = sqlite_insert;
    state.counters["insert_ratio"] = store_insert / sqlite_insert;
    state.counters["list_store_s"] = store_list;
    state.counters["list_sqlite3_s"] = sqlite_list;
    state.counters["list_ratio"] = store_list / sqlite_list;
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_InsertAndListRecordings)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
