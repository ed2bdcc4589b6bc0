// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "halbo/msgapi_report.h"
#include "platform/clock.h"
#include "testutil.h"

namespace {

// The fixture's clock stands at this second, and kStamp is the same moment as FormatStamp writes
// it with TZ set to UTC. The two must be changed together.
constexpr long long kStart = 1000000000;  // 09 Sep 2001 01:46:40 UTC
const char* const kStamp = "09 Sep 01:46:40";

class ReportTest : public ::testing::Test {
 protected:
  // The expected stamps are in UTC, so the zone is set before any stamp is made. With the clock
  // held at kStart, Begin, message and End lines share one stamp.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    UseFakeClock(kStart);
  }
  // The stream, the program info and the clock are global and would leak into the next test.
  // TextClose is used because LogClose would also write an End line.
  void TearDown() override {
    if (LogStream != nullptr) TextClose(LogStream);
    LogStream = nullptr;
    ReportInit(kHalboInfo);
    SetClockSeam(nullptr, nullptr);
  }
  std::string Log() const { return ReadFile(log_); }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string log_ = dir_ / "halbo.log";
};

TEST_F(ReportTest, TheStampIsFifteenCharactersWithEnglishMonths) {
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; ++m) {
    std::tm tm = {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = m;
    tm.tm_mday = m + 1;  // days 1 to 9 need their leading zero
    tm.tm_hour = 23;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    char stamp[16];
    // timegm reads the fields as UTC, which matches the zone from SetUp.
    FormatStamp(static_cast<long long>(timegm(&tm)), stamp);
    char want[16];
    std::snprintf(want, sizeof want, "%02d %s 23:05:09", m + 1, months[m]);
    EXPECT_STREQ(want, stamp);
  }
  char stamp[16];
  FormatStamp(kStart, stamp);
  EXPECT_STREQ(kStamp, stamp);
  // Past 2038 (2100-02-01 05:00:07 UTC): the day of a 64-bit time, not of one cut to 32 bits.
  FormatStamp(4105141207LL, stamp);
  // Cut to a signed 32-bit value, this time would be -189826089 and give 26 Dec 22:31:51.
  EXPECT_STREQ("01 Feb 05:00:07", stamp);
}

TEST_F(ReportTest, VariantALogsTheFirstLineOfTheFormat) {
  WriteFile(log_, "older line\r\n");
  LogOpen(log_.c_str());
  testing::internal::CaptureStdout();
  // The leading control characters are dropped and the format is cut at the next newline, before
  // the arguments go in. Only "Waiting 5 secs." is logged, and "x" is never used.
  LogOnly("\n\t\rWaiting %lu secs.\nnot logged %s\n", 5ul, "x");
  ConsoleAndLog("\nWaiting %lu secs.\n", 7ul);
  ConsoleAndLog("Processing area %s\n", "A\nB");  // an argument's newline is written whole
  LogOnly("no newline");
  EXPECT_EQ("\nWaiting 7 secs.\nProcessing area A\nB\n", testing::internal::GetCapturedStdout());
  LogClose();
  EXPECT_EQ(nullptr, LogStream);
  const std::string p = std::string("  ") + kStamp + " HLBO ";
  // The existing log ends its lines with CR LF, and the lines added do the same. A fresh log gets
  // a bare LF, as the tests below expect.
  EXPECT_EQ("older line\r\n\r\n" + p + "Begin, Halbo 1.04\r\n" + p + "Waiting 5 secs.\r\n" + p +
                "Waiting 7 secs.\r\n" + p + "Processing area A\r\nB\r\n" + p + "no newline\r\n" +
                p + "End, Halbo 1.04\r\n",
            Log());
}

TEST_F(ReportTest, BeforeTheLogIsOpenOnlyTheConsoleHearsAnything) {
  testing::internal::CaptureStdout();
  LogOnly("lost %d\n", 1);
  ConsoleAndLog("Error: Too many addresses in AddToSeen !\n");
  LogClose();  // no stream: no End line, no failure
  EXPECT_EQ("Error: Too many addresses in AddToSeen !\n", testing::internal::GetCapturedStdout());
}

// Here the console gets a newline ahead of the message, although the format has none, while the
// log line starts with the text itself.
TEST_F(ReportTest, VariantBLogsTheWholeMessage) {
  ReportInit(kDunelInfo);
  LogOpen(log_.c_str());
  testing::internal::CaptureStdout();
  ConsoleAndLog("REMmed area %s\n", "TAG");
  std::string longName(300, 'n');
  LogOnly("Renamed %s\n", longName.c_str());  // longer than 255: not cut
  EXPECT_EQ("\nREMmed area TAG\n", testing::internal::GetCapturedStdout());
  LogClose();
  const std::string p = std::string("  ") + kStamp + " DUNL ";
  EXPECT_EQ("\n" + p + "Begin, Dunel 1.01\n" + p + "REMmed area TAG\n" + p + "Renamed " + longName +
                "\n" + p + "End, Dunel 1.01\n",
            Log());

  ReportInit(kTorvaneInfo);
  LogOpen(log_.c_str());
  LogClose();
  const std::string t = std::string("  ") + kStamp + " TRVN ";
  // The last double newline is the end of Dunel's End line plus the blank line before Torvane's
  // Begin. Adding 1 skips the first of the two, so the compared text starts with that blank line.
  EXPECT_EQ("\n" + t + "Begin, Torvane 1.01\n" + t + "End, Torvane 1.01\n",
            Log().substr(Log().rfind("\n\n") + 1));
}

TEST_F(ReportTest, Banners) {
  struct Case {
    const ProgramInfo* program;
    const char* start;
  } cases[] = {{&kHalboInfo, "\n\nHalbo ver. 1.04"},
               {&kDunelInfo, "\n\nDunel ver. 1.01"},
               {&kTorvaneInfo, "\n\nTorvane ver. 1.01"}};
  for (const Case& c : cases) {
    ReportInit(*c.program);
    testing::internal::CaptureStderr();
    ShowBanner();
    std::string banner = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, banner.find(c.start)) << banner;
    // With fewer than four characters, size() - 4 below would wrap round.
    ASSERT_GE(banner.size(), 4u);
    EXPECT_EQ("\n\n", banner.substr(banner.size() - 2)) << banner;
    EXPECT_EQ(std::string::npos, banner.substr(2, banner.size() - 4).find('\n')) << banner;
  }
}

// The index in texts is the error code. Code 8, one past the last known error, gets the same text
// as code 0.
TEST_F(ReportTest, MsgApiErrorTexts) {
  const char* texts[] = {
      "MSGAPI Error: Unknown !",        "MSGAPI Error: Invalid handle !",
      "MSGAPI Error: Corrupted file !", "MSGAPI Error: Not enough memory !",
      "MSGAPI Error: Disk Full !",      "MSGAPI Error: File/Message not found !",
      "MSGAPI Error: Bad argument !",   "MSGAPI Error: Open messages: cannot close Area !",
      "MSGAPI Error: Unknown !",
  };
  LogOpen(log_.c_str());
  std::string wantOut, wantLog = "\n  " + std::string(kStamp) + " HLBO Begin, Halbo 1.04\n";
  testing::internal::CaptureStdout();
  for (unsigned code = 0; code <= 8; ++code) {
    ReportMsgApiError(code);
    wantOut += std::string(texts[code]) + "\n";
    wantLog += "  " + std::string(kStamp) + " HLBO " + texts[code] + "\n";
  }
  // Halbo's form reads msgapierr and leaves it as it was.
  msgapierr = MERR_NOENT;
  ReportMsgApiError();
  EXPECT_EQ(MERR_NOENT, msgapierr);
  // msgapierr is global, so it is put back for the tests that follow.
  msgapierr = MERR_NONE;
  wantOut += std::string(texts[5]) + "\n";
  wantLog += "  " + std::string(kStamp) + " HLBO " + texts[5] + "\n";
  EXPECT_EQ(wantOut, testing::internal::GetCapturedStdout());
  TextClose(LogStream);
  // The stream was closed directly, to leave no End line in the log. Without this reset TearDown
  // would close it again.
  LogStream = nullptr;
  EXPECT_EQ(wantLog, Log());
}

// The name counts as the null device even with a folder before it and an extension after it, so no
// file appears.
TEST_F(ReportTest, TheNullDeviceSwallowsTheLog) {
  TempDir cwdLess;
  std::string nul = cwdLess / "nul.LOG";
  LogOpen(nul.c_str());
  LogOnly("swallowed\n");
  LogClose();
  EXPECT_FALSE(FileExists(nul));
}

TEST_F(ReportTest, ALogThatCannotBeOpenedEndsTheRunWithCode254) {
  std::string bad = dir_ / "no-such-dir/halbo.log";
  // The exit happens in a child process, so the test itself goes on. The empty pattern accepts any
  // text on stderr.
  EXPECT_EXIT(LogOpen(bad.c_str()), testing::ExitedWithCode(254), "");
  EXPECT_FALSE(FileExists(bad));
}

}  // namespace
