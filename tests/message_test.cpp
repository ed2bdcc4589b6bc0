// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "halbo/config.h"

namespace {

TEST(FtscDateFromStamp, FormatsTheDosStampAsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    MsgStamp stamp;
    const char* text;
  } cases[] = {
      // 2024-03-15 13:45:30: date word 0x586F, time word 0x6DAF.
      {{0x586F, 0x6DAF}, "15 Mar 24  13:45:30"},
      {{static_cast<word>((46 << 9) | (1 << 5) | 5), 0}, "05 Jan 26  00:00:00"},
      // Both words 0: calendar time 0.
      {{0, 0}, "01 Jan 70  00:00:00"},
  };
  for (const Case& c : cases) {
    byte out[FTSC_DATE_SIZE];
    std::memset(out, 'x', sizeof out);
    FtscDateFromStamp(c.stamp, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out)), c.text);
    EXPECT_EQ(out[19], 0);
  }
}

TEST(PointNumberOf, PointsOfTheBossInBothForms) {
  ResetSettings();
  Settings.PointNet = 9999;
  const NodeAddr boss{2, 5020, 1, 0};
  struct Case {
    NodeAddr a;
    uint16_t point;
  } cases[] = {
      {{2, 5020, 1, 7}, 7},    // a point of the boss
      {{2, 9999, 7, 0}, 7},    // the same point on the point net
      {{3, 9999, 7, 0}, 0},    // another zone
      {{2, 5020, 2, 7}, 0},    // a point of another node
      {{2, 5020, 1, 0}, 0},    // the boss itself
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PointNumberOf(c.a, boss), c.point) << c.a.zone << ":" << c.a.net << "/" << c.a.node
                                                 << "." << c.a.point;
  }
  ResetSettings();
}

}  // namespace
