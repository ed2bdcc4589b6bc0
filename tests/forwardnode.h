// SPDX-License-Identifier: GPL-2.0-or-later
// A node folder for end-to-end runs of Halbo: its configurations, message bases filled through
// the message-base layer, a run of the real program, and the packets and bases read back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "pktread.h"
#include "testutil.h"

// 20 Dec 2026 10:00:00 UTC.
constexpr int64_t kForwardClock = 1797760800;

struct TestMsg {
  std::string from = "Remote User";
  std::string to = "All";
  std::string subj = "Subject";
  std::string orig = "2:5020/2.0";  // zone:net/node.point
  dword attr = 0;
  std::string ctrl = "\x01MSGID: 2:5020/2 12345678";  // \x01-separated, no terminator
  std::string text = "Body\r";
  std::string date = "20 Dec 26  09:00:00";
  bool withNul = true;  // store text and control information with a trailing NUL
};

struct ReadMsg {
  dword number = 0;
  XMSG hdr = {};
  std::string text;  // the bytes the read returned
  std::string ctrl;  // up to the first NUL
};

struct Packet {
  std::string name;
  PktFile file;
};

struct ForwardNode {
  TempDir dir;
  std::string own = "LogFile halbo.log\nSquishCfg squish.cfg\n";
  std::string squish = "Address 2:5020/1\nOutbound out\n";
  std::string kibra;  // written (and named with KibraCfg) when not empty
  bool realClock = false;  // Run on the host's clock, as on a node, instead of the fixed one

  // Appends messages to the area at `path` (relative to the node), creating it if needed.
  void Add(const std::string& path, word type, const std::vector<TestMsg>& msgs) const;
  // Runs halbo -chalbo.cfg in the node folder on the fixed clock (unless realClock), with `env`
  // added to its environment and, when `fileSizeLimit` is not 0, that limit on the size of its
  // files.
  RunResult Run(const std::vector<std::string>& env = {}, uint64_t fileSizeLimit = 0) const;
  // Writes halbo.cfg, squish.cfg and kibra.cfg, as Run does first.
  void WriteConfigs() const;
  // Run without writing the configuration files again: for runs at once, which must not see a
  // file half rewritten.
  RunResult RunAsWritten(const std::vector<std::string>& env = {},
                         uint64_t fileSizeLimit = 0) const;
  // Run, with `onStop` called each time the run stops at the pause seam (HALBO_TEST_PAUSE in
  // `env`): it goes on when that returns true, and is killed when it returns false.
  RunResult RunPaused(const std::vector<std::string>& env,
                      const std::function<bool()>& onStop) const;
  // The run's environment: UTC, the fixed clock (unless realClock) and `env`.
  std::vector<std::string> Environment(const std::vector<std::string>& env) const;
  // The log lines (stamps masked).
  std::vector<std::string> Log() const { return LogLines(ReadFile(dir / "halbo.log")); }
  // Every packet (*.?ut) in the packet folder `folder`, in name order; a packet that does not
  // parse fails the test. With `toMarker`, bytes behind a packet's end marker are not read
  // (ReadPacketToMarker).
  std::vector<Packet> Packets(bool toMarker = false, const std::string& folder = "out.sq") const;
  // The messages of an area, read through the layer; `hw` receives its high-water mark.
  std::vector<ReadMsg> Read(const std::string& path, word type, dword* hw = nullptr) const;
};

// The MSGID kludge's value of a packed message, or "" without one.
std::string MsgIdOf(const PktMessage& m);
// How many copies of each MSGID each link (by its address) has in the node's packet folder.
std::map<std::string, std::map<std::string, int>> CopiesByLink(const ForwardNode& node);

// True for a name such as 0C41F2A0.OUT: eight characters, a dot, and an extension ?UT.
bool IsPacketFileName(const std::string& name);

// The first message of the packet addressed to `dest`, or nullptr.
const PktMessage* MessageFor(const std::vector<Packet>& packets, const char* dest,
                             size_t index = 0);
// The number of messages addressed to `dest` in all packets.
size_t CountFor(const std::vector<Packet>& packets, const char* dest);
