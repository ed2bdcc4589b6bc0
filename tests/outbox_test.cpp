// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/outbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "halbo/config.h"
#include "halbo/outbound.h"
#include "halbo/packet.h"
#include "halbo/pktname.h"
#include "pktread.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "testutil.h"

namespace {

const NodeAddr kPrimary{2, 5020, 1, 0};
const NodeAddr kLink{2, 5020, 2, 0};

// Sends go from one origin to one link with a header built once, under a fake clock, into a packet
// directory inside a temporary folder. The settings, the clock, the name counter and the packet
// table are global, so they are set up or cleared around each test.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetSettings();
    Settings.Outbound.push_front(OutboundEntry{dir_ / "OUT", 0});
    std::filesystem::create_directories(pktDir_);
    UseFakeClock(0x0C41F2A);
    PktNameClock = 0;
    XMSG x = {};
    std::strcpy(reinterpret_cast<char*>(x.to), "All");
    std::strcpy(reinterpret_cast<char*>(x.from), "Sysop");
    headerLen_ = BuildPackedHeader(packed_, x);
    SetPackedOrig(packed_, kPrimary);
    SetPackedDest(packed_, kLink);
  }
  void TearDown() override {
    // Lifted here too, so that a test that stops early does not leave its limit to the next one.
    SetWriteLimit(SysGroup::Packets, UINT64_MAX);
    SetClockSeam(nullptr, nullptr);
    ResetSettings();
    KnownPackets.clear();
    KnownCount = NextSlot = 0;
  }

  int Send(const std::string& text) {
    return WriteMsgToPacket(kPrimary, kLink, 'O', packed_, headerLen_, "AREA:TEST\r", "\x01\r",
                            text.c_str(), static_cast<uint32_t>(text.size()), "SEEN-BY: 5020/1\r");
  }

  TempDir dir_;
  // Built from dir_, which must therefore be declared first.
  std::string pktDir_ = dir_ / "OUT.sq";
  uint8_t packed_[kPackedHeaderMax];
  uint16_t headerLen_ = 0;
};

// Wherever the disk fills up while a message is appended, the packet stays whole and holds the
// message or not; the last byte of the append, the one that turns the old end marker into the
// new message, included.
TEST_F(OutboxTest, DiskFullAtAnyByteOfAnAppendLeavesAWholePacket) {
  // The first message creates the packet. Its name is chosen by the code under test, so the path
  // is found by listing the directory.
  ASSERT_EQ(Send("first\r"), 0);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(pktDir_)) {
    files.push_back(e.path().string());
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string path = files[0];
  const std::string before = ReadFile(path);
  ASSERT_EQ(Send("second\r"), 0);
  const std::string after = ReadFile(path);
  const uint64_t added = after.size() - before.size();

  // Below `added` the send must fail, and at added + 2 it must succeed. In between either result
  // is accepted, as long as the file agrees with it.
  for (uint64_t room = 0; room <= added + 2; ++room) {
    SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
    // Each round starts from the same one-message packet under the same name, which the packet
    // table still knows.
    WriteFile(path, before);
    SetWriteLimit(SysGroup::Packets, room);
    int result = Send("second\r");
    SetWriteLimit(SysGroup::Packets, UINT64_MAX);
    std::string now = ReadFile(path);
    PktFile pkt;
    std::string error;
    EXPECT_TRUE(ReadPacket(now, &pkt, &error)) << error;
    // Success must mean the full append, and failure the old bytes unchanged.
    EXPECT_EQ(now, result == 0 ? after : before);
    if (room < added) {
      EXPECT_NE(result, 0);
    } else if (room == added + 2) {
      EXPECT_EQ(result, 0);
    }
  }
}

}  // namespace
