// Full-text index against a plain SQLite FTS5 table with the built-in trigram tokenizer, on the same data in
// the same run.
//
// Work: 20,000 generated documents (Chinese and English titles and meeting-note bodies) indexed in one
// upsert and one commit; then 1,000 queries of one to four words, 20 hits each with snippets. Reported for
// each side: index time, query p50 and p99, and the index's size on disk once closed. Checked: on 200
// queries our hits equal a brute-force scan of the documents; on queries whose words all have three or more
// characters every trigram hit is one of ours; and queries of one two-character Chinese word, which trigram
// cannot answer, find documents here. Last, the time of a rebuild (clear, upsert all, commit) of the full index,
// of the check an opening makes (does the index hold exactly these documents?), and the query p50 while a
// rebuild runs beside the searches.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "checked_main.h"
#include "common/text.h"
#include "search/analyzer.h"
#include "search/search_index.h"

namespace {

namespace fs = std::filesystem;
using mavren::search::SearchDoc;

constexpr int kDocuments = 20'000;
constexpr int kQueries = 1'000;
constexpr int kCheckedQueries = 200;
constexpr std::size_t kLimit = 20;

const std::vector<std::string> kChinese = {
    "会议", "纪要", "预算", "评审", "项目", "进度", "客户", "需求", "产品", "设计", "测试", "上线", "发布", "风险",
    "计划", "目标", "季度", "总结", "复盘", "团队", "招聘", "培训", "合同", "采购", "财务", "报表", "销售", "市场",
    "渠道", "品牌", "运营", "数据", "分析", "指标", "增长", "用户", "反馈", "问题", "方案", "讨论", "决策", "负责",
    "跟进", "截止", "日期", "延期", "资源", "协调", "部门", "经理", "同事", "周会", "例会", "汇报", "审批", "流程",
    "系统", "接口", "架构", "性能", "优化", "故障", "修复", "版本", "迭代", "排期", "优先级", "里程碑", "交付",
    "验收", "文档", "培训会", "年度", "战略", "预算表", "成本", "利润", "收入", "投资", "风险点", "合规", "法务",
    "安全", "隐私", "服务器", "数据库", "前端", "后端", "移动端", "小程序", "供应商", "物流", "库存", "质量",
    "满意度", "用户画像", "竞品分析", "项目管理", "需求评审", "技术方案", "上线计划", "客户拜访", "年终总结",
};

const std::vector<std::string> kEnglish = {
    "meeting", "notes", "budget", "review", "project", "status", "customer", "requirement", "product", "design",
    "testing", "release", "launch", "risk", "plan", "goal", "quarter", "summary", "retro", "team", "hiring",
    "training", "contract", "purchase", "finance", "report", "sales", "market", "channel", "brand", "operations",
    "data", "analysis", "metric", "growth", "user", "feedback", "issue", "proposal", "discussion", "decision",
    "owner", "follow", "deadline", "date", "delay", "resource", "department", "manager", "weekly", "sync",
    "standup", "approval", "process", "system", "interface", "architecture", "performance", "optimization",
    "incident", "fix", "version", "sprint", "schedule", "priority", "milestone", "delivery", "acceptance",
    "document", "annual", "strategy", "cost", "profit", "revenue", "investment", "compliance", "legal", "security",
    "privacy", "server", "database", "frontend", "backend", "mobile", "vendor", "logistics", "inventory",
    "quality", "satisfaction", "roadmap", "onboarding", "migration", "latency", "throughput", "dashboard",
    "the", "and", "for", "with", "next", "week", "action", "items", "agreed", "pending", "blocked", "shipped",
};

// Skewed towards the front of the list, as real vocabularies are.
const std::string& pick(const std::vector<std::string>& words, std::mt19937& rng) {
  double u = std::uniform_real_distribution<double>(0, 1)(rng);
  return words[static_cast<std::size_t>(u * u * static_cast<double>(words.size()))];
}

int between(int low, int high, std::mt19937& rng) { return std::uniform_int_distribution<int>(low, high)(rng); }

SearchDoc make_doc(int i, std::mt19937& rng) {
  SearchDoc doc{i % 3 == 0 ? "folder" : "note", "doc-" + std::to_string(i), "", ""};
  if (i % 2 == 0) {
    for (int w = between(2, 5, rng); w > 0; --w) doc.title += pick(kChinese, rng);
    for (int w = between(20, 120, rng); w > 0; --w) {
      doc.body += between(0, 9, rng) == 0 ? " " + pick(kEnglish, rng) + " " : pick(kChinese, rng);
      if (between(0, 5, rng) == 0) doc.body += between(0, 2, rng) == 0 ? "。" : "，";
    }
  } else {
    for (int w = between(2, 6, rng); w > 0; --w) {
      std::string word = pick(kEnglish, rng);
      word[0] = static_cast<char>(word[0] - 'a' + 'A');
      doc.title += (doc.title.empty() ? "" : " ") + word;
    }
    for (int w = between(30, 150, rng); w > 0; --w) {
      doc.body += (doc.body.empty() ? "" : " ") + pick(kEnglish, rng);
      if (between(0, 9, rng) == 0) doc.body += ".";
    }
  }
  return doc;
}

std::string make_query(int i, std::mt19937& rng) {
  // Every tenth query is one two-character Chinese word, the case trigram cannot answer.
  if (i % 10 == 0) {
    std::string word;
    do word = pick(kChinese, rng);
    while (word.size() != 6);
    return word;
  }
  std::string query;
  for (int w = between(1, 4, rng); w > 0; --w) {
    query += (query.empty() ? "" : " ") + (between(0, 1, rng) == 0 ? pick(kChinese, rng) : pick(kEnglish, rng));
  }
  return query;
}

struct Data {
  std::vector<SearchDoc> docs;
  std::vector<std::string> queries;
};

const Data& data() {
  static const Data generated = [] {
    Data d;
    std::mt19937 rng(20240611);
    for (int i = 0; i < kDocuments; ++i) d.docs.push_back(make_doc(i, rng));
    for (int i = 0; i < kQueries; ++i) d.queries.push_back(make_query(i, rng));
    return d;
  }();
  return generated;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// ---- the peer: a plain FTS5 table with the trigram tokenizer ----

class Trigram {
 public:
  explicit Trigram(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~Trigram() { sqlite3_close_v2(db_); }
  Trigram(const Trigram&) = delete;
  Trigram& operator=(const Trigram&) = delete;

  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  bool index(const std::vector<SearchDoc>& docs) {
    if (!exec("PRAGMA journal_mode = WAL") ||
        !exec("CREATE VIRTUAL TABLE t USING fts5(kind UNINDEXED, id UNINDEXED, title, body, tokenize = 'trigram')") ||
        !exec("BEGIN")) {
      return false;
    }
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO t (kind, id, title, body) VALUES (?1, ?2, ?3, ?4)", -1, &insert, nullptr);
    bool ok = insert != nullptr;
    for (const SearchDoc& doc : docs) {
      if (!ok) break;
      sqlite3_bind_text(insert, 1, doc.kind.data(), static_cast<int>(doc.kind.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, doc.id.data(), static_cast<int>(doc.id.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, doc.title.data(), static_cast<int>(doc.title.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, doc.body.data(), static_cast<int>(doc.body.size()), SQLITE_STATIC);
      ok = sqlite3_step(insert) == SQLITE_DONE;
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    return ok && exec("COMMIT");
  }

  // Each word a quoted phrase; ranked by FTS5's own bm25, `limit` hits with a snippet of the body.
  std::vector<std::string> search(const std::string& query, std::size_t limit) {
    std::string match;
    std::size_t start = 0;
    while (start < query.size()) {
      std::size_t end = query.find(' ', start);
      if (end == std::string::npos) end = query.size();
      if (end > start) match += (match.empty() ? "\"" : " \"") + query.substr(start, end - start) + "\"";
      start = end + 1;
    }
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db_,
                       "SELECT kind, id, title, snippet(t, 3, '', '', '…', 16) FROM t WHERE t MATCH ?1 "
                       "ORDER BY rank LIMIT ?2",
                       -1, &select, nullptr);
    sqlite3_bind_text(select, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(select, 2, static_cast<sqlite3_int64>(limit));
    std::vector<std::string> keys;
    while (sqlite3_step(select) == SQLITE_ROW) {
      keys.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, 0))) + "/" +
                     reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
    }
    sqlite3_finalize(select);
    return keys;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Our matching rule applied by brute force: every query term in the lower-cased title or body. The
// generated texts are ASCII and Chinese, whose tokens are exactly the one- and two-character substrings of
// the lower-cased text.
std::set<std::string> brute_force(const std::vector<SearchDoc>& docs, const std::vector<std::string>& lowered,
                                  const std::string& query) {
  std::vector<std::string> terms = mavren::search::query_terms(query);
  std::set<std::string> keys;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (std::all_of(terms.begin(), terms.end(),
                    [&](const std::string& term) { return lowered[i].find(term) != std::string::npos; })) {
      keys.insert(docs[i].kind + "/" + docs[i].id);
    }
  }
  return keys;
}

bool all_words_have_three_chars(const std::string& query) {
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t end = query.find(' ', start);
    if (end == std::string::npos) end = query.size();
    if (mavren::search::analyzer_char_count(query.substr(start, end - start)) < 3) return false;
    start = end + 1;
  }
  return true;
}

void BM_IndexAndQuery(benchmark::State& state) {
  const Data& d = data();
  std::string pattern = (fs::temp_directory_path() / "mavren-search-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const fs::path dir = pattern;
  // Title and body apart, so that no term spans the two.
  std::vector<std::string> lowered;
  for (const SearchDoc& doc : d.docs) lowered.push_back(mavren::text::to_lower(doc.title + "\n" + doc.body));
  bool checked = false;

  for (auto _ : state) {
    fs::remove_all(dir / "ours");
    fs::remove_all(dir / "trigram");
    fs::create_directories(dir / "trigram");

    // Ours: open, one upsert, one commit; closed to measure the folder, then opened again to search.
    auto start = std::chrono::steady_clock::now();
    {
      auto index = mavren::search::open_search_index(dir / "ours");
      if (!index || !(*index)->upsert(d.docs) || !(*index)->commit()) {
        state.SkipWithError("indexing failed");
        return;
      }
    }
    double ours_index = seconds_since(start);
    double ours_mb = static_cast<double>(folder_bytes(dir / "ours")) / 1e6;

    start = std::chrono::steady_clock::now();
    {
      Trigram peer(dir / "trigram" / "t.db");
      if (!peer.index(d.docs)) {
        state.SkipWithError("trigram indexing failed");
        return;
      }
    }
    double trigram_index = seconds_since(start);
    double trigram_mb = static_cast<double>(folder_bytes(dir / "trigram")) / 1e6;

    auto index = *mavren::search::open_search_index(dir / "ours");
    Trigram peer(dir / "trigram" / "t.db");
    std::vector<double> ours_ms, trigram_ms;
    int64_t ours_two_char_hits = 0, trigram_two_char_hits = 0;
    for (int i = 0; i < kQueries; ++i) {
      const std::string& query = d.queries[static_cast<std::size_t>(i)];
      start = std::chrono::steady_clock::now();
      auto hits = index->search_documents(query, kLimit);
      ours_ms.push_back(seconds_since(start) * 1e3);
      if (!hits) {
        state.SkipWithError(hits.error().display().c_str());
        return;
      }
      start = std::chrono::steady_clock::now();
      auto peer_hits = peer.search(query, kLimit);
      trigram_ms.push_back(seconds_since(start) * 1e3);
      if (i % 10 == 0) {
        ours_two_char_hits += static_cast<int64_t>(hits->size());
        trigram_two_char_hits += static_cast<int64_t>(peer_hits.size());
      }
    }

    // Checks, outside the timings, in the first repetition.
    int64_t mismatches = 0, peer_checked = 0;
    for (int i = 0; i < (checked ? 0 : kCheckedQueries); ++i) {
      const std::string& query = d.queries[static_cast<std::size_t>(i)];
      std::set<std::string> ours;
      auto all = index->search_documents(query, kDocuments);
      if (!all) {
        state.SkipWithError(all.error().display().c_str());
        return;
      }
      for (const auto& hit : *all) ours.insert(hit.kind + "/" + hit.id);
      if (ours != brute_force(d.docs, lowered, query)) ++mismatches;
      if (all_words_have_three_chars(query)) {
        ++peer_checked;
        for (const std::string& key : peer.search(query, kDocuments)) {
          if (!ours.count(key)) {
            ++mismatches;
            break;
          }
        }
      }
    }
    checked = true;

    // A rebuild over the full index, as the upkeep does it: clear, upsert everything, commit.
    start = std::chrono::steady_clock::now();
    index->clear();
    if (!index->upsert(d.docs) || !index->commit()) {
      state.SkipWithError("rebuild failed");
      return;
    }
    double ours_rebuild = seconds_since(start);

    // What an opening adds: the check that the index holds exactly the replica's documents, then a rebuild in
    // the background while searches go on.
    start = std::chrono::steady_clock::now();
    auto held = index->holds_exactly(d.docs);
    double ours_check = seconds_since(start);
    if (!held || !*held) state.SkipWithError("the index does not hold exactly what was indexed");
    std::vector<double> during_ms;
    std::atomic<bool> rebuilding{true};
    std::thread rebuild([&] {
      (void)index->replace_all(d.docs);
      rebuilding = false;
    });
    for (int i = 0; rebuilding && i < kQueries; ++i) {
      start = std::chrono::steady_clock::now();
      auto hits = index->search_documents(d.queries[static_cast<std::size_t>(i)], kLimit);
      during_ms.push_back(seconds_since(start) * 1e3);
      if (!hits) state.SkipWithError("a search failed during the rebuild");
    }
    rebuild.join();

    if (mismatches != 0) state.SkipWithError("hits differ from the brute-force scan or miss trigram hits");
    if (ours_two_char_hits == 0) state.SkipWithError("no hits for two-character Chinese words");

    state.SetIterationTime(ours_index);
    state.counters["ours_index_s"] = ours_index;
    state.counters["trigram_index_s"] = trigram_index;
    state.counters["ours_rebuild_s"] = ours_rebuild;
    state.counters["ours_check_s"] = ours_check;
    if (!during_ms.empty()) state.counters["ours_p50_during_rebuild_ms"] = percentile(during_ms, 0.50);
    state.counters["queries_during_rebuild"] = static_cast<double>(during_ms.size());
    state.counters["ours_p50_ms"] = percentile(ours_ms, 0.50);
    state.counters["ours_p99_ms"] = percentile(ours_ms, 0.99);
    state.counters["trigram_p50_ms"] = percentile(trigram_ms, 0.50);
    state.counters["trigram_p99_ms"] = percentile(trigram_ms, 0.99);
    state.counters["ours_MB"] = ours_mb;
    state.counters["trigram_MB"] = trigram_mb;
    state.counters["two_char_hits_ours"] = static_cast<double>(ours_two_char_hits);
    state.counters["two_char_hits_trigram"] = static_cast<double>(trigram_two_char_hits);
    if (peer_checked) state.counters["checked_vs_trigram"] = static_cast<double>(peer_checked);
  }
  fs::remove_all(dir);
}

BENCHMARK(BM_IndexAndQuery)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) { return mavren::bench::run_checked_benchmarks(argc, argv); }
