// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/outbound.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "halbo/config.h"
#include "halbo/outbox.h"
#include "halbo/packet.h"
#include "halbo/pktname.h"
#include "pktread.h"
#include "platform/clock.h"
#include "testutil.h"

namespace {

constexpr int64_t kT = 0x0C41F2A;  // the names of this second begin at 0C41F2A0

// A child process that holds a file under an exclusive lock until it is told to let go.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    if (pipe(ready_) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd =
          FileOpen(path, FileAccess::ReadWrite, FileShare::DenyReadWrite, FileCreate::Existing);
      char c = fd >= 0 ? 'y' : 'n';
      if (write(ready_[1], &c, 1) != 1 || read(release_[0], &c, 1) < 0) _exit(1);
      _exit(0);
    }
    char c = 'n';
    locked_ = pid_ > 0 && read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  ~LockHolder() {
    Release();
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  bool locked() const { return locked_; }
  // Ends the child; its lock is gone when this returns.
  void Release() {
    if (pid_ <= 0) return;
    char c = 'x';
    if (write(release_[1], &c, 1) != 1) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ = false;
};

// The clock stands still at kT unless the program sleeps; sleeps are counted, and a lock holder
// may be told to let go after a number of them.
int64_t g_seconds = kT;
int g_sleeps = 0;
LockHolder* g_holder = nullptr;
int g_releaseAfter = 0;
int64_t TestNow() {
  return g_seconds;
}
void TestSleep(uint32_t millis) {
  g_seconds += millis / 1000;
  if (++g_sleeps == g_releaseAfter && g_holder != nullptr) g_holder->Release();
}

const NodeAddr kPrimary{2, 5020, 1, 0};
const NodeAddr kLinkA{2, 5020, 2, 0};
const NodeAddr kLinkB{2, 5020, 3, 0};
const NodeAddr kLinkC{2, 5021, 4, 5};

class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    Settings.Outbound.push_front(OutboundEntry{outbound_, 0});
    std::filesystem::create_directories(pktDir_);
    SetClockSeam(TestNow, TestSleep);
    g_seconds = kT;
    g_sleeps = 0;
    g_holder = nullptr;
    g_releaseAfter = 0;
    PktNameClock = 0;
    XMSG x = {};
    std::strcpy(reinterpret_cast<char*>(x.to), "All");
    std::strcpy(reinterpret_cast<char*>(x.from), "Sysop");
    headerLen_ = BuildPackedHeader(packed_, x);
  }
  void TearDown() override {
    SetClockSeam(nullptr, nullptr);
    g_holder = nullptr;
    ResetSettings();
    KnownPackets.clear();
    KnownCount = NextSlot = 0;
  }

  // A packet from orig to dest holding one message with `text`, as another program left it.
  void PutPacket(const std::string& name, const NodeAddr& orig, const NodeAddr& dest) {
    uint8_t h[kPacketHeaderSize];
    EncodePacketHeader(MakePacketHeader(orig, dest, kT), h);
    WriteFile(pktDir_ + "/" + name,
              std::string(reinterpret_cast<char*>(h), sizeof h) + std::string(2, '\0'));
  }

  int Send(const NodeAddr& orig, const NodeAddr& dest, const std::string& text,
           char flavour = 'O') {
    SetPackedOrig(packed_, orig);
    SetPackedDest(packed_, dest);
    return WriteMsgToPacket(orig, dest, flavour, packed_, headerLen_, "AREA:TEST\r", "\x01\r",
                            text.c_str(), static_cast<uint32_t>(text.size()), "SEEN-BY: 5020/1\r");
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(pktDir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The texts of the messages in a packet, which must be a complete packet.
  std::vector<std::string> Texts(const std::string& name) const {
    PktFile pkt;
    std::string error;
    EXPECT_TRUE(ReadPacketFile(pktDir_ + "/" + name, &pkt, &error)) << name << ": " << error;
    std::vector<std::string> texts;
    for (const PktMessage& m : pkt.messages) texts.push_back(m.text);
    return texts;
  }

  std::string Entry(uint16_t i) const {
    const PacketEntry& e = KnownPackets[i];
    return std::string(e.name.data(), 8) + e.flavour + " " + FormatAddress(e.orig) + ">" +
           FormatAddress(e.dest);
  }

  TempDir dir_;
  std::string outbound_ = dir_ / "OUT";
  std::string pktDir_ = outbound_ + ".sq";
  uint8_t packed_[kPackedHeaderMax];
  uint16_t headerLen_ = 0;
};

TEST_F(OutboundTest, ScanEntersPacketsAndPassesOverTheRest) {
  PutPacket("0C41F2A0.OUT", kPrimary, kLinkA);
  PutPacket("0c41f2a1.cut", kPrimary, kLinkB);
  PutPacket("0C41F2A2.HuT", kLinkC, kPrimary);
  PutPacket("0C41F2A3.DUT", kPrimary, kLinkC);
  WriteFile(pktDir_ + "/0C41F2A4.OUT", std::string(58, '\xff'));  // garbage, but a header's size
  PutPacket("ABC.OUT", kPrimary, kLinkA);                         // base name too short
  PutPacket("12345678.PUT", kPrimary, kLinkA);                    // not a flavour
  PutPacket("1234.678.OUT", kPrimary, kLinkA);                    // not an 8.3 name
  PutPacket(".2345678.OUT", kPrimary, kLinkA);                    // hidden
  PutPacket("12345678.OUTX", kPrimary, kLinkA);
  WriteFile(pktDir_ + "/0C41F2A5.OUT", std::string(57, '\0'));  // shorter than a header
  std::filesystem::create_directory(pktDir_ + "/0C41F2A6.OUT");

  EXPECT_EQ(ScanPackets(), 5);
  EXPECT_EQ(KnownCount, 5);
  EXPECT_EQ(NextSlot, 5);
  std::vector<std::string> entries;
  for (uint16_t i = 0; i < KnownCount; ++i) entries.push_back(Entry(i));
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "0C41F2A0O 2:5020/1.0>2:5020/2.0",
                         "0C41F2A2H 2:5021/4.5>2:5020/1.0",
                         "0C41F2A3D 2:5020/1.0>2:5021/4.5",
                         "0C41F2A4O -1:-1/-1.-1>-1:-1/-1.-1",
                         "0c41f2a1C 2:5020/1.0>2:5020/3.0",
                     }));
  // The names the packet-name clock starts above: every packet name of hexadecimal digits, also
  // of the files that hold no packet.
  std::vector<uint32_t> names = WaitingPacketNames;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<uint32_t>{0x0C41F2A0, 0x0C41F2A1, 0x0C41F2A2, 0x0C41F2A3,
                                          0x0C41F2A4, 0x0C41F2A5}));
}

TEST_F(OutboundTest, ScanStopsWhenTheTableIsFull) {
  Settings.MaxPkt = 2;
  for (const char* name : {"0C41F2A0.OUT", "0C41F2A1.OUT", "0C41F2A2.OUT"}) {
    PutPacket(name, kPrimary, kLinkA);
  }
  EXPECT_EQ(ScanPackets(), 2);
  EXPECT_EQ(NextSlot, 2);
  EXPECT_EQ(WaitingPacketNames.size(), 3u) << "a name counts without room in the table";
}

// Packets waiting from an earlier run receive this run's messages; other flavours are never
// chosen for flavour O, and neither are packets of another origin.
TEST_F(OutboundTest, WaitingPacketsReceiveMessagesOfTheirTriple) {
  PutPacket("11111111.OUT", kPrimary, kLinkA);
  PutPacket("22222222.CUT", kPrimary, kLinkB);
  PutPacket("33333333.OUT", kLinkC, kLinkB);
  ASSERT_EQ(ScanPackets(), 3);
  std::string before = ReadFile(pktDir_ + "/11111111.OUT");
  EXPECT_EQ(Send(kPrimary, kLinkA, "to A\r"), 0);
  EXPECT_EQ(Send(kPrimary, kLinkB, "to B\r"), 0);
  EXPECT_EQ(Send(kPrimary, kLinkA, "to A again\r", 'o'), 0);
  EXPECT_EQ(Files(), (std::vector<std::string>{"0C41F2A0.OUT", "11111111.OUT", "22222222.CUT",
                                               "33333333.OUT"}));
  EXPECT_EQ(Texts("11111111.OUT"), (std::vector<std::string>{"to A\r", "to A again\r"}));
  EXPECT_EQ(ReadFile(pktDir_ + "/11111111.OUT").substr(0, 58), before.substr(0, 58));
  EXPECT_EQ(Texts("0C41F2A0.OUT"), (std::vector<std::string>{"to B\r"}));
  EXPECT_EQ(Texts("22222222.CUT"), std::vector<std::string>{});
}

// One packet per (origin, destination); every zone's packets lie in the packet directory of
// zone 0, also when the zone has an outbound of its own.
TEST_F(OutboundTest, OnePacketPerOriginAndDestinationInTheZone0Directory) {
  std::string zone2 = dir_ / "ZONE2";
  Settings.Outbound.push_front(OutboundEntry{zone2, 2});
  ASSERT_EQ(ScanPackets(), 0);
  const NodeAddr otherPrimary{2, 5020, 1, 1};
  EXPECT_EQ(Send(kPrimary, kLinkA, "area 1\r"), 0);
  EXPECT_EQ(Send(kPrimary, kLinkA, "area 2, same primary\r"), 0);
  EXPECT_EQ(Send(otherPrimary, kLinkA, "area 3, other primary\r"), 0);
  EXPECT_EQ(Files(), (std::vector<std::string>{"0C41F2A0.OUT", "0C41F2A1.OUT"}));
  EXPECT_EQ(Texts("0C41F2A0.OUT").size(), 2u);
  EXPECT_EQ(Texts("0C41F2A1.OUT").size(), 1u);
  EXPECT_FALSE(FileExists(zone2 + ".sq"));
  PktFile pkt;
  std::string error;
  ASSERT_TRUE(ReadPacketFile(pktDir_ + "/0C41F2A1.OUT", &pkt, &error));
  EXPECT_EQ(FormatAddress(pkt.header.orig), "2:5020/1.1");
  EXPECT_EQ(FormatAddress(pkt.header.dest), "2:5020/2.0");
}

// With room for two packets, the third new packet takes the place of the first, and the first
// link's next message starts a fourth packet.
TEST_F(OutboundTest, FullTableReplacesTheOldestEntry) {
  Settings.MaxPkt = 2;
  ASSERT_EQ(ScanPackets(), 0);
  EXPECT_EQ(Send(kPrimary, kLinkA, "A1\r"), 0);
  EXPECT_EQ(Send(kPrimary, kLinkB, "B1\r"), 0);
  EXPECT_EQ(Send(kPrimary, kLinkC, "C1\r"), 0);
  EXPECT_EQ(KnownCount, 2);
  EXPECT_EQ(Entry(0), "0C41F2A2O 2:5020/1.0>2:5021/4.5");
  EXPECT_EQ(Send(kPrimary, kLinkA, "A2\r"), 0);
  EXPECT_EQ(Send(kPrimary, kLinkC, "C2\r"), 0);
  EXPECT_EQ(Entry(1), "0C41F2A3O 2:5020/1.0>2:5020/2.0");
  EXPECT_EQ(NextSlot, 2);
  EXPECT_EQ(Texts("0C41F2A0.OUT"), std::vector<std::string>{"A1\r"});
  EXPECT_EQ(Texts("0C41F2A2.OUT"), (std::vector<std::string>{"C1\r", "C2\r"}));
  EXPECT_EQ(Texts("0C41F2A3.OUT"), std::vector<std::string>{"A2\r"});
}

TEST_F(OutboundTest, MaxPktZeroIsTakenAsOne) {
  Settings.MaxPkt = 0;
  ASSERT_EQ(ScanPackets(), 0);
  EXPECT_EQ(Send(kPrimary, kLinkA, "A1\r"), 0);
  EXPECT_EQ(Send(kPrimary, kLinkA, "A2\r"), 0);
  EXPECT_EQ(Send(kPrimary, kLinkB, "B1\r"), 0);
  EXPECT_EQ(KnownCount, 1);
  EXPECT_EQ(Texts("0C41F2A0.OUT").size(), 2u);
  EXPECT_EQ(Entry(0), "0C41F2A1O 2:5020/1.0>2:5020/3.0");
}

// A name in use, in any case of its letters, is passed over; after 256 such names the message
// is not written.
TEST_F(OutboundTest, NamesInUseAreNeverOverwritten) {
  WriteFile(pktDir_ + "/0C41F2A0.OUT", "mine");
  WriteFile(pktDir_ + "/0c41f2a1.out", "theirs");
  EXPECT_EQ(Send(kPrimary, kLinkA, "A1\r"), 0);
  EXPECT_EQ(ReadFile(pktDir_ + "/0C41F2A0.OUT"), "mine");
  EXPECT_EQ(ReadFile(pktDir_ + "/0c41f2a1.out"), "theirs");
  EXPECT_EQ(Texts("0C41F2A2.OUT").size(), 1u);

  for (int i = 0; i < 256; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X.OUT", static_cast<unsigned>(PktNameClock + i));
    WriteFile(pktDir_ + "/" + name, "");
  }
  size_t files = Files().size();
  EXPECT_EQ(Send(kPrimary, kLinkB, "B1\r"), 1);
  EXPECT_EQ(Files().size(), files);
  EXPECT_EQ(KnownCount, 1);
}

TEST_F(OutboundTest, FlavourLetters) {
  EXPECT_EQ(Send(kPrimary, kLinkA, "crash\r", 'c'), 0);
  EXPECT_EQ(Files(), std::vector<std::string>{"0C41F2A0.CUT"});
  for (char bad : {'X', '/', '.', '\0'}) EXPECT_EQ(Send(kPrimary, kLinkA, "bad\r", bad), 1);
  EXPECT_EQ(Files().size(), 1u);
}

// 127 characters of outbound path still give packet paths of at most 143; one more writes
// nothing, and nothing is cut.
TEST_F(OutboundTest, OutboundPathLengthLimit) {
  for (size_t length : {size_t{127}, size_t{128}}) {
    SCOPED_TRACE(length);
    std::string base = dir_ / "";
    std::string path = base + std::string(length - base.size(), 'p');
    std::filesystem::create_directories(path + ".sq");
    ResetSettings();
    Settings.Outbound.push_front(OutboundEntry{path, 0});
    ScanPackets();
    EXPECT_EQ(Send(kPrimary, kLinkA, "A1\r"), length == 127 ? 0 : 1);
    size_t made = 0;
    for (const auto& e : std::filesystem::directory_iterator(path + ".sq")) {
      EXPECT_LE(e.path().string().size(), 143u);
      ++made;
    }
    EXPECT_EQ(made, length == 127 ? 1u : 0u);
  }
}

// A packet that a packer took away between two writes: the next copy for its link starts a new
// packet at once, and later copies go there too.
TEST_F(OutboundTest, KnownPacketThatIsGoneGivesWayToANewOne) {
  ASSERT_EQ(ScanPackets(), 0);
  EXPECT_EQ(Send(kPrimary, kLinkA, "A1\r"), 0);
  std::filesystem::remove(pktDir_ + "/0C41F2A0.OUT");
  EXPECT_EQ(Send(kPrimary, kLinkA, "A2\r"), 0);
  EXPECT_EQ(Send(kPrimary, kLinkA, "A3\r"), 0);
  EXPECT_EQ(Files(), std::vector<std::string>{"0C41F2A1.OUT"});
  EXPECT_EQ(Texts("0C41F2A1.OUT"), (std::vector<std::string>{"A2\r", "A3\r"}));
  EXPECT_EQ(g_sleeps, 0);  // a missing file is not waited for
}

// Another program holds the packet: the write waits a second and tries again, 15 times, then
// leaves it to that program and starts a new packet, which takes this copy and the next ones
// with no more waiting. A lock let go in the meantime lets the message through.
TEST_F(OutboundTest, LockedPacketIsWaitedForOnceAndThenGivesWay) {
  ASSERT_EQ(ScanPackets(), 0);
  ASSERT_EQ(Send(kPrimary, kLinkA, "A1\r"), 0);
  std::string packet = pktDir_ + "/0C41F2A0.OUT";
  std::string before = ReadFile(packet);
  {
    LockHolder holder(packet);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(Send(kPrimary, kLinkA, "A2\r"), 0);
    EXPECT_EQ(g_sleeps, kOpenRetries);
    EXPECT_EQ(g_seconds, kT + kOpenRetries);
    EXPECT_EQ(Send(kPrimary, kLinkA, "A3\r"), 0);
    EXPECT_EQ(g_sleeps, kOpenRetries) << "a packet given up is not waited for again";
    EXPECT_EQ(ReadFile(packet), before);
  }
  EXPECT_EQ(Texts("0C41F2A0.OUT"), std::vector<std::string>{"A1\r"});
  std::string fresh = Files().back();
  EXPECT_NE(fresh, "0C41F2A0.OUT");
  EXPECT_EQ(Texts(fresh), (std::vector<std::string>{"A2\r", "A3\r"}));

  g_sleeps = 0;
  LockHolder holder(pktDir_ + "/" + fresh);
  ASSERT_TRUE(holder.locked());
  g_holder = &holder;
  g_releaseAfter = 3;
  EXPECT_EQ(Send(kPrimary, kLinkA, "A4\r"), 0);
  EXPECT_EQ(g_sleeps, 3);
  EXPECT_EQ(Texts(fresh), (std::vector<std::string>{"A2\r", "A3\r", "A4\r"}));
}

TEST_F(OutboundTest, ScanPassesOverAPacketHeldBeyondTheRetries) {
  PutPacket("0C41F2A0.OUT", kPrimary, kLinkA);
  PutPacket("0C41F2A1.OUT", kPrimary, kLinkB);
  LockHolder holder(pktDir_ + "/0C41F2A0.OUT");
  ASSERT_TRUE(holder.locked());
  EXPECT_EQ(ScanPackets(), 1);
  EXPECT_EQ(Entry(0), "0C41F2A1O 2:5020/1.0>2:5020/3.0");
  EXPECT_EQ(g_sleeps, kOpenRetries);
}

TEST(OutboundDeathTest, NoOutboundEndsTheRun) {
  ResetSettings();
  EXPECT_EXIT(ScanPackets(), ::testing::ExitedWithCode(251), "");
}

// The real program: the pre-scan at start-up over a packet directory with all sorts of files,
// and the end of a run that named no packet (no wait).
TEST(OutboundRun, StartUpScanOverAMessyPacketDirectory) {
  TempDir dir;
  WriteFile(dir / "halbo.cfg", Crlf("Address 2:5020/1\nOutbound " + (dir / "out") + "\n"));
  WriteFile(dir / "out.sq/0C41F2A0.OUT", std::string(58, '\x7f') + std::string(2, '\0'));
  WriteFile(dir / "out.sq/0C41F2A1.OUT", "short");
  WriteFile(dir / "out.sq/readme.txt", "hello");
  std::filesystem::create_directories(dir / "out.sq/0C41F2A2.OUT");
  RunResult r = RunProgram(HALBO_BIN, {}, dir.path(), {"TZ=UTC", "HALBO_TEST_CLOCK=1797938638"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "\ndone.\n");
  EXPECT_EQ(ReadFile(dir / "out.sq/0C41F2A1.OUT"), "short");

  WriteFile(dir / "halbo.cfg", Crlf("Address 2:5020/1\n"));
  r = RunProgram(HALBO_BIN, {}, dir.path(), {"TZ=UTC"});
  EXPECT_EQ(r.exitCode, 251);
  EXPECT_EQ(r.out, "\nNo outbound found in cfgs !\n\n");
}

}  // namespace
