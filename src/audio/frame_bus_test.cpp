/*
 * Checks the bus through its public calls: shared sample blocks, bounded queues, removal of
 * released receivers, closing, and two producers at once. Frames are told apart by their seq, and
 * a zero time-out poll empties a receiver without blocking. All but the last test run on one
 * thread, so reference counts and queue contents can be checked exactly between calls.
 */
#include "audio/frame_bus.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mavren::audio {
namespace {

using namespace std::chrono_literals;

AudioFrame frame(SourceKind source, std::uint64_t seq) {
  FrameSamples samples{};
  samples.fill(static_cast<float>(seq) / 1e6f);
  return AudioFrame::make(source, seq, samples);
}

// Takes what is queued right now, without waiting for more.
std::vector<std::uint64_t> drain(FrameReceiver& rx) {
  // An empty open queue and an empty closed one both answer an error here, so the loop ends either
  // way.
  std::vector<std::uint64_t> seqs;
  while (auto f = rx.recv_timeout(0ns)) seqs.push_back(f->seq);
  return seqs;
}

TEST(FrameBus, CopiesShareSamplesAndPublisherKeepsItsReference) {
  AudioBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  const AudioFrame f = frame(SourceKind::mic, 160);
  bus.publish(f);
  auto fa = a.recv();
  auto fb = b.recv();
  ASSERT_TRUE(fa && fb);
  EXPECT_EQ(fa->samples.get(), f.samples.get());
  EXPECT_EQ(fb->samples.get(), f.samples.get());
  // One reference each for f, fa and fb: taking a frame moves it out of its slot, so the queues
  // hold none.
  EXPECT_EQ(f.samples.use_count(), 3);
  EXPECT_EQ(fa->seq, 160u);
  EXPECT_EQ(fa->source, SourceKind::mic);
}

TEST(FrameBus, PublishWithoutSubscribersDiscardsAndLateSubscriberMissesEarlierFrames) {
  AudioBus bus;
  const AudioFrame f = frame(SourceKind::mic, 0);
  bus.publish(f);
  EXPECT_EQ(f.samples.use_count(), 1);
  auto rx = bus.subscribe();
  bus.publish(frame(SourceKind::mic, 160));
  EXPECT_EQ(drain(rx), std::vector<std::uint64_t>{160});
}

TEST(FrameBus, StalledSubscriberKeepsFirst4096AndOthersGetEverything) {
  AudioBus bus;
  auto slow = bus.subscribe();
  auto fast = bus.subscribe();
  std::vector<std::uint64_t> fast_seen;
  // The slow queue is full after 4096 frames and refuses the last 100; the fast one is emptied
  // after every publish and holds one frame at most.
  for (std::uint64_t i = 0; i < kBusQueueCapacity + 100; ++i) {
    bus.publish(frame(SourceKind::system, i * kFrameSamples));
    for (auto s : drain(fast)) fast_seen.push_back(s);
  }
  EXPECT_EQ(fast_seen.size(), kBusQueueCapacity + 100);
  auto slow_seen = drain(slow);
  ASSERT_EQ(slow_seen.size(), kBusQueueCapacity);
  // A full queue refuses the new frame instead of overwriting the oldest, so the last one kept has
  // seq 4095 * 160 = 655200.
  EXPECT_EQ(slow_seen.back(), (kBusQueueCapacity - 1) * kFrameSamples);
  // Reading again makes room for later frames.
  bus.publish(frame(SourceKind::system, 1));
  EXPECT_EQ(drain(slow), std::vector<std::uint64_t>{1});
}

TEST(FrameBus, ReleasedReceiverIsRemovedAtNextPublishAndOthersKeepOrder) {
  AudioBus bus;
  auto a = bus.subscribe();
  std::optional<FrameReceiver> gone = bus.subscribe();
  auto c = bus.subscribe();
  const AudioFrame f = frame(SourceKind::mic, 0);
  bus.publish(f);
  // f itself plus one queued copy for each of the three subscribers.
  EXPECT_EQ(f.samples.use_count(), 4);
  gone.reset();  // its queued copy is freed with it
  EXPECT_EQ(f.samples.use_count(), 3);
  // This publish finds the middle queue gone and moves c's queue down one place; the next one runs
  // over the compacted list.
  bus.publish(frame(SourceKind::mic, 160));
  bus.publish(frame(SourceKind::system, 0));
  EXPECT_EQ(drain(a), (std::vector<std::uint64_t>{0, 160, 0}));
  EXPECT_EQ(drain(c), (std::vector<std::uint64_t>{0, 160, 0}));
}

TEST(FrameBus, CloseDrainsThenReportsEndAndBusStaysUsable) {
  AudioBus bus;
  auto rx = bus.subscribe();
  bus.publish(frame(SourceKind::mic, 0));
  bus.publish(frame(SourceKind::mic, 160));
  bus.close();
  bus.publish(frame(SourceKind::mic, 320));  // nobody is subscribed now
  EXPECT_EQ(rx.recv()->seq, 0u);
  EXPECT_EQ(rx.recv_timeout(1s)->seq, 160u);
  EXPECT_FALSE(rx.recv().has_value());
  // Answers at once, not after a second, because a closed queue satisfies the wait condition.
  EXPECT_EQ(rx.recv_timeout(1s).error(), RecvError::closed);

  auto later = bus.subscribe();
  bus.publish(frame(SourceKind::system, 480));
  EXPECT_EQ(later.recv()->seq, 480u);
  EXPECT_EQ(later.recv_timeout(1ms).error(), RecvError::timeout);
}

TEST(FrameBus, ConcurrentProducersGiveEverySubscriberTheSameInterleaving) {
  AudioBus bus;
  auto a = bus.subscribe();
  auto b = bus.subscribe();
  // Two sources make 4000 frames, which fit in one queue of 4096. Above 2048 per source, b could
  // miss frames, as it is read only after the producers finish.
  constexpr std::uint64_t kPerSource = 2000;
  auto produce = [&](SourceKind kind) {
    for (std::uint64_t i = 0; i < kPerSource; ++i) bus.publish(frame(kind, i * kFrameSamples));
  };
  std::thread mic(produce, SourceKind::mic);
  std::thread system(produce, SourceKind::system);
  // A blocked receiver wakes when frames arrive and sees the end after close.
  std::vector<std::pair<SourceKind, std::uint64_t>> seen_a;
  std::thread consumer([&] {
    while (auto f = a.recv()) seen_a.emplace_back(f->source, f->seq);
  });
  mic.join();
  system.join();
  // Must follow the producers' joins, or later frames would find no subscriber, and precede the
  // consumer's join, since its loop ends only on a closed queue.
  bus.close();
  consumer.join();
  std::vector<std::pair<SourceKind, std::uint64_t>> seen_b;
  while (auto f = b.recv()) seen_b.emplace_back(f->source, f->seq);
  ASSERT_EQ(seen_a.size(), 2 * kPerSource);
  // publish holds the bus lock while it offers a frame to the whole list, so both queues receive
  // the two sources in one order.
  EXPECT_EQ(seen_a, seen_b);
  std::uint64_t next_mic = 0;
  for (auto [kind, seq] : seen_a) {
    if (kind != SourceKind::mic) continue;
    EXPECT_EQ(seq, next_mic);
    next_mic += kFrameSamples;
  }
}

}  // namespace
}  // namespace mavren::audio
