// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/pktname.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <filesystem>

#include "common/report.h"
#include "halbo/config.h"
#include "halbo/runfile.h"
#include "platform/clock.h"
#include "testutil.h"

namespace {

// A clock that moves only when told to or when the program sleeps; sleeps are recorded.
int64_t g_seconds = 0;
std::vector<uint32_t> g_sleeps;
int64_t TestNow() {
  return g_seconds;
}
void TestSleep(uint32_t millis) {
  g_sleeps.push_back(millis);
  g_seconds += millis / 1000;
}

constexpr int64_t kT = 0x0C41F2A;  // a second whose clock value is 0x0C41F2A0

class NameClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockSeam(TestNow, TestSleep);
    g_seconds = kT;
    g_sleeps.clear();
    ResetNameClock();
    ReportInit(kHalboInfo);
    LogOpen(log_.c_str());
  }
  void TearDown() override {
    if (LogStream != nullptr) LogClose();
    SetClockSeam(nullptr, nullptr);
    ResetNameClock();
    ReleaseRunFile();
    ResetSettings();
  }

  std::vector<std::string> Names(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(NextPacketName());
    return names;
  }

  // Runs the end-of-run wait; returns what it wrote to standard output.
  std::string Wait() {
    ::testing::internal::CaptureStdout();
    WaitForNameClock();
    return ::testing::internal::GetCapturedStdout();
  }

  // The log lines written since SetUp, after the Begin line.
  std::vector<std::string> Logged() {
    LogClose();
    std::vector<std::string> lines = LogLines(ReadFile(log_));
    return std::vector<std::string>(lines.begin() + 2, lines.end() - 1);
  }

  TempDir dir_;
  std::string log_ = dir_ / "halbo.log";
};

TEST_F(NameClockTest, NamesAreTheCounterInEightUpperCaseHexDigits) {
  EXPECT_EQ(NameClockValue(), 0x0C41F2A0u);
  EXPECT_EQ(Names(3), (std::vector<std::string>{"0C41F2A0", "0C41F2A1", "0C41F2A2"}));
  g_seconds = 1;
  PktNameClock = 0;
  EXPECT_EQ(NextPacketName(), "00000010");
}

// k names in second kT, then the run ends `later` seconds on.
TEST_F(NameClockTest, EndOfRunWaitAfterNamesInOneSecond) {
  struct Case {
    int names;
    int later;
    uint64_t clockAhead;  // PktNameClock - 16 kT after the names
    std::vector<uint32_t> sleeps;
    std::string out;
  };
  Case cases[] = {
      {0, 0, 0, {}, ""},  // PktNameClock stays 0
      {1, 0, 1, {1000}, "\nWaiting 1 secs.\n"},
      {15, 0, 15, {1000}, "\nWaiting 1 secs.\n"},
      {15, 1, 15, {}, ""},
      {16, 0, 16, {2000}, "\nWaiting 2 secs.\n"},
      {16, 1, 16, {1000}, "\nWaiting 1 secs.\n"},
      {16, 2, 16, {}, ""},
      {20, 0, 20, {2000}, "\nWaiting 2 secs.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.names << " names, end " << c.later << " s later");
    g_seconds = kT;
    g_sleeps.clear();
    PktNameClock = 0;
    Names(c.names);
    EXPECT_EQ(PktNameClock, c.names == 0 ? 0u : kT * 16 + c.clockAhead);
    g_seconds = kT + c.later;
    EXPECT_EQ(Wait(), c.out);
    EXPECT_EQ(g_sleeps, c.sleeps);
    EXPECT_GT(NameClockValue(), PktNameClock);
  }
}

TEST_F(NameClockTest, NamesRunAheadOfTheClockAndNeverRepeat) {
  std::vector<std::string> names = Names(20);
  for (int i = 0; i < 20; ++i) {
    char expected[9];
    std::snprintf(expected, sizeof expected, "%08X", static_cast<unsigned>(kT * 16 + i));
    EXPECT_EQ(names[i], expected);
  }
  g_seconds = kT + 1;  // the next second continues after the four names it lent
  EXPECT_EQ(NextPacketName(), "0C41F2B4");
  g_seconds = kT + 5;  // a later second starts again at sixteen times the clock
  EXPECT_EQ(NextPacketName(), "0C41F2F0");
  g_seconds = kT + 3;  // a clock set back does not bring old names back
  EXPECT_EQ(NextPacketName(), "0C41F2F1");
}

TEST_F(NameClockTest, WaitIsLimitedTo32Seconds) {
  PktNameClock = kT * 16 + 511;
  EXPECT_EQ(Wait(), "\nWaiting 32 secs.\n");
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{32000}));

  g_sleeps.clear();
  PktNameClock = NameClockValue() + 512;
  EXPECT_EQ(Wait(), "Should wait 33 secs !?\n");
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(Logged(), (std::vector<std::string>{"  <stamp> HLBO Waiting 32 secs.",
                                                "  <stamp> HLBO Should wait 33 secs !?"}));
}

// A sleep cut short (the clock has not got far enough) is followed by another wait.
TEST_F(NameClockTest, WaitsAgainUntilTheClockHasPassed) {
  SetClockSeam(TestNow, [](uint32_t millis) {
    g_sleeps.push_back(millis);
    g_seconds += 1;  // only one second passes, whatever was asked
  });
  PktNameClock = kT * 16 + 40;
  EXPECT_EQ(Wait(), "\nWaiting 3 secs.\n\nWaiting 2 secs.\n\nWaiting 1 secs.\n");
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{3000, 2000, 1000}));
}

// Sixteen times the seconds passes a multiple of 2^32 every 2^28 seconds; names are the low 32
// bits of a counter that does not wrap, so they go on without repeating.
TEST_F(NameClockTest, NamesAcrossTheWrapOfTheirLow32Bits) {
  g_seconds = 0x0FFFFFFF;  // clock value 0xFFFFFFF0
  std::vector<std::string> names = Names(20);
  EXPECT_EQ(names.front(), "FFFFFFF0");
  EXPECT_EQ(names[15], "FFFFFFFF");
  EXPECT_EQ(names.back(), "00000003");
  names.push_back(NextPacketName());  // still the same second: no way back to FFFFFFF0
  EXPECT_EQ(names.back(), "00000004");
  g_seconds = 0x10000001;  // clock value 0x1_00000010
  names.push_back(NextPacketName());
  EXPECT_EQ(names.back(), "00000010");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(Wait(), "\nWaiting 1 secs.\n");
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{1000}));

  // Names taken just below the wrap, the run ending after it: the wait is still the true one.
  PktNameClock = 0;
  g_sleeps.clear();
  g_seconds = 0x0FFFFFFF;
  Names(5);
  g_seconds = 0x10000000;  // clock value 0x1_00000000, counter 0xFFFFFFF5
  EXPECT_EQ(Wait(), "");
  EXPECT_TRUE(g_sleeps.empty());
}

// Where a run's counter starts: above the clock, the value the run before kept, and the names of
// the packets still waiting, each read as the low 32 bits of a counter value.
TEST_F(NameClockTest, TheStartRule) {
  using From = NameClockStart::From;
  const uint64_t t = 0x0C41F2A0;  // sixteen times a time
  const KeptClock missing, damaged{KeptState::Damaged, t + 100};
  auto kept = [](uint64_t v) { return KeptClock{KeptState::Valid, v}; };
  struct Case {
    const char* what;
    uint64_t clock;
    KeptClock kept;
    std::vector<uint32_t> names;
    uint64_t start;
    From from;
    uint32_t name = 0;
  } cases[] = {
      {"nothing kept, nothing waiting", t, missing, {}, t, From::Clock},
      {"a damaged value counts for nothing", t, damaged, {}, t, From::Clock},
      {"a kept value behind the clock", t, kept(t - 100), {}, t, From::Clock},
      {"a kept value ahead of it", t, kept(t + 5), {}, t + 5, From::Kept},
      {"a kept value far ahead of it", t, kept(t + 16 * 3600), {}, t + 16 * 3600, From::Kept},
      {"names behind the clock", t, missing, {0x0C41F29F, 0x0C400000}, t, From::Clock},
      {"a name the clock would give", t, missing, {0x0C41F2A0}, t + 1, From::Packet, 0x0C41F2A0},
      {"names above the kept value", t, kept(t + 5), {0x0C41F2A9, 0x0C41F2A3}, t + 10,
       From::Packet, 0x0C41F2A9},
      {"names below the kept value", t, kept(t + 5), {0x0C41F2A4, 0x0C41F2A0}, t + 5, From::Kept},
      {"a name at the edge of a day ahead", t, missing,
       {static_cast<uint32_t>(t + kNameWindow - 1)}, t + kNameWindow, From::Packet,
       static_cast<uint32_t>(t + kNameWindow - 1)},
      {"a name a day ahead or more is no name of this clock", t, missing,
       {static_cast<uint32_t>(t + kNameWindow), 0xFFFFFFFF, 0x00000001}, t, From::Clock},
      {"a name beyond the wrap of the low 32 bits", 0xFFFFFFF0, missing, {0x00000003},
       0x100000004, From::Packet, 0x00000003},
      {"a kept value beyond the wrap, names on both sides of it", 0xFFFFFFF0, kept(0x100000005),
       {0xFFFFFFFE, 0x00000010, 0x00000004}, 0x100000011, From::Packet, 0x00000010},
      {"a kept value beyond the wrap, names before it", 0xFFFFFFF0, kept(0x100000005),
       {0xFFFFFFFE, 0xFFFFFFF5}, 0x100000005, From::Kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NameClockStart start = ChooseNameClockStart(c.clock, c.kept, c.names);
    EXPECT_EQ(start.value, c.start);
    EXPECT_EQ(start.from, c.from);
    EXPECT_EQ(start.name, c.name);
  }
}

// The run's names go on from its start; a start more than the 32 seconds that the old end-of-run
// wait allowed ahead of the clock is said once, and used all the same.
TEST_F(NameClockTest, NamesGoOnFromTheStartAndAStartFarAheadIsSaid) {
  struct Case {
    std::vector<uint32_t> names;  // waiting packets
    std::string first;            // the run's first name
    std::string out;
  } cases[] = {
      {{}, "0C41F2A0", ""},
      {{0x0C41F2A5}, "0C41F2A6", ""},
      {{0x0C41F4A0 - 1}, "0C41F4A0", ""},  // 32 seconds ahead: as far as the wait went
      {{0x0C41F4A0}, "0C41F4A1",
       "Packet names go on above the waiting packet 0C41F4A0, 33 secs ahead of the clock\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    ResetNameClock();
    ::testing::internal::CaptureStdout();
    StartNameClock(KeptClock{}, c.names);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(NextPacketName(), c.first);
  }
  EXPECT_EQ(Logged(), (std::vector<std::string>{"  <stamp> HLBO Packet names go on above the "
                                                "waiting packet 0C41F4A0, 33 secs ahead of the "
                                                "clock"}));
}

// The end of a run keeps the counter in the run file and does not wait; without a run file it
// waits as earlier versions did. A run that took no name writes nothing.
TEST_F(NameClockTest, TheEndOfARunKeepsTheCounterOrWaitsWithoutARunFile) {
  Names(3);
  ::testing::internal::CaptureStdout();
  FinishNameClock();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nWaiting 1 secs.\n");
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{1000}));

  Settings.Outbound.push_front(OutboundEntry{dir_ / "out", 0});
  std::filesystem::create_directories(dir_ / "out.sq");
  TakeRunLock();
  ASSERT_EQ(RunFilePath(), dir_ / "out.sq/halbo.clk");
  ResetNameClock();
  g_seconds = kT;
  g_sleeps.clear();
  ::testing::internal::CaptureStdout();
  FinishNameClock();  // no name taken
  EXPECT_EQ(ReadFile(RunFilePath()), "");
  Names(3);
  EXPECT_TRUE(KeepNameClock());  // as the packet folder's sync does it, before any mark
  EXPECT_EQ(ReadFile(RunFilePath()), EncodeKeptClock(0x0C41F2A3));
  Names(2);
  FinishNameClock();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(g_sleeps.empty());
  EXPECT_EQ(ReadFile(RunFilePath()), EncodeKeptClock(0x0C41F2A5));
}

}  // namespace
