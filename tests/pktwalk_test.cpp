// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/pktwalk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "halbo/packet.h"
#include "pktread.h"
#include "platform/file.h"
#include "platform/syscount.h"
#include "testutil.h"

namespace {

const NodeAddr kOrig{2, 5020, 1, 0};
const NodeAddr kDest{2, 5020, 2, 0};

struct Msg {
  std::string to, from, subj, text;
};

// The first message is plain, the second fills every name field to its maximum, the third has
// empty names and a text longer than a name field.
const std::vector<Msg> kMessages = {
    {"All", "Test Sysop", "first", "Hello\r"},
    {std::string(35, 'T'), std::string(35, 'F'), std::string(71, 'S'), "Names at their limit\r"},
    {"", "", "", std::string(300, 'x') + "\r"},
};

// A packet as the packet writer makes it, and the offset where each of its messages ends.
struct Built {
  std::string bytes;
  std::vector<uint64_t> ends;
};

Built WritePacket(const std::string& path, const std::vector<Msg>& messages) {
  Built b;
  for (const Msg& m : messages) {
    XMSG x = {};
    std::memcpy(x.to, m.to.data(), m.to.size());
    std::memcpy(x.from, m.from.data(), m.from.size());
    std::memcpy(x.subj, m.subj.data(), m.subj.size());
    std::memcpy(x.__ftsc_date, "22 Dec 26  11:23:58", 19);
    uint8_t packed[kPackedHeaderMax];
    uint16_t len = BuildPackedHeader(packed, x);
    SetPackedOrig(packed, kOrig);
    SetPackedDest(packed, kDest);
    int fd = FileOpen(path, FileAccess::Write, FileShare::DenyNone, FileCreate::IfMissing);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(
        AppendToPacket(fd, kOrig, kDest, packed, len, "AREA:TEST\r", "\x01MSGID: 2:5020/1 1\r",
                       m.text.data(), static_cast<uint32_t>(m.text.size()), "SEEN-BY: 5020/1 2\r"),
        0);
    uint64_t length = 0;
    EXPECT_TRUE(FileLength(fd, &length));
    FileClose(fd);
    b.ends.push_back(length - 2);
  }
  b.bytes = ReadFile(path);
  return b;
}

const char* VerdictName(PacketVerdict v) {
  switch (v) {
    case PacketVerdict::Whole:
      return "Whole";
    case PacketVerdict::Torn:
      return "Torn";
    case PacketVerdict::Foreign:
      return "Foreign";
    case PacketVerdict::Unreadable:
      return "Unreadable";
  }
  return "?";
}

// Every field of a walk in one line, so that walks compare and print as a whole.
std::string Describe(const PacketWalk& w) {
  return std::string(VerdictName(w.verdict)) + " length " + std::to_string(w.length) + " end " +
         std::to_string(w.end) + " messages " + std::to_string(w.messages) + " dropped " +
         std::to_string(w.dropped) + " stop " + std::to_string(w.stop);
}

std::string Expect(PacketVerdict v, uint64_t length, uint64_t end, uint64_t messages,
                   uint64_t dropped, uint64_t stop) {
  return Describe(PacketWalk{v, length, end, messages, dropped, stop});
}

// The walker fed `bytes` from offset 58 on in pieces of the given sizes, repeated to the end.
PacketWalk WalkInPieces(const std::string& bytes, const std::vector<size_t>& sizes) {
  PacketWalker w;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = std::min<size_t>(kPacketHeaderSize, bytes.size());
  for (size_t k = 0; at < bytes.size(); ++k) {
    size_t n = std::min(sizes[k % sizes.size()], bytes.size() - at);
    FeedPacketWalk(&w, p + at, n);
    at += n;
  }
  return FinishPacketWalk(w);
}

class PacketWalkTest : public ::testing::Test {
 protected:
  // Writes `bytes` as a file and walks it; every way of feeding it must agree.
  PacketWalk Walk(const std::string& bytes) {
    WriteFile(path_, bytes);
    int fd = FileOpen(path_, FileAccess::Read, FileShare::DenyNone, FileCreate::Existing);
    EXPECT_GE(fd, 0);
    PacketWalk walk = WalkPacketFile(fd, bytes.size());
    for (size_t block : {size_t{1}, size_t{7}, size_t{178}}) {
      EXPECT_EQ(Describe(WalkPacketFile(fd, bytes.size(), block)), Describe(walk))
          << "blocks of " << block;
    }
    FileClose(fd);
    if (bytes.size() >= kPacketHeaderSize) {
      EXPECT_EQ(Describe(WalkInPieces(bytes, {bytes.size()})), Describe(walk)) << "one piece";
      EXPECT_EQ(Describe(WalkInPieces(bytes, {1})), Describe(walk)) << "byte by byte";
      EXPECT_EQ(Describe(WalkInPieces(bytes, {3, 1, 34, 2, 71, 5})), Describe(walk)) << "mixed";
    }
    return walk;
  }

  // RepairPacket on the file that Walk wrote.
  bool Repair(const PacketWalk& walk) {
    int fd = FileOpen(path_, FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Existing);
    EXPECT_GE(fd, 0);
    bool ok = RepairPacket(fd, walk);
    FileClose(fd);
    return ok;
  }

  // A Torn file: repaired, it holds exactly the bytes up to `end` and the marker, reads to its
  // marker with `messages` messages, and walks Whole.
  void ExpectRepaired(const std::string& bytes, uint64_t end, uint64_t messages) {
    PacketWalk walk = Walk(bytes);
    ASSERT_EQ(walk.verdict, PacketVerdict::Torn) << Describe(walk);
    ASSERT_TRUE(Repair(walk));
    std::string repaired = ReadFile(path_);
    EXPECT_EQ(repaired, bytes.substr(0, end) + std::string(2, '\0'));
    PktFile pkt;
    std::string error;
    EXPECT_TRUE(ReadPacket(repaired, &pkt, &error)) << error;
    EXPECT_EQ(pkt.messages.size(), messages);
    EXPECT_EQ(Describe(Walk(repaired)), Expect(PacketVerdict::Whole, end + 2, end, messages, 0, 0));
  }

  TempDir dir_;
  std::string path_ = dir_ / "0C41F2A0.OUT";
};

// Every cut inside the last message, the message without the marker, and one or two bytes of a
// further message: Torn back to the last whole message, and repaired to exactly those messages.
TEST_F(PacketWalkTest, CutsInsideTheLastMessageAreRepairedToTheWholeOnes) {
  for (size_t count : {size_t{1}, size_t{3}}) {
    Built b = WritePacket(dir_ / ("built" + std::to_string(count)),
                          std::vector<Msg>(kMessages.begin(), kMessages.begin() + count));
    uint64_t lastStart = count == 1 ? kPacketHeaderSize : b.ends[count - 2];
    uint64_t lastEnd = b.ends[count - 1];
    std::string whole = b.bytes.substr(0, lastEnd);  // without the marker
    // One byte after a packet with nothing before it would be a file of 59 bytes: Foreign.
    for (uint64_t cut = count == 1 ? 2 : 1; cut < lastEnd - lastStart; ++cut) {
      SCOPED_TRACE(std::to_string(count) + " messages, cut after " + std::to_string(cut));
      std::string bytes = whole.substr(0, lastStart + cut);
      EXPECT_EQ(Describe(Walk(bytes)),
                Expect(PacketVerdict::Torn, bytes.size(), lastStart, count - 1, cut, 0));
      ExpectRepaired(bytes, lastStart, count - 1);
    }
    struct Row {
      const char* name;
      std::string after;  // the bytes after the last whole message
      uint64_t dropped;
    };
    Row rows[] = {
        {"the message without the marker", "", 0},
        {"one byte of a further message", "\x02", 1},
        {"two bytes of a further message", std::string("\x02\x00", 2), 2},
        {"one byte of the marker", std::string(1, '\0'), 1},
        {"a lone byte that cannot begin a type word", "\x03", 1},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(std::to_string(count) + " messages, " + row.name);
      std::string bytes = whole + row.after;
      EXPECT_EQ(Describe(Walk(bytes)),
                Expect(PacketVerdict::Torn, bytes.size(), lastEnd, count, row.dropped, 0));
      ExpectRepaired(bytes, lastEnd, count);
    }
  }
}

// Bytes after the end marker are cut; the marker stays where it is.
TEST_F(PacketWalkTest, BytesAfterTheMarkerAreCut) {
  Built b = WritePacket(dir_ / "built", {kMessages[0], kMessages[1]});
  std::string message = b.bytes.substr(kPacketHeaderSize, b.ends[0] - kPacketHeaderSize);
  for (const std::string& garbage : {std::string("garbage"), std::string(2, '\0'),
                                     std::string(1, '\x7f'), message + std::string(2, '\0')}) {
    SCOPED_TRACE(garbage);
    std::string bytes = b.bytes + garbage;
    EXPECT_EQ(Describe(Walk(bytes)),
              Expect(PacketVerdict::Torn, bytes.size(), b.ends[1], 2, garbage.size(), 0));
    ExpectRepaired(bytes, b.ends[1], 2);
    EXPECT_EQ(ReadFile(path_), b.bytes);
  }
}

// What is not the beginning of a message is met, or the file is too short to be a packet: the
// file is left exactly as it is.
TEST_F(PacketWalkTest, ForeignFilesAreLeftAlone) {
  Built b = WritePacket(dir_ / "built", {kMessages[0], kMessages[1]});
  const std::string header = b.bytes.substr(0, kPacketHeaderSize);
  const std::string first = b.bytes.substr(0, b.ends[0]);  // header and the first message
  const uint64_t b1 = b.ends[0];
  // A message after the first one with its fixed part and the given names.
  auto withNames = [&](const std::string& names) { return first + b.bytes.substr(b1, 34) + names; };
  const std::string tail = std::string("text\0\0\0", 7);
  struct Row {
    const char* name;
    std::string bytes;
    uint64_t end, messages, stop;
  };
  Row rows[] = {
      {"type word 1", first + std::string("\x01\x00", 2) + b.bytes.substr(b1 + 2), b1, 1, b1},
      {"type word 3", first + std::string("\x03\x00", 2) + b.bytes.substr(b1 + 2), b1, 1, b1},
      {"type word 0xFFFF", first + "\xff\xff" + b.bytes.substr(b1 + 2), b1, 1, b1},
      {"type word 0x0200", first + std::string("\x00\x02", 2) + b.bytes.substr(b1 + 2), b1, 1, b1},
      {"type word 3 as the file's last bytes", first + std::string("\x03\x00", 2), b1, 1, b1},
      {"type word 3 at offset 58", header + std::string("\x03\x00", 2) + b.bytes.substr(60), 58, 0,
       58},
      {"to-name of 37 bytes", withNames(std::string(37, 'T') + std::string(1, '\0') + "f" + tail),
       b1, 1, b1 + 34},
      {"to-name of 36 bytes as the file's last", withNames(std::string(36, 'T')), b1, 1, b1 + 34},
      {"from-name of 36 bytes",
       withNames("to" + std::string(1, '\0') + std::string(36, 'F') + tail), b1, 1, b1 + 37},
      {"subject of 72 bytes", withNames(std::string("\0\0", 2) + std::string(72, 'S') + tail), b1,
       1, b1 + 36},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Describe(Walk(row.bytes)),
              Expect(PacketVerdict::Foreign, row.bytes.size(), row.end, row.messages, 0, row.stop));
    EXPECT_FALSE(Repair(Walk(row.bytes)));
    EXPECT_EQ(ReadFile(path_), row.bytes);
  }
  for (size_t size : {size_t{1}, size_t{30}, size_t{58}, size_t{59}}) {
    SCOPED_TRACE("a file of " + std::to_string(size) + " bytes");
    std::string bytes = b.bytes.substr(0, size);
    EXPECT_EQ(Describe(Walk(bytes)), Expect(PacketVerdict::Foreign, size, 0, 0, 0, 0));
    EXPECT_FALSE(Repair(Walk(bytes)));
    EXPECT_EQ(ReadFile(path_), bytes);
  }
  // Asked anyway, an empty file is no packet to extend either.
  EXPECT_EQ(Describe(Walk("")), Expect(PacketVerdict::Foreign, 0, 0, 0, 0, 0));
}

// A field that ends with the file before its limit could still get its zero byte: Torn, never
// Foreign.
TEST_F(PacketWalkTest, FieldsCutBeforeTheirLimitAreTorn) {
  Built b = WritePacket(dir_ / "built", {kMessages[0], kMessages[1]});
  const uint64_t b1 = b.ends[0];
  const std::string fixed = b.bytes.substr(0, b1 + 34);
  std::string rows[] = {
      fixed + std::string(35, 'T'), fixed + std::string(1, '\0') + std::string(35, 'F'),
      fixed + std::string(2, '\0') + std::string(71, 'S'),
      fixed + std::string(3, '\0') + std::string(100000, 'x'),  // a text with no zero byte
  };
  for (const std::string& bytes : rows) {
    EXPECT_EQ(Describe(Walk(bytes)),
              Expect(PacketVerdict::Torn, bytes.size(), b1, 1, bytes.size() - b1, 0));
    ExpectRepaired(bytes, b1, 1);
  }
}

TEST_F(PacketWalkTest, WholePacketsAreLeftAsTheyAre) {
  Built b = WritePacket(dir_ / "built", kMessages);
  std::string reference = ReadFile(DataPath("packets/2a5e3900.pkt"));
  ASSERT_EQ(reference.size(), 505u);
  struct Row {
    const char* name;
    std::string bytes;
    uint64_t messages;
  };
  Row rows[] = {
      {"the packet of a real tosser", reference, 2},
      {"a packet this program wrote", b.bytes, 3},
      {"a packet without messages", b.bytes.substr(0, kPacketHeaderSize) + std::string(2, '\0'), 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t size = row.bytes.size();
    EXPECT_EQ(Describe(Walk(row.bytes)),
              Expect(PacketVerdict::Whole, size, size - 2, row.messages, 0, 0));
    EXPECT_TRUE(Repair(Walk(row.bytes)));
    EXPECT_EQ(ReadFile(path_), row.bytes);
  }
}

// A file that cannot be read to its length is neither repaired nor extended.
TEST_F(PacketWalkTest, UnreadableFiles) {
  Built b = WritePacket(path_, {kMessages[0]});
  int fd = FileOpen(path_, FileAccess::Write, FileShare::DenyNone, FileCreate::Existing);
  ASSERT_GE(fd, 0);
  PacketWalk walk = WalkPacketFile(fd, b.bytes.size());
  EXPECT_EQ(Describe(walk), Expect(PacketVerdict::Unreadable, b.bytes.size(), 0, 0, 0, 58));
  EXPECT_FALSE(RepairPacket(fd, walk));
  FileClose(fd);

  // Shorter than the caller was told: the walk does not take the end it found for the end.
  fd = FileOpen(path_, FileAccess::Read, FileShare::DenyNone, FileCreate::Existing);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(Describe(WalkPacketFile(fd, b.bytes.size() + 10, 16)),
            Expect(PacketVerdict::Unreadable, b.bytes.size() + 10, 0, 0, 0, b.bytes.size()));
  FileClose(fd);
  EXPECT_EQ(ReadFile(path_), b.bytes);
}

// A repair cuts nothing when it cannot write the marker, or when the file has changed since it
// was walked.
TEST_F(PacketWalkTest, RepairThatCannotBeDoneCutsNothing) {
  Built b = WritePacket(dir_ / "built", {kMessages[0], kMessages[1]});
  std::string torn = b.bytes.substr(0, b.ends[0] + 50);
  PacketWalk walk = Walk(torn);
  ASSERT_EQ(walk.verdict, PacketVerdict::Torn);

  WriteFile(path_, torn + "x");
  EXPECT_FALSE(Repair(walk));
  EXPECT_EQ(ReadFile(path_), torn + "x");

  WriteFile(path_, torn);
  SetWriteLimit(CurrentSysGroup(), 0);
  bool repaired = Repair(walk);
  SetWriteLimit(CurrentSysGroup(), UINT64_MAX);
  EXPECT_FALSE(repaired);
  EXPECT_EQ(ReadFile(path_), torn);
  // With room again, the next walk finds the same tear and repairs it.
  ExpectRepaired(torn, b.ends[0], 1);
}

// The walk reads in large blocks and stops once nothing can change its verdict.
TEST_F(PacketWalkTest, ReadsInBlocksAndStopsWhenSettled) {
  Built b = WritePacket(dir_ / "built", {kMessages[0]});
  const std::string first = b.bytes.substr(0, b.ends[0]);
  // The message with a text of three blocks and more, and the marker.
  std::string big = b.bytes.substr(0, b.ends[0] - 1) + std::string(3 * kPacketWalkBlock, 'x') +
                    std::string(3, '\0');
  struct Row {
    const char* name;
    std::string bytes;
    PacketVerdict verdict;
    uint64_t reads;
  };
  Row rows[] = {
      {"a whole packet", big, PacketVerdict::Whole, 4},
      {"a foreign type word", first + "\x05\x00" + big, PacketVerdict::Foreign, 1},
      {"bytes after the marker", b.bytes + big, PacketVerdict::Torn, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(path_, row.bytes);
    int fd = FileOpen(path_, FileAccess::Read, FileShare::DenyNone, FileCreate::Existing);
    ASSERT_GE(fd, 0);
    ResetSysCallCounts();
    PacketWalk walk = WalkPacketFile(fd, row.bytes.size());
    EXPECT_EQ(SysCallCounts(CurrentSysGroup())[SysKind::Read], row.reads);
    FileClose(fd);
    EXPECT_EQ(walk.verdict, row.verdict);
    EXPECT_EQ(walk.length, row.bytes.size());
  }
}

}  // namespace
