#include "audio/sample_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace mavren::audio {
namespace {

std::vector<float> iota(std::size_t n, float from) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(SampleRing, FullRingKeepsQueuedSamplesAndDropsTheNewest) {
  auto [writer, reader] = SampleRing::create(20);
  ASSERT_EQ(writer.push(iota(10, 0)), 10u);  // 10 slots left
  EXPECT_EQ(writer.push(iota(25, 100)), 10u);
  EXPECT_EQ(reader.available(), 20u);
  EXPECT_EQ(writer.push(iota(3, 500)), 0u);  // every slot holds data

  std::vector<float> out;
  EXPECT_EQ(reader.pop_all(out), 20u);
  std::vector<float> expected = iota(10, 0);
  for (float v : iota(10, 100)) expected.push_back(v);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(reader.available(), 0u);
  EXPECT_EQ(reader.pop_all(out), 0u);
}

TEST(SampleRing, ReadsAcrossTheEndOfTheStorageInOrder) {
  auto [writer, reader] = SampleRing::create(8);
  std::vector<float> out;
  // Walk the positions through several laps of 2 × capacity, so the write position is below the read
  // position in some rounds and the data wraps the storage's end in others.
  float next = 0;
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = 1 + (round * 3) % 8;
    ASSERT_EQ(writer.push(iota(n, next)), n);
    out.clear();
    ASSERT_EQ(reader.available(), n);
    ASSERT_EQ(reader.pop_all(out), n);
    EXPECT_EQ(out, iota(n, next)) << "round " << round;
    next += static_cast<float>(n);
  }
}

TEST(SampleRing, PopAllAppendsToTheCallersBuffer) {
  auto [writer, reader] = SampleRing::create(4);
  std::vector<float> out{-1.0f};
  writer.push(std::vector<float>{1, 2});
  reader.pop_all(out);
  EXPECT_EQ(out, (std::vector<float>{-1, 1, 2}));
}

TEST(SampleRing, EndsWithoutRingAreInert) {
  SampleRing::Writer writer;
  SampleRing::Reader reader;
  std::vector<float> out;
  EXPECT_EQ(writer.push(iota(4, 0)), 0u);
  EXPECT_EQ(reader.pop_all(out), 0u);
  EXPECT_TRUE(out.empty());
}

TEST(SampleRing, ProducerAndConsumerThreadsLoseNothingThatFits) {
  // The consumer keeps up (it only stops when the ring is empty and everything was sent), so with a
  // producer that retries what was dropped every value must arrive exactly once and in order.
  constexpr int kTotal = 2'000'000;
  auto [writer, reader] = SampleRing::create(1024);
  std::thread producer([w = std::move(writer)]() mutable {
    int sent = 0;
    std::vector<float> chunk;
    while (sent < kTotal) {
      const int n = std::min(kTotal - sent, 1 + sent % 300);
      chunk = iota(static_cast<std::size_t>(n), static_cast<float>(sent));
      sent += static_cast<int>(w.push(chunk));
    }
  });
  std::vector<float> got;
  got.reserve(kTotal);
  while (got.size() < static_cast<std::size_t>(kTotal)) reader.pop_all(got);
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kTotal));
  for (int i = 0; i < kTotal; ++i) {
    ASSERT_EQ(got[i], static_cast<float>(i)) << "at " << i;
  }
}

// A wait whose wake went astray sleeps for this whole time-out and then fails its check.
constexpr std::chrono::seconds kNever{60};

// Whether `wait` returned well before kNever, i.e. was woken.
template <class F>
bool returns_early(F wait) {
  const auto start = std::chrono::steady_clock::now();
  wait();
  return std::chrono::steady_clock::now() - start < kNever / 2;
}

TEST(SampleRing, WaitReturnsAtOnceForSamplesOrAWakeThatCameBefore) {
  auto [writer, reader] = SampleRing::create(64);
  EXPECT_FALSE(reader.wait(1, std::chrono::nanoseconds(0)));
  writer.push(iota(5, 0));
  EXPECT_TRUE(reader.wait(5, kNever));
  EXPECT_FALSE(reader.wait(6, std::chrono::milliseconds(1)));
  // A wake kept from before the wait ends it once, whatever the ring holds.
  const SampleRing::Waker waker = reader.waker();
  waker.wake();
  EXPECT_TRUE(returns_early([&] { EXPECT_FALSE(reader.wait(64, kNever)); }));
  EXPECT_FALSE(reader.wait(64, std::chrono::milliseconds(1)));
  SampleRing::Reader none;
  EXPECT_FALSE(none.wait(1, kNever));
  SampleRing::Waker{}.wake();
}

TEST(SampleRing, EverySamplePushedAsTheReaderGoesToSleepWakesIt) {
  // Each round the producer pushes one sample the moment the reader has emptied the ring, so pushes keep
  // landing between the reader's last look and its sleep.
  constexpr int kRounds = 20'000;
  auto [writer, reader] = SampleRing::create(16);
  std::atomic<int> taken{0};
  std::thread producer([w = std::move(writer), &taken]() mutable {
    const std::vector<float> one{1.0f};
    for (int i = 0; i < kRounds; ++i) {
      while (taken.load(std::memory_order_acquire) < i) {
      }
      w.push(one);
    }
  });
  std::vector<float> out;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(reader.wait(1, kNever)) << "round " << i;
    out.clear();
    ASSERT_EQ(reader.pop_all(out), 1u);
    taken.store(i + 1, std::memory_order_release);
  }
  producer.join();
}

TEST(SampleRing, AWakeFromAnotherThreadEndsAWaitInProgress) {
  auto [writer, reader] = SampleRing::create(16);
  const SampleRing::Waker waker = reader.waker();
  for (int i = 0; i < 200; ++i) {
    std::thread stopper([&] { waker.wake(); });
    ASSERT_TRUE(returns_early([&] { reader.wait(16, kNever); })) << "round " << i;
    stopper.join();
  }
}

}  // namespace
}  // namespace mavren::audio
