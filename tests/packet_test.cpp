// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/packet.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/report.h"
#include "halbo/config.h"
#include "pktread.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "testutil.h"

namespace {

// 2026-12-22 11:23:58 UTC, the moment the reference packet was written.
constexpr int64_t kRefTime = 1797938638;

// Fills a zeroed field with up to its size of characters: a text as long as the field has no
// terminator, as a writer that fills its fields may leave it.
template <size_t N>
void Fill(byte (&field)[N], const char* text) {
  // A longer text is cut at N. A shorter one leaves the rest of the field untouched, so its
  // terminator exists only because the caller zeroed the field first.
  std::memcpy(field, text, std::min(std::strlen(text), N));
}

// The addresses stay zero here. Tests that look at them set x.orig and x.dest themselves or patch
// the packed bytes afterwards.
XMSG MakeXmsg(const char* to, const char* from, const char* subj, const char* date,
              dword attr = 0) {
  XMSG x = {};
  Fill(x.to, to);
  Fill(x.from, from);
  Fill(x.subj, subj);
  Fill(x.__ftsc_date, date);
  x.attr = attr;
  return x;
}

std::string Bytes(const uint8_t* p, size_t n) {
  // The explicit length keeps zero bytes inside the string. Built from the pointer alone, it would
  // end at the first zero of a header.
  return std::string(reinterpret_cast<const char*>(p), n);
}

// One message's pieces, as message processing hands them over.
struct Pieces {
  const char* area = "AREA:TEST\r";
  const char* ctrl = "\x01MSGID: 2:5020/1 1\r";
  const char* text = "Hello\r";
  // Has to be changed together with text: "Hello\r" is 6 bytes, and a smaller value cuts the
  // message.
  uint32_t textLen = 6;
  const char* tail = "SEEN-BY: 5020/1 2\r\x01PATH: 5020/1\r";
};

const NodeAddr kOrig{2, 5020, 1, 0};
const NodeAddr kDest{2, 5020, 2, 0};

// Local time in UTC and the clock at kRefTime for the tests of one fixture; both put back after.
class PacketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Remembers whether TZ was set at all, because an empty TZ does not mean the same as a missing
    // one. The value is copied before setenv, which may invalidate the pointer from getenv.
    hadTz_ = tz != nullptr;
    if (hadTz_) oldTz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    UseFakeClock(kRefTime);
    ResetSettings();
    header_ = MakeXmsg("All", "Test Sysop", "subject", "22 Dec 26  11:23:58");
    // The packed header must be built before the setters run. They patch net and node into the
    // finished bytes, and a later build would overwrite them with the zero addresses of header_.
    headerLen_ = BuildPackedHeader(packed_, header_);
    SetPackedOrig(packed_, kOrig);
    SetPackedDest(packed_, kDest);
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    SetClockSeam(nullptr, nullptr);
    ResetSettings();
  }

  // Appends through a fresh descriptor, as the outbound code does.
  int Append(const std::string& path, const Pieces& p) {
    // IfMissing creates the packet on the first call and opens the existing one on later calls, so
    // one path used twice covers both starting and extending a packet. EXPECT stands here because
    // ASSERT cannot be used in a function that returns a value.
    int fd = FileOpen(path, FileAccess::Write, FileShare::DenyNone, FileCreate::IfMissing);
    EXPECT_GE(fd, 0);
    int r = AppendToPacket(fd, kOrig, kDest, packed_, headerLen_, p.area, p.ctrl, p.text, p.textLen,
                           p.tail);
    EXPECT_TRUE(FileClose(fd));
    return r;
  }

  // The bytes one message adds between header and end marker.
  std::string MessageBytes(const Pieces& p) const {
    // Composes the expected bytes independently of AppendToPacket: packed header, area, control
    // lines, text, tail and one closing zero. strnlen ends the text at textLen or at an earlier
    // zero byte, and null pieces add nothing.
    std::string b = Bytes(packed_, headerLen_);
    for (const char* s : {p.area, p.ctrl}) b += s != nullptr ? s : "";
    if (p.text != nullptr) b += std::string(p.text, strnlen(p.text, p.textLen));
    b += p.tail != nullptr ? p.tail : "";
    b.push_back('\0');
    return b;
  }

  TempDir dir_;
  XMSG header_;
  uint8_t packed_[kPackedHeaderMax];
  uint16_t headerLen_ = 0;
  bool hadTz_ = false;
  std::string oldTz_;
};

// Checks the test reader against a stored packet that the code under test did not write. Other
// tests judge their own packets through this reader, so a mistake in it should show here first.
TEST(ReferencePacket, ReaderReadsPacketOfARealTosser) {
  PktFile pkt;
  std::string error;
  ASSERT_TRUE(ReadPacketFile(DataPath("packets/2a5e3900.pkt"), &pkt, &error)) << error;
  const PktHeaderFields& h = pkt.header;
  EXPECT_EQ(FormatAddress(h.orig), "2:5020/1.0");
  EXPECT_EQ(FormatAddress(h.dest), "2:5020/2.0");
  EXPECT_EQ(h.capWord, 0x0001);
  // The copy holds the same word with its two bytes swapped: 0x0001 becomes 0x0100.
  EXPECT_EQ(h.capWordCopy, 0x0100);
  EXPECT_EQ((h.productHigh << 8) | h.productLow, 0x10ff);
  EXPECT_EQ(h.revMajor, 1);
  EXPECT_EQ(h.revMinor, 9);
  EXPECT_EQ(h.password, "");
  EXPECT_EQ(h.year, 2026);
  EXPECT_EQ(h.month, 11);  // December
  EXPECT_EQ(h.day, 22);
  // Folds the time into one number: 11 * 10000 + 23 * 100 + 58 = 112358.
  EXPECT_EQ(h.hour * 10000 + h.minute * 100 + h.second, 112358);
  ASSERT_EQ(pkt.messages.size(), 2u);
  const PktMessage& m = pkt.messages[0];
  EXPECT_EQ(m.from, "Test Sysop");
  EXPECT_EQ(m.to, "All");
  EXPECT_EQ(m.subj, "local sq");
  // The date is 19 characters, and the length of 20 makes its zero byte part of the comparison.
  EXPECT_EQ(m.date, std::string("22 Dec 26  11:23:58\0", 20));
  EXPECT_EQ(m.area, "TEST.SQ");
  EXPECT_EQ(m.kludges, (std::vector<std::string>{"\x01MSGID: 2:5020/1 33333333",
                                                 "\x01TID: hpt/lnx 1.9 2024-03-02"}));
  EXPECT_EQ(m.text, "Local post to squish\r--- sqtool\r * Origin: test node (2:5020/1)\r");
  EXPECT_EQ(m.tail, "SEEN-BY: 5020/1 2\r\x01PATH: 5020/1\r");
  EXPECT_EQ(pkt.messages[1].area, "TEST.MSG");
}

// The same two messages written here give the real tosser's bytes, apart from the fields that
// name the product and the auxiliary net.
TEST_F(PacketTest, SameMessagesGiveTheBytesOfARealTosser) {
  std::string ref = ReadFile(DataPath("packets/2a5e3900.pkt"));
  std::string path = dir_ / "2a5e3900.pkt";
  const char* subjects[] = {"local sq", "local msg"};
  const char* areas[] = {"AREA:TEST.SQ\r", "AREA:TEST.MSG\r"};
  const char* ctrls[] = {"\x01MSGID: 2:5020/1 33333333\x01TID: hpt/lnx 1.9 2024-03-02",
                         "\x01MSGID: 2:5020/1 44444444\x01TID: hpt/lnx 1.9 2024-03-02"};
  const char* texts[] = {"Local post to squish\r--- sqtool\r * Origin: test node (2:5020/1)\r",
                         "Local post to msg\r--- sqtool\r * Origin: test node (2:5020/1)\r"};
  for (int i = 0; i < 2; ++i) {
    XMSG x = MakeXmsg("All", "Test Sysop", subjects[i], "22 Dec 26  11:23:58", MSGLOCAL | MSGSENT);
    x.orig = {2, 999, 999, 0};  // replaced by the setters, as message processing does
    x.dest = {2, 999, 999, 0};
    // Same order as in the fixture: build first, then let the setters replace net and node. If one
    // were missed, 999 would remain in the header and the byte comparison below would fail.
    uint8_t packed[kPackedHeaderMax];
    uint16_t len = BuildPackedHeader(packed, x);
    SetPackedOrig(packed, kOrig);
    SetPackedDest(packed, kDest);
    std::string lines;
    CtrlToLines(&lines, ctrls[i]);
    // The file is opened anew for both messages, so the first pass creates the packet and the
    // second extends it.
    int fd = FileOpen(path, FileAccess::Write, FileShare::DenyNone, FileCreate::IfMissing);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(AppendToPacket(fd, kOrig, kDest, packed, len, areas[i], lines.c_str(), texts[i],
                             static_cast<uint32_t>(std::strlen(texts[i])),
                             "SEEN-BY: 5020/1 2\r\x01PATH: 5020/1\r"),
              0);
    FileClose(fd);
  }
  std::string ours = ReadFile(path);
  ASSERT_EQ(ours.size(), ref.size());
  // The packet header takes 58 bytes. Everything after it, both messages and the end marker, must
  // match without exception.
  EXPECT_EQ(ours.substr(58), ref.substr(58));
  // Product code, revision, auxiliary net (ours: the origin net) and product data.
  std::string refHeader = ref.substr(0, 58), ourHeader = ours.substr(0, 58);
  EXPECT_EQ(ourHeader.substr(24, 2), std::string("\x00\x01", 2));
  // Net 5020 is 0x139c, stored low byte first.
  EXPECT_EQ(ourHeader.substr(38, 2), "\x9c\x13");
  EXPECT_EQ(ourHeader.substr(42, 2), std::string("\x00\x04", 2));
  EXPECT_EQ(ourHeader.substr(54, 4), "XPKT");
  // Copies our values over the ten bytes that are allowed to differ, after they have been checked
  // above. The comparison that follows then covers the remaining 48 header bytes at once.
  for (size_t at : {24, 25, 38, 39, 42, 43, 54, 55, 56, 57}) refHeader[at] = ourHeader[at];
  EXPECT_EQ(ourHeader, refHeader);
}

TEST_F(PacketTest, NewPacketThenAppendsStayCompletePackets) {
  std::string path = dir_ / "0C41F2A0.OUT";
  Pieces p;
  ASSERT_EQ(Append(path, p), 0);
  std::string first = ReadFile(path);
  uint8_t header[kPacketHeaderSize];
  // Uses the same time as the fixture's fake clock, so this header equals the one AppendToPacket
  // writes into a new file.
  EncodePacketHeader(MakePacketHeader(kOrig, kDest, kRefTime), header);
  EXPECT_EQ(first, Bytes(header, 58) + MessageBytes(p) + std::string(2, '\0'));

  Pieces second;
  second.text = "Second text\r";
  second.textLen = 12;
  ASSERT_EQ(Append(path, second), 0);
  std::string both = ReadFile(path);
  // The file grows by the message and its terminating zero; the old end marker is overwritten.
  EXPECT_EQ(both.size() - first.size(), MessageBytes(second).size());
  EXPECT_EQ(both, first.substr(0, first.size() - 2) + MessageBytes(second) + std::string(2, '\0'));

  PktFile pkt;
  std::string error;
  ASSERT_TRUE(ReadPacket(both, &pkt, &error)) << error;
  ASSERT_EQ(pkt.messages.size(), 2u);
  EXPECT_EQ(pkt.messages[1].text, "Second text\r");
  EXPECT_EQ(pkt.messages[1].area, "TEST");
}

// Absent and empty pieces write nothing; the text ends at textLen or its first zero byte.
TEST_F(PacketTest, PiecesThatAreAbsentEmptyOrCut) {
  struct Case {
    const char* name;
    Pieces pieces;
    std::string body;
  };
  // The values go by position: area, ctrl, text, textLen, tail.
  Pieces none{nullptr, nullptr, nullptr, 0, nullptr};
  // The length of 10 reaches past the one-byte literal, so the writer has to stop at the zero byte
  // and not rely on textLen.
  Pieces empty{"", "", "", 10, ""};
  Pieces shortLen;
  shortLen.textLen = 3;
  Pieces innerZero;
  innerZero.text = "Hel\0lo\r";
  // Covers the whole literal including its inner zero, yet just "Hel" may be written.
  innerZero.textLen = 7;
  Case cases[] = {
      {"absent", none, ""},
      {"empty text despite its length", empty, ""},
      {"text cut at textLen", shortLen,
       "AREA:TEST\r\x01MSGID: 2:5020/1 1\rHelSEEN-BY: 5020/1 2\r\x01PATH: 5020/1\r"},
      {"text ends at a zero byte", innerZero,
       "AREA:TEST\r\x01MSGID: 2:5020/1 1\rHelSEEN-BY: 5020/1 2\r\x01PATH: 5020/1\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own for each case. In a shared file the next case would be appended, and the
    // count of one message below would fail.
    std::string path = dir_ / (std::string(c.name) + ".pkt");
    ASSERT_EQ(Append(path, c.pieces), 0);
    PktFile pkt;
    std::string error;
    ASSERT_TRUE(ReadPacketFile(path, &pkt, &error)) << error;
    ASSERT_EQ(pkt.messages.size(), 1u);
    EXPECT_EQ(pkt.messages[0].body, c.body);
  }
}

// A file that cannot hold a header and an end marker is not written to.
TEST_F(PacketTest, FileTooShortForAPacketIsLeftAlone) {
  // The smallest packet is 58 bytes of header and 2 of end marker, so 59 is one byte short. Length
  // 0 is left out because an empty file counts as a new packet and receives a header.
  for (size_t length : {1, 2, 30, 58, 59}) {
    SCOPED_TRACE(length);
    std::string path = dir_ / "short.out";
    std::string bytes(length, 'x');
    WriteFile(path, bytes);
    EXPECT_EQ(Append(path, Pieces{}), 1);
    EXPECT_EQ(ReadFile(path), bytes);
  }
}

// A write that fails part-way (here: the file size limit) leaves the file as it was.
TEST_F(PacketTest, FailedWriteLeavesTheFileAsItWas) {
  std::string path = dir_ / "0C41F2A0.OUT";
  ASSERT_EQ(Append(path, Pieces{}), 0);
  std::string packet = ReadFile(path);
  std::string fresh = dir_ / "0C41F2A1.OUT";
  WriteFile(fresh, "");
  struct Case {
    std::string path;
    std::string before;
    rlim_t limit;
  };
  // In the first case the message begins on the old end marker, 2 bytes before the end, so 12
  // bytes fit below the limit; the marker must be back afterwards. In the second case 40 bytes
  // cannot hold even the 58-byte header, and the file must be empty again.
  for (const Case& c : {Case{path, packet, packet.size() + 10}, Case{fresh, "", 40}}) {
    // Runs in a child process, so the lowered limit and the ignored signal do not reach other
    // tests. Without SIG_IGN, SIGXFSZ would kill the child before the write could return an error.
    // The verdict travels in the exit code: 0 if Append returned 1 and the file is unchanged.
    EXPECT_EXIT(
        {
          signal(SIGXFSZ, SIG_IGN);
          rlimit lim;
          getrlimit(RLIMIT_FSIZE, &lim);
          lim.rlim_cur = c.limit;
          setrlimit(RLIMIT_FSIZE, &lim);
          int r = Append(c.path, Pieces{});
          std::_Exit(r == 1 && ReadFile(c.path) == c.before ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(PacketTest, HeaderFieldsForPointsZonesAndPasswords) {
  struct Case {
    const char* name;
    NodeAddr orig, dest;
    std::vector<std::pair<NodeAddr, std::string>> passwords;  // in configuration order
    std::string expected;
  };
  const NodeAddr point{3, 634, 1, 7};
  const NodeAddr other{1, 100, 200, 0};
  Case cases[] = {
      {"no entry", point, other, {{{1, 100, 201, 0}, "NOTME"}}, std::string(8, '\0')},
      {"short password", other, point, {{point, "abc"}}, std::string("abc\0\0\0\0\0", 8)},
      {"exactly eight", point, other, {{other, "ABCDEFGH"}}, "ABCDEFGH"},
      {"point must match too", other, point, {{{3, 634, 1, 0}, "BOSS"}}, std::string(8, '\0')},
      {"latest line wins",
       point,
       other,
       {{other, "OLD"}, {other, "NEW"}},
       std::string("NEW\0\0\0\0\0", 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the passwords of the case before. Otherwise "point must match too" would find "abc",
    // which the second case set for the same point address.
    ResetSettings();
    for (const auto& [addr, pw] : c.passwords) {
      PasswordEntry e;
      e.addr = addr;
      std::memcpy(e.password.data(), pw.data(), std::min<size_t>(pw.size(), 8));
      // Entries go in at the front, so the latest line is met first: with "OLD" and then "NEW" for
      // one address, the header gets "NEW".
      Settings.Password.push_front(e);
    }
    uint8_t h[kPacketHeaderSize];
    EncodePacketHeader(MakePacketHeader(c.orig, c.dest, kRefTime), h);
    PktFile pkt;
    std::string error;
    // A header followed directly by the end marker is a complete packet without messages, which is
    // enough for the reader.
    ASSERT_TRUE(ReadPacket(Bytes(h, 58) + std::string(2, '\0'), &pkt, &error)) << error;
    const PktHeaderFields& f = pkt.header;
    EXPECT_EQ(f.passwordBytes, c.expected);
    EXPECT_EQ(FormatAddress(f.orig), FormatAddress(c.orig));
    EXPECT_EQ(FormatAddress(f.dest), FormatAddress(c.dest));
    EXPECT_EQ(f.origZoneQ, c.orig.zone);
    EXPECT_EQ(f.destZoneQ, c.dest.zone);
    EXPECT_EQ(f.auxNet, c.orig.net);
    EXPECT_EQ(f.capWord, 0x0001);
    EXPECT_EQ(f.capWordCopy, 0x0100);
    EXPECT_EQ(f.baud, 0);
    EXPECT_EQ(f.revMajor, 1);
    EXPECT_EQ(f.revMinor, 4);
    EXPECT_EQ(f.productLow | f.productHigh, 0);
    EXPECT_EQ(f.productData, "XPKT");
    NodeAddr o, d;
    // Runs the program's own decoder over the same bytes, besides the test reader. Zone and point
    // must survive both.
    DecodePacketAddresses(h, &o, &d);
    EXPECT_TRUE(SameAddress(o, c.orig) && SameAddress(d, c.dest));
  }
}

TEST_F(PacketTest, HeaderDateIsLocalTime) {
  // TearDown puts back the TZ saved in SetUp, so this change does not outlast the test.
  setenv("TZ", "EST5", 1);  // five hours behind UTC, no daylight saving
  tzset();
  struct Case {
    int64_t utc;
    uint16_t year, month, day, hour, minute, second;  // local time; months from 0
  } cases[] = {
      // 1995-01-01 03:04:05 UTC is 1994-12-31 22:04:05 local time.
      {788929445, 1994, 11, 31, 22, 4, 5},
      // The first second past 31 bits, and one far beyond: a 32-bit time would give 1901.
      {2147483648, 2038, 0, 18, 22, 14, 8},
      {4105141207, 2100, 1, 1, 0, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utc);
    // The time comes from the argument and not from the fixture's clock. For 4105141207, 05:00:07
    // UTC on 1 February 2100 becomes 00:00:07 local time, with month 1.
    PacketHeader h = MakePacketHeader(kOrig, kDest, c.utc);
    EXPECT_EQ(h.year, c.year);
    EXPECT_EQ(h.month, c.month);
    EXPECT_EQ(h.day, c.day);
    EXPECT_EQ(h.hour, c.hour);
    EXPECT_EQ(h.minute, c.minute);
    EXPECT_EQ(h.second, c.second);
  }
}

TEST(PackedHeader, FieldsAndDateFill) {
  struct Case {
    const char* date;
    size_t dateSize;  // bytes of `date` to put into the field (no terminator when 20)
    std::string field;
  };
  Case cases[] = {
      {"", 1, std::string(19, ' ') + '\0'},
      {"1 Jan 95", 9, "1 Jan 95" + std::string(11, ' ') + '\0'},
      {"22 Dec 26  11:23:58", 20, std::string("22 Dec 26  11:23:58\0", 20)},
      {"22 Dec 26  11:23:58X", 20, std::string("22 Dec 26  11:23:58\0", 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    XMSG x = MakeXmsg("To Name", "From Name", "Subj", "", 0xFFFFFFFFu);
    // Copied by size because Fill stops at the first zero. "1 Jan 95" brings 9 bytes with its
    // terminator; the result is padded with 11 spaces to 19 characters and closed by a zero. A
    // 20th character such as the X gives way to that zero.
    std::memcpy(x.__ftsc_date, c.date, c.dateSize);
    x.orig = {2, 5020, 1, 3};
    x.dest = {2, 5021, 4, 5};
    uint8_t b[kPackedHeaderMax];
    uint16_t len = BuildPackedHeader(b, x);
    // Words are stored low byte first: 2, nodes 1 and 4, nets 0x139c (5020) and 0x139d (5021),
    // then the attributes. Of the 32 attribute bits set above, 0x7613 remains. Zones and points do
    // not appear.
    std::string expected =
        std::string("\x02\x00\x01\x00\x04\x00\x9c\x13\x9d\x13\x13\x76\x00\x00", 14) + c.field +
        std::string("To Name\0From Name\0Subj\0", 23);
    EXPECT_EQ(Bytes(b, len), expected);
  }
}

TEST(PackedHeader, FullNameFieldsAreCutToTheirSize) {
  XMSG x = {};
  std::memset(x.to, 'T', sizeof x.to);  // no terminator anywhere
  std::memset(x.from, 'F', sizeof x.from);
  std::memset(x.subj, 'S', sizeof x.subj);
  // The 8 spare bytes hold 0xEE, so a write past the maximum changes the first of them.
  uint8_t b[kPackedHeaderMax + 8];
  std::memset(b, 0xEE, sizeof b);
  uint16_t len = BuildPackedHeader(b, x);
  EXPECT_EQ(len, kPackedHeaderMax);
  EXPECT_EQ(b[kPackedHeaderMax], 0xEE);  // nothing written past the 178 bytes
  // The names start at 34, after 14 bytes of numbers and 20 of date. With 35 + 1, 35 + 1 and 71 +
  // 1 bytes they take 144, which ends at 178; a full field gives up its last character for the
  // terminator.
  EXPECT_EQ(Bytes(b + 34, 144), std::string(35, 'T') + '\0' + std::string(35, 'F') + '\0' +
                                    std::string(71, 'S') + '\0');
}

TEST(PackedHeader, SettersPutNetAndNodeOnly) {
  XMSG x = MakeXmsg("a", "b", "c", "d");
  uint8_t b[kPackedHeaderMax];
  uint16_t len = BuildPackedHeader(b, x);
  std::string before = Bytes(b, len);
  SetPackedOrig(b, {2, 0x1234, 0x5678, 9});
  SetPackedDest(b, {3, 0x9abc, 0xdef0, 1});
  std::string after = Bytes(b, len);
  // Order in the header is origin node, destination node, origin net, destination net, low bytes
  // first. The eight bytes are all different, so a swapped field or byte would show.
  EXPECT_EQ(after.substr(2, 8), "\x78\x56\xf0\xde\x34\x12\xbc\x9a");
  EXPECT_EQ(after.substr(0, 2), before.substr(0, 2));
  EXPECT_EQ(after.substr(10), before.substr(10));
}

TEST(CtrlLines, Cases) {
  struct Case {
    const char* ctrl;
    std::string lines;
  };
  Case cases[] = {
      {"", ""},
      {"\x01", "\x01\r"},
      {"\x01MSGID: 2:5020/1 1\x01PID: X 1", "\x01MSGID: 2:5020/1 1\r\x01PID: X 1\r"},
      {"no kludge\x01PID: X", ""},
      {"\x01\x01", "\x01\r\x01\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ctrl);
    // The old content must be replaced. Text that does not begin with \x01 leaves the result
    // empty, even if a control item follows later in it.
    std::string out = "old";
    CtrlToLines(&out, c.ctrl);
    EXPECT_EQ(out, c.lines);
  }
}

// More items than a fixed 1064-byte buffer could take: every byte is kept.
TEST(CtrlLines, ManyItemsAreNotCut) {
  std::string ctrl, expected;
  for (int i = 0; i < 100; ++i) {
    // Items are 11 bytes for the first ten numbers and 12 for the other ninety, 1190 in all; with
    // 100 carriage returns the output is 1290 bytes.
    std::string item = "\x01X" + std::to_string(i) + std::string(8, 'y');
    ctrl += item;
    expected += item + "\r";
  }
  std::string out;
  CtrlToLines(&out, ctrl.c_str());
  EXPECT_EQ(out, expected);
  // Guards the test itself: if the items were made shorter, it would no longer exceed the size it
  // is meant to exceed.
  EXPECT_GT(out.size() + 1, 1064u);
}

}  // namespace
