// SPDX-License-Identifier: GPL-2.0-or-later
// The encodings shared by both base types: hash, dates, kludge block and control lines.
#include <gtest/gtest.h>

#include <cstring>

#include "msgapi/format.h"
#include "platform/clock.h"

namespace {

// Checks the pure conversions that message bases rely on, without opening a base: name hashing,
// DOS stamps against date text, splitting kludges from a body and turning them back into lines,
// and zones and points taken from kludges. Most tests run a table of inputs and expected results
// through one function. The date tests also install a fake clock, which is global state, and
// remove it at the end so that later tests see the real one.
dword Hash(const char* to) {
  return SquishHash(reinterpret_cast<const byte*>(to), 36);
}

// Letter case does not matter, and hashing stops at the terminator, as these literals are shorter
// than the 36 bytes passed. Each step shifts the hash left by four bits and adds the lower-case
// letter: "All" gives 0x61, 0x67C, 0x682C.
TEST(MsgFormat, SquishHashMatchesTheFormatsVectors) {
  EXPECT_EQ(Hash(""), 0x00000000u);
  EXPECT_EQ(Hash("All"), 0x0000682Cu);
  EXPECT_EQ(Hash("ALL"), 0x0000682Cu);
  EXPECT_EQ(Hash("Sysop"), 0x007B0A60u);
  EXPECT_EQ(Hash("John Doe"), 0x15F07055u);
  EXPECT_EQ(Hash("Abcdefghijklmnopqrstuvwxyz"), 0x3BF000BAu);
  EXPECT_EQ(Hash("-=|smapi internal|=-"), 0x00C87FFDu);
  // The reference base's index: "Point User" with MSGREAD clear.
  EXPECT_EQ(Hash("Point User"), 90701762u);
  XMSG x{};
  std::memcpy(x.to, "All", 3);
  // The read flag becomes the top bit of the index hash: 0x0000682C turns into 0x8000682C.
  x.attr = MSGREAD;
  EXPECT_EQ(IndexHash(x), 0x8000682Cu);
}

TEST(MsgFormat, StampsAndDateStrings) {
  // Date word: (2024 - 1980) << 9 | 3 << 5 | 15 = 0x586F. Time word: 13 << 11 | 45 << 5 | 30 / 2 =
  // 0x6DAF; seconds are stored in steps of two.
  MsgStamp s = StampFromFields(2024, 3, 15, 13, 45, 30);
  EXPECT_EQ(s.date, 0x586F);
  EXPECT_EQ(s.time, 0x6DAF);
  EXPECT_EQ(FormatFtscDate(s), "15 Mar 24  13:45:30");
  // Month 0 and day 0 do not exist, so an empty stamp is printed as the first of January 1980.
  EXPECT_EQ(FormatFtscDate(MsgStamp{0, 0}), "01 Jan 80  00:00:00");

  UseFakeClock(1710510330);  // 2024: the year window is taken from the clock
  // Missing seconds count as 0, and an unknown month becomes January while the rest is kept. Text
  // that cannot be parsed, or whose day overflows, gives 1 January 1980 at midnight.
  struct Case {
    const char* text;
    word date, time;
  } cases[] = {
      {"15 Mar 24  13:45:30", 0x586F, 0x6DAF},
      {"15 mar 24 13:45", 0x586F, 0x6DA0},
      {"Fri 15 Mar 24 13:45", 0x586F, 0x6DA0},
      {"03/15/24 13:45:30", 0x586F, 0x6DAF},
      {"15 Mar 1995  01:02:04", StampFromFields(1995, 3, 15, 1, 2, 4).date,
       StampFromFields(1995, 3, 15, 1, 2, 4).time},
      {"15 Xyz 24  13:45:30", StampFromFields(2024, 1, 15, 13, 45, 30).date, 0x6DAF},
      {"garbage", StampFromFields(1980, 1, 1, 0, 0, 0).date, 0},
      {"", StampFromFields(1980, 1, 1, 0, 0, 0).date, 0},
      {"99999999999 Mar 24 13:45", StampFromFields(1980, 1, 1, 0, 0, 0).date, 0},
  };
  for (const Case& c : cases) {
    MsgStamp p = ParseFtscDate(c.text);
    EXPECT_EQ(p.date, c.date) << c.text;
    EXPECT_EQ(p.time, c.time) << c.text;
  }
  SetClockSeam(nullptr, nullptr);
}

TEST(MsgFormat, FillDatesKeepsBothAndFillsTheEmptyOne) {
  UseFakeClock(1710510330);
  XMSG both{};
  both.date_written = MsgStamp{0x5865, 0x7063};
  SetField(both.__ftsc_date, 20, "01 Jan 99  00:00:00");  // disagreeing: both kept as given
  FillDates(&both);
  EXPECT_EQ(both.date_written.date, 0x5865);
  EXPECT_EQ(FieldText(both.__ftsc_date, 20), "01 Jan 99  00:00:00");

  XMSG stampOnly{};
  stampOnly.date_written = MsgStamp{0x5865, 0x7063};
  FillDates(&stampOnly);
  EXPECT_EQ(FieldText(stampOnly.__ftsc_date, 20), "05 Mar 24  14:03:06");

  // 0x7063 stands for 14:03:06, so the odd second 07 of the text is lost: 7 / 2 = 3.
  XMSG textOnly{};
  SetField(textOnly.__ftsc_date, 20, "05 Mar 24  14:03:07");
  FillDates(&textOnly);
  EXPECT_EQ(textOnly.date_written.date, 0x5865);
  EXPECT_EQ(textOnly.date_written.time, 0x7063);
  SetClockSeam(nullptr, nullptr);
}

TEST(MsgFormat, LeadingKludgeBlock) {
  struct Case {
    std::string body, ctrl;
    // Index into body of the first byte after the block, counting the line ends that ctrl drops.
    // In the first case 10 + 8 = 18.
    size_t textStart;
  } cases[] = {
      {"\x01MSGID: 1\r\x01PID: x\rHello\r", "\x01MSGID: 1\x01PID: x", 18},
      {"AREA:TEST\r\x01MSGID: 1\rText",
       "\x01"
       "AREA:TEST\x01MSGID: 1",
       20},
      {"\x01"
       "A\r\n\x01"
       "B\n\rtext",
       "\x01"
       "A\x01"
       "B",
       8},
      // Blank lines go only when another kludge follows; otherwise they stay in the text.
      {"\x01"
       "A\r\r\r\x01"
       "B\rtext",
       "\x01"
       "A\x01"
       "B",
       8},
      {"\x01"
       "A\r\r\rtext",
       "\x01"
       "A",
       3},
      {"\r\n\x01"
       "A\rtext",
       "\x01"
       "A",
       5},
      {"Hello\r\x01PATH: 1/1\r", "", 0},
      {"\x01"
       "A",
       "\x01"
       "A",
       2},
      {"\x01\r\x01"
       "B\r",
       "\x01\x01"
       "B",
       5},
      {std::string("\x01KLUDGE\0after", 13), "\x01KLUDGE", 7},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    // A NUL ends the block, as does the first line that is no kludge, so the PATH line after
    // "Hello" stays in the text. A leading AREA: line counts as a kludge and gains an SOH in ctrl.
    KludgeBlock b = SplitKludges(c.body);
    EXPECT_EQ(b.ctrl, c.ctrl) << c.body;
    EXPECT_EQ(b.textStart, c.textStart) << c.body;
  }
}

TEST(MsgFormat, ControlInformationAsMsgLines) {
  // The literals are split after \x01 wherever a hex digit such as A, B or F follows, because the
  // escape would otherwise swallow it.
  struct Case {
    std::string ctrl, lines;
  } cases[] = {
      {"\x01MSGID: 1\x01PID: x", "\x01MSGID: 1\r\x01PID: x\r"},
      {"\x01"
       "AREA:TEST\x01MSGID: 1",
       "AREA:TEST\r\x01MSGID: 1\r"},
      {"\x01", ""},  // the single SOH of a message without control info
      {"\x01"
       "A\x01",
       "\x01"
       "A\r"},  // a trailing SOH ends the conversion
      {"\x01"
       "A\x01\x01"
       "B",
       "\x01"
       "A\r\x01\r\x01"
       "B\r"},
      {"MSGID: 1", ""},
      {std::string("\x01"
                   "A\0\x01"
                   "B",
                   5),
       "\x01"
       "A\r"},
  };
  // Roughly the reverse of SplitKludges: each kludge gets a closing CR and AREA: loses its SOH.
  // Data that does not begin with SOH yields nothing.
  for (const Case& c : cases) EXPECT_EQ(CtrlToMsgLines(c.ctrl), c.lines) << c.ctrl;
}

TEST(MsgFormat, ZonesAndPointsFromKludges) {
  XMSG x{};
  x.orig = NETADDR{2, 100, 200, 0};
  x.dest = NETADDR{2, 5020, 1, 0};
  // INTL names the destination first and the origin second. Its net/node pairs, 5020/1 and
  // 100/200, match the header, so its zones are taken over.
  ApplyZoneKludges(
      "\x01INTL 2:5020/1 3:100/200\x01"
      "FMPT 7\x01TOPT 3",
      &x);
  EXPECT_EQ(x.orig.zone, 3);
  EXPECT_EQ(x.dest.zone, 2);
  EXPECT_EQ(x.orig.point, 7);
  EXPECT_EQ(x.dest.point, 3);
  EXPECT_EQ(ZoneLines(x, "", 2),
            "\x01INTL 2:5020/1 3:100/200\r\x01"
            "FMPT 7\r\x01TOPT 3\r");
  // Kludges already present are not written twice, even when the INTL line has no usable address.
  EXPECT_EQ(ZoneLines(x,
                      "\x01INTL x\x01"
                      "FMPT 7\x01TOPT 3",
                      2),
            "");

  // A gate-routed message: INTL names other nodes and is ignored.
  XMSG routed{};
  routed.orig = NETADDR{2, 1, 1, 0};
  routed.dest = NETADDR{2, 1, 2, 0};
  ApplyZoneKludges("\x01INTL 4:9/9 5:8/8", &routed);
  EXPECT_EQ(routed.orig.zone, 2);
  EXPECT_EQ(routed.dest.zone, 2);
  // Both zones are 2 and both points 0, so there is nothing to write.
  EXPECT_EQ(ZoneLines(routed, "", 2), "");
}

}  // namespace
