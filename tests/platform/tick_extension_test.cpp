// The 64-bit tick count the Windows images make from the system's 32-bit one where the
// system has no 64-bit count: waits in the thread library compare deadlines in it, so it
// must go on across the 32-bit count's wrap, never step back, and take a reading that
// another thread overtook as the earlier time it is.
#include "platform/tick_extension.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(TickExtensionTest, GoesOnAcrossEachWrapOfTheThirtyTwoBitCount) {
  zuno::TickExtension ticks;
  EXPECT_EQ(ticks.Extend(0xFFFFFF00u), 0xFFFFFF00u) << "the first reading as it is";
  EXPECT_EQ(ticks.Extend(0x00000100u), 0x100000100u) << "0x200 ms later, past the wrap";
  EXPECT_EQ(ticks.Extend(0x7FFFFFFFu), 0x17FFFFFFFu);
  EXPECT_EQ(ticks.Extend(0xF0000000u), 0x1F0000000u);
  EXPECT_EQ(ticks.Extend(0x00000005u), 0x200000005u) << "a second wrap";
}

// A system up for more than 24.8 days has a first reading with the top bit set: it is a
// time like any other, not a step back from zero.
TEST(TickExtensionTest, AFirstReadingWithTheTopBitSetIsTakenAsItIs) {
  zuno::TickExtension ticks;
  EXPECT_EQ(ticks.Extend(0x90000000u), 0x90000000u);
  EXPECT_EQ(ticks.Extend(0x90000010u), 0x90000010u);
}

// Thread A read the 32-bit count, then thread B read a later one and stored it before A
// got to the extension: A's time is the earlier one, and the stored time stays B's.
TEST(TickExtensionTest, AReadingOvertakenByALaterOneIsItsOwnEarlierTimeAndStoresNothing) {
  zuno::TickExtension ticks;
  ticks.Extend(0xFFFFFFF0u);
  EXPECT_EQ(ticks.Extend(0x00000010u), 0x100000010u);
  EXPECT_EQ(ticks.Extend(0xFFFFFFF8u), 0xFFFFFFF8u) << "read before the wrap, extended after";
  EXPECT_EQ(ticks.Extend(0x00000011u), 0x100000011u) << "not taken for another wrap";
}

// Threads reading one shared, rising count across the wrap: every thread sees its own
// readings rise, and none is off by a wrap.
TEST(TickExtensionTest, ThreadsReadingACommonCountAcrossTheWrapEachSeeItRise) {
  zuno::TickExtension ticks;
  std::atomic<uint64_t> truth{0xFFFF0000u};
  ticks.Extend(static_cast<uint32_t>(truth.load()));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      uint64_t last = 0;
      for (int i = 0; i < 50000; ++i) {
        const uint64_t now = truth.fetch_add(1) + 1;
        const uint64_t extended = ticks.Extend(static_cast<uint32_t>(now));
        if (extended != now || extended < last) wrong.fetch_add(1);
        last = extended;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_GT(truth.load(), 0x100000000u) << "the run crossed the wrap";
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
