// Store throughput against the sqlite3 program on an identical file, in the same run.
//
// Work per repetition: from two copies of one freshly migrated file, insert 10,000 recordings with two
// tracks each (one insert, then one finalizing transaction per recording, as the recording control does),
// then list them with their tracks for their owner. The sqlite3 program runs the same inserts from a
// script, and for the listing one prepared join over the same rows (its own statement time, from .timer).
// The two sides take turns going first; each listing's rows are compared with the other's. Reported per
// repetition (the listing is timed five times per repetition, in turns) and as median and min: seconds for
// each side and the ratio store / sqlite3.
//
//   store_bench [--repeat 3]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using mavren::store::FinishedRecording;
using mavren::store::NewRecording;
using mavren::store::Store;

constexpr int kRecordings = 10'000;
constexpr const char* kOwner = "alice";

// Both sides take their ids from here, so the compared rows can match. An id holds no quote
// character, which lets write_scripts put it into SQL unescaped.
std::string id_of(int i) { return "rec-" + std::to_string(i); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `script` on `db`; answers the wall time of the whole program, or -1.
double run_sqlite3(const fs::path& db, const fs::path& script, const fs::path& output) {
  // The shell does the redirections. The single quotes keep a path with spaces in one piece, so a
  // path must not contain a single quote itself.
  std::string command = "sqlite3 '" + db.string() + "' < '" + script.string() + "' > '" + output.string() + "'";
  auto start = std::chrono::steady_clock::now();
  // A non-zero exit status gives -1, which callers tell from a real time by its sign.
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

// The "Run Time: real X" lines that .timer prints, summed.
double statement_seconds(const fs::path& output) {
  std::ifstream in(output);
  std::string line;
  double total = 0;
  while (std::getline(in, line)) {
    // The prefix is 15 characters long and stod stops at the first character after the number, so
    // "Run Time: real 0.012 user ..." adds 0.012. Output without such a line sums to 0.
    if (line.rfind("Run Time: real ", 0) == 0) total += std::stod(line.substr(15));
  }
  return total;
}

// The values written here must stay equal to those main's store_insert passes, or the listings no
// longer match. Both streams close on return, so the scripts are complete before sqlite3 reads
// them.
void write_scripts(const fs::path& insert_sql, const fs::path& list_sql) {
  std::ofstream insert(insert_sql);
  // SQLite keeps foreign key enforcement per connection, so the script has to switch it on for
  // itself.
  insert << "PRAGMA foreign_keys = ON;\nPRAGMA busy_timeout = 5000;\n";
  for (int i = 0; i < kRecordings; ++i) {
    std::string id = id_of(i);
    std::string dir = "/recordings/" + id;
    // The INSERT stands outside BEGIN and commits on its own, giving two commits per recording.
    // For i = 3, started_at is 3000 and ended_at is 603000.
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
  // The rows go to a file of their own, named after the script plus ".rows", and main reads them
  // back from there. Since started_at differs for every recording and "mic" sorts before "system",
  // the order is fully determined, which a comparison as text needs.
  list << "PRAGMA foreign_keys = ON;\n.output '" << list_sql.string() << ".rows'\n.timer on\n"
       << "SELECT r.id, r.title, r.mode, r.status, r.started_at, r.ended_at, r.duration_ms, r.dir, r.mixed_path, "
       << "r.size_bytes, r.error, r.folder_id, t.source, t.path, t.sample_rate, t.samples FROM recording r "
       << "LEFT JOIN recording_track t ON t.recording_id = r.id WHERE (r.owner IS NULL OR r.owner = '" << kOwner
       << "') ORDER BY r.started_at DESC, t.source ASC;\n";
}

// The listing as rows of "id|source|path|sample_rate|samples", as the join's output has them.
std::string rows_of(const std::vector<mavren::store::Recording>& listed) {
  std::ostringstream out;
  for (const auto& r : listed) {
    for (const auto& t : r.tracks) {
      out << r.id << '|' << t.source << '|' << t.path << '|' << t.sample_rate << '|' << t.samples << '\n';
    }
  }
  return out.str();
}

// Cuts the join's 16 columns down to the five compared: id is column 0 and the track fields are 12
// to 15. A recording without tracks ends in an empty column, which getline doesn't deliver, so its
// row has 15 fields and is dropped, just as the other overload writes nothing for it.
std::string rows_of(const fs::path& join_output) {
  std::ifstream in(join_output);
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream fields(line);
    for (std::string v; std::getline(fields, v, '|');) f.push_back(v);
    if (f.size() == 16) out << f[0] << '|' << f[12] << '|' << f[13] << '|' << f[14] << '|' << f[15] << '\n';
  }
  return out.str();
}

// Takes a copy because it sorts. The vector must not be empty. An even count averages the middle
// two: 1, 2, 4, 10 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The results of one repetition. Entry i of both lists comes from the same pair of turns, which
// list_ratio relies on; -1 on the sqlite3 side marks a failed run.
struct Figures {
  double insert_store = 0, insert_sqlite3 = 0;
  std::vector<double> list_store, list_sqlite3;
};

}  // namespace

int main(int argc, char** argv) {
  int repeat = 3;
  constexpr int kListings = 5;  // per repetition
  // At least one repetition always runs, so "--repeat 0" means 1. The summary needs this, as
  // median and min_element can't work on an empty vector.
  if (argc == 3 && std::string(argv[1]) == "--repeat") repeat = std::max(1, std::stoi(argv[2]));
  std::string pattern = (fs::temp_directory_path() / "mavren-store-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the path is only valid to copy into dir after
  // this call.
  if (!mkdtemp(pattern.data())) return 2;
  const fs::path dir = pattern;
  write_scripts(dir / "insert.sql", dir / "list.sql");
  {
    // The inner block ends this store's lifetime before its file is copied for the repetitions.
    auto fresh = Store::open(dir / "template.db");
    if (!fresh) return 2;
  }

  std::printf("store_bench: %d recordings with two tracks each, %d repetitions, sides taking turns\n\n", kRecordings,
              repeat);
  std::printf("  rep  first     insert store  sqlite3  ratio    list store  sqlite3 join  ratio\n");
  std::vector<Figures> all;
  bool ok = true;
  for (int rep = 0; rep < repeat; ++rep) {
    // copy_file refuses an existing target, so the last repetition's files go first; removing a
    // missing file is no error.
    fs::remove(dir / "store.db");
    fs::remove(dir / "sqlite3.db");
    fs::copy_file(dir / "template.db", dir / "store.db");
    fs::copy_file(dir / "template.db", dir / "sqlite3.db");
    // Opened outside the timed sections, whereas the sqlite3 insert figure covers the whole
    // program, start-up included.
    auto store = Store::open(dir / "store.db");
    if (!store) return 2;
    Figures f;
    std::vector<mavren::store::Recording> listed;

    auto store_insert = [&] {
      const auto start = std::chrono::steady_clock::now();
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
          std::fprintf(stderr, "store insert failed\n");
          std::exit(2);
        }
      }
      f.insert_store = seconds_since(start);
    };
    auto sqlite_insert = [&] { f.insert_sqlite3 = run_sqlite3(dir / "sqlite3.db", dir / "insert.sql", "/dev/null"); };
    bool same = true;
    auto store_list = [&] {
      const auto start = std::chrono::steady_clock::now();
      auto rows = (*store)->list_recordings_for_owner(kOwner);
      f.list_store.push_back(seconds_since(start));
      // The clock has already stopped here. A failed listing becomes an empty vector, which the
      // size check below turns into a mismatch.
      listed = rows ? std::move(*rows) : std::vector<mavren::store::Recording>{};
    };
    auto sqlite_list = [&] {
      // The wall time serves only to detect failure; the recorded figure is the statement time
      // from the program's output.
      const bool ran = run_sqlite3(dir / "sqlite3.db", dir / "list.sql", dir / "timer.txt") >= 0;
      f.list_sqlite3.push_back(ran ? statement_seconds(dir / "timer.txt") : -1);
      same = same && ran;
    };
    const bool store_first = rep % 2 == 0;
    if (store_first) {
      store_insert();
      sqlite_insert();
    } else {
      sqlite_insert();
      store_insert();
    }
    for (int i = 0; i < kListings; ++i) {
      // The first turn alternates within a repetition and between them: repetition 0 starts with
      // the store at i = 0, 2 and 4, repetition 1 at i = 1 and 3.
      if ((rep + i) % 2 == 0) {
        store_list();
        sqlite_list();
      } else {
        sqlite_list();
        store_list();
      }
      const std::string ours = rows_of(listed);
      // Equal text alone would also accept two empty listings, so the recording count and the
      // 20,000 track lines are checked too.
      same = same && listed.size() == static_cast<std::size_t>(kRecordings) && f.insert_sqlite3 > 0 &&
             ours == rows_of(fs::path(dir / "list.sql.rows")) &&
             std::count(ours.begin(), ours.end(), '\n') == 2 * kRecordings;
    }
    ok = ok && same;
    const double list_store = median(f.list_store), list_sqlite3 = median(f.list_sqlite3);
    std::printf("  %3d  %-8s  %10.3f  %8.3f  %5.2f    %9.4f  %11.4f  %5.2f  %s\n", rep + 1,
                store_first ? "store" : "sqlite3", f.insert_store, f.insert_sqlite3, f.insert_store / f.insert_sqlite3,
                list_store, list_sqlite3, list_store / list_sqlite3, same ? "same rows" : "ROWS DIFFER");
    all.push_back(f);
  }

  auto column = [&](double Figures::*field) {
    std::vector<double> v;
    for (const auto& f : all) v.push_back(f.*field);
    return v;
  };
  // Divides within each repetition, so the summary shows the median of the ratios, not the ratio
  // of the medians.
  auto ratio = [&](double Figures::*ours, double Figures::*peer) {
    std::vector<double> v;
    for (const auto& f : all) v.push_back(f.*ours / f.*peer);
    return v;
  };
  // Every listing, and the ratio of each pair timed back to back.
  auto listings = [&](std::vector<double> Figures::*field) {
    std::vector<double> v;
    for (const auto& f : all) v.insert(v.end(), (f.*field).begin(), (f.*field).end());
    return v;
  };
  auto list_ratio = [&] {
    std::vector<double> v;
    for (const auto& f : all) {
      for (std::size_t i = 0; i < f.list_store.size(); ++i) v.push_back(f.list_store[i] / f.list_sqlite3[i]);
    }
    return v;
  };
  auto line = [&](const char* what, std::vector<double> v) {
    std::printf("  %-34s median %8.4f   min %8.4f\n", what, median(v), *std::min_element(v.begin(), v.end()));
  };
  std::printf("\n");
  line("insert, store (s)", column(&Figures::insert_store));
  line("insert, sqlite3 script (s)", column(&Figures::insert_sqlite3));
  line("insert, store / sqlite3", ratio(&Figures::insert_store, &Figures::insert_sqlite3));
  line("list, store (s)", listings(&Figures::list_store));
  line("list, sqlite3 one join (s)", listings(&Figures::list_sqlite3));
  line("list, store / sqlite3 join", list_ratio());
  // With an error_code, a failed clean-up neither throws nor changes the exit status.
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ok) std::printf("\nTHE LISTINGS DIFFER (see above)\n");
  // Status 1 means the listings differed or a sqlite3 run failed; 2 is used above for set-up and
  // store insert failures.
  return ok ? 0 : 1;
}
