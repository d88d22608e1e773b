// Which stack memory a dump carries for a thread, above all after a stack overflow, when the
// stack pointer is no longer inside readable memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "crash/minidump.hpp"

namespace {

using crash::minidump::MemoryRange;

// A thread stack with its guard page, a read-only file mapping, and the main thread's stack
// with the gap the kernel keeps below it.
constexpr const char* kMaps =
    "55d000000000-55d000010000 r-xp 00000000 08:01 1234    /usr/bin/program\n"
    "7f0000000000-7f0000001000 ---p 00000000 00:00 0 \n"
    "7f0000001000-7f0000801000 rw-p 00000000 00:00 0 \n"
    "7f0000900000-7f0000901000 ---p 00000000 00:00 0 \n"
    "7f0000a00000-7f0000a20000 rw-p 00000000 00:00 0 \n"
    "7f1000000000-7f1000001000 ---p 00000000 00:00 0 \n"
    "7f1000001000-7f1000002000 r--p 00000000 08:01 99      /usr/lib/libdata.so\n"
    "7ffbff000000-7ffbff010000 rw-p 00000000 00:00 0 \n"
    "7ffc00000000-7ffc00800000 rw-p 00000000 00:00 0                          [stack]\n";

struct Case {
  const char* what;
  std::uint64_t sp;
  std::optional<MemoryRange> expected;
};

TEST(StackRange, StartsAtTheStackPointerOrAfterAnOverflowAtTheStackAboveIt) {
  const Case cases[] = {
      {"inside a thread stack: just below the stack pointer, 256 KiB up", 0x7f0000400000,
       MemoryRange{0x7f00003fff80, 0x7f000043ff80}},
      {"near the top of a stack: up to its end", 0x7f00007fff00,
       MemoryRange{0x7f00007ffe80, 0x7f0000801000}},
      {"at the lowest address of a stack", 0x7f0000001000,
       MemoryRange{0x7f0000001000, 0x7f0000041000}},
      {"in a thread's guard page: the stack right above it", 0x7f0000000ff8,
       MemoryRange{0x7f0000001000, 0x7f0000041000}},
      {"in the gap below the main thread's stack", 0x7ffbffffff40,
       MemoryRange{0x7ffc00000000, 0x7ffc00040000}},
      {"in the gap, a full 1 MiB below the stack", 0x7ffbfff00000,
       MemoryRange{0x7ffc00000000, 0x7ffc00040000}},
      {"a guard page with no stack right above it", 0x7f0000900010, std::nullopt},
      {"farther below a stack than the kernel's gap", 0x7ffbffe00000, std::nullopt},
      {"an unreadable page under read-only data, not a stack", 0x7f1000000800, std::nullopt},
      {"unmapped, under an unreadable mapping", 0x7f0000880000, std::nullopt},
      {"above every mapping", 0x7fff00000000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = crash::minidump::stack_range(kMaps, c.sp);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(got->start, c.expected->start);
      EXPECT_EQ(got->end, c.expected->end);
    }
  }
}

}  // namespace
