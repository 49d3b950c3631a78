// The audio-cache index: puts, touches, totals and the eviction order.
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/testing.h"

namespace mavren::store {
namespace {

class AudioCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir_.path() / "replica.db");
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = *opened;
  }

  // Entries a (last_access 10, size 50), b (last_access 10, created before a, size 50), c (last_access 20).
  void fill_abc() {
    ASSERT_TRUE(store_->audio_cache_put("b", "/c/b.mp3", 50, 5));
    ASSERT_TRUE(store_->audio_cache_put("a", "/c/a.mp3", 50, 10));
    ASSERT_TRUE(store_->audio_cache_put("c", "/c/c.mp3", 50, 20));
    // b was created at 5 and a at 10; this touch ties them at last access 10, so only created_at
    // decides that b goes before a.
    ASSERT_TRUE(store_->audio_cache_touch("b", 10).value().has_value());
  }

  // Reduces an eviction to the ids removed, in order. A failed eviction is recorded as a test
  // failure and gives an empty list.
  std::vector<std::string> evict(uint64_t budget, std::optional<std::string_view> keep) {
    std::vector<std::string> out;
    auto removed = store_->audio_cache_evict(budget, keep);
    EXPECT_TRUE(removed);
    if (removed) {
      for (const auto& e : *removed) out.push_back(e.file_id);
    }
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
};

TEST_F(AudioCacheTest, PutTouchAndTotal) {
  EXPECT_EQ(store_->audio_cache_total().value(), 0);
  // An unknown id is a success with no entry, not an error, and the touch does not create a row.
  EXPECT_EQ(store_->audio_cache_touch("x", 300).value(), std::nullopt);
  ASSERT_TRUE(store_->audio_cache_put("x", "/c/x1.mp3", 10, 100));
  ASSERT_TRUE(store_->audio_cache_put("x", "/c/x2.mp3", 20, 200));
  // The second put replaced path and size but kept the creation time 100; the touch then moved the
  // last access from 200 to 300.
  EXPECT_EQ(store_->audio_cache_touch("x", 300).value(), (AudioCacheEntry{"x", "/c/x2.mp3", 20, 100, 300}));
  EXPECT_EQ(store_->audio_cache_touch("x", 300).value()->last_access, 300);
  ASSERT_TRUE(store_->audio_cache_put("y", "/c/y.mp3", 5, 1));
  EXPECT_EQ(store_->audio_cache_total().value(), 25);
  ASSERT_TRUE(store_->audio_cache_delete("y"));
  // Repeated on purpose: deleting a row that is already gone must succeed.
  ASSERT_TRUE(store_->audio_cache_delete("y"));
  EXPECT_EQ(store_->audio_cache_total().value(), 20);
}

TEST_F(AudioCacheTest, EvictsLeastRecentlyUsedThenOldestUntilTheTotalFits) {
  struct Case {
    uint64_t budget;
    std::optional<std::string> keep;
    std::vector<std::string> removed;
    int64_t total_after;
  };
  // The total starts at 150 each time. A budget of 150 evicts nothing, because only a total above
  // the budget does. With 60 and a spared, b brings it to 100, a is passed over, and c brings it
  // to 50.
  const Case cases[] = {
      {150, std::nullopt, {}, 150},
      {60, std::nullopt, {"b", "a"}, 50},
      {60, "a", {"b", "c"}, 50},
      {0, std::nullopt, {"b", "a", "c"}, 0},
      {10, "c", {"b", "a"}, 50},  // the spared entry alone exceeds the budget: no failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store_->audio_cache_delete(id));
    fill_abc();
    EXPECT_EQ(evict(c.budget, c.keep), c.removed);
    EXPECT_EQ(store_->audio_cache_total().value(), c.total_after);
  }

  // Once the running total reaches 0, later zero-size entries stay.
  ASSERT_TRUE(store_->audio_cache_put("z", "/c/z.mp3", 0, 30));
  // c (50 bytes, last access 20) is left from the last case, so the total is 57. Evicting big,
  // last used at 1, leaves 50, and c leaves 0, which stops the loop before z, last used at 30.
  ASSERT_TRUE(store_->audio_cache_put("big", "/c/big.mp3", 7, 1));
  EXPECT_EQ(evict(0, std::nullopt), (std::vector<std::string>{"big", "c"}));
  EXPECT_TRUE(store_->audio_cache_touch("z", 40).value().has_value());
}

TEST_F(AudioCacheTest, AFailedEvictionRemovesNothing) {
  fill_abc();
  // b comes first in the eviction order and is deleted before the trigger refuses a. A total still
  // at 150 therefore proves that b's deletion was rolled back, not merely that a stayed.
  testing::RawDb(dir_.path() / "replica.db")
      .exec("CREATE TRIGGER refuse BEFORE DELETE ON audio_cache WHEN old.file_id = 'a' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = store_->audio_cache_evict(0, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(store_->audio_cache_total().value(), 150);
}

}  // namespace
}  // namespace mavren::store
