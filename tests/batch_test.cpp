// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end runs of halbo for what its batches of copies must keep: the same bytes whatever the
// size of a batch, nothing lost when the process dies at any step of a commit point or the disk
// fills up, and no message marked before its copies are on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "addrtext.h"
#include "forwardnode.h"
#include "halbo/packet.h"
#include "platform/appendqueue.h"

namespace {

const std::vector<std::string> kLinks = {"2:5020/2.0", "2:5020/3.0", "2:5020/4.0"};

struct AreaDef {
  const char* tag;
  const char* path;  // relative to the node
  word type;
  bool passThru;
};

const AreaDef kAreas[] = {
    {"SQ.ONE", "sq/one", MSGTYPE_SQUISH, false},
    {"SQ.PASS", "sq/pass", MSGTYPE_SQUISH, true},
    {"MSG.ONE", "msg/one", MSGTYPE_SDM, false},
    {"MSG.PASS", "msg/pass", MSGTYPE_SDM, true},
};

std::string MsgId(const std::string& tag, int i) {
  return "2:5020/9 " + tag + "-" + std::to_string(i);
}

// Public mail from a node that is none of the links: every link gets every message. Texts grow
// from message to message unless `growth` is 0.
std::vector<TestMsg> Messages(const std::string& tag, int count, int growth = 37) {
  std::vector<TestMsg> msgs;
  for (int i = 0; i < count; ++i) {
    TestMsg m;
    m.orig = "2:5020/9.0";
    m.subj = tag + " message " + std::to_string(i);
    m.ctrl = "\x01MSGID: " + MsgId(tag, i);
    m.text = "Text of message " + std::to_string(i) + " in " + tag +
             ", long enough to fill a packet after a few of them.\r" +
             std::string(static_cast<size_t>(100 + growth * i), 'x') +
             "\r--- Ed\r * Origin: Far away (2:5020/9)\rSEEN-BY: 5020/1 9\r\x01PATH: 5020/9\r";
    msgs.push_back(m);
  }
  return msgs;
}

void Build(ForwardNode* node, int perArea) {
  for (const AreaDef& a : kAreas) {
    node->squish += std::string(";Halbo\nEchoArea ") + a.tag + " " + a.path +
                    (a.type == MSGTYPE_SDM ? "\\ " : " -$ ") + (a.passThru ? "-0 " : "") +
                    "2:5020/2 3 4\n";
    node->Add(a.path, a.type, Messages(a.tag, perArea));
  }
}

// The MSGIDs that each destination has received, in all packets.
// What the packets hold for each link; with `toMarker`, as a tosser reads packets that a killed
// run left (bytes behind the end marker are not read).
std::map<std::string, std::multiset<std::string>> Delivered(const ForwardNode& node,
                                                            bool toMarker = false) {
  std::map<std::string, std::multiset<std::string>> got;
  for (const Packet& p : node.Packets(toMarker)) {
    for (const PktMessage& m : p.file.messages) got[Text(p.file.header.dest)].insert(MsgIdOf(m));
  }
  return got;
}

bool DeliveredToAll(const std::map<std::string, std::multiset<std::string>>& got,
                    const std::string& id) {
  for (const std::string& link : kLinks) {
    auto it = got.find(link);
    if (it == got.end() || it->second.count(id) == 0) return false;
  }
  return true;
}

// A message that its base shows as done (marked, rewritten, killed) has reached every link.
void ExpectDoneOnlyIfDelivered(const ForwardNode& node, int perArea, bool toMarker = false) {
  auto got = Delivered(node, toMarker);
  for (const AreaDef& a : kAreas) {
    std::set<std::string> present;
    for (const ReadMsg& m : node.Read(a.path, a.type)) {
      std::string id = m.ctrl.substr(m.ctrl.find("MSGID: ") + 7);
      present.insert(id);
      bool done = a.type == MSGTYPE_SQUISH ? (m.hdr.attr & MSGSCANNED) != 0
                                           : m.text.find("PATH: 5020/9 1\r") != std::string::npos;
      if (done) {
        EXPECT_TRUE(DeliveredToAll(got, id)) << a.tag << " " << id << " done, not sent";
      }
    }
    for (int i = 0; i < perArea; ++i) {
      std::string id = MsgId(a.tag, i);
      if (present.count(id) == 0) {
        EXPECT_TRUE(a.passThru) << id << " is gone from a base that keeps its messages";
        EXPECT_TRUE(DeliveredToAll(got, id)) << id << " killed, not sent";
      }
    }
  }
}

// After a clean run: every link has every message, the bases hold what they should, and a
// further run sends nothing.
void ExpectAllDone(const ForwardNode& node, int perArea) {
  auto got = Delivered(node);
  for (const AreaDef& a : kAreas) {
    for (int i = 0; i < perArea; ++i) {
      EXPECT_TRUE(DeliveredToAll(got, MsgId(a.tag, i))) << MsgId(a.tag, i);
    }
    dword hw = 0;
    std::vector<ReadMsg> msgs = node.Read(a.path, a.type, &hw);
    EXPECT_EQ(msgs.size(), a.passThru ? 0u : static_cast<size_t>(perArea)) << a.tag;
    for (const ReadMsg& m : msgs) {
      if (a.type == MSGTYPE_SQUISH) {
        EXPECT_TRUE(m.hdr.attr & MSGSCANNED) << a.tag;
      } else {
        EXPECT_NE(m.text.find("PATH: 5020/9 1\r"), std::string::npos) << a.tag;
      }
    }
    if (!a.passThru) {
      EXPECT_EQ(hw, msgs.empty() ? 0 : msgs.back().number) << a.tag;
    }
  }
  RunResult again = node.Run();
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(Delivered(node), got) << "a further run sent something again";
}

// Every file under `dir`, by its path relative to it. A Squish base records the path it was
// created under (bytes 24 to 103 of its header), which differs from node to node.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string bytes = ReadFile(e.path().string());
    if (e.path().extension() == ".sqd" && bytes.size() >= 104) bytes.replace(24, 80, 80, '\0');
    files[std::filesystem::relative(e.path(), dir).string()] = bytes;
  }
  return files;
}

// A packed message as an earlier run wrote it.
PktMessage EarlierMessage(const std::string& subj, const std::string& body) {
  PktMessage m;
  m.type = 2;
  m.date = std::string("19 Dec 26  10:00:00") + '\0';
  m.to = "All";
  m.from = "Earlier";
  m.subj = subj;
  m.body = body;
  return m;
}

// A packet from 2:5020/1 to `dest` as an earlier run left it, with one message.
void PutWaitingPacket(const ForwardNode& node, const std::string& name, const NodeAddr& dest,
                      const std::string& tail = std::string(2, '\0')) {
  uint8_t h[kPacketHeaderSize];
  EncodePacketHeader(MakePacketHeader(NodeAddr{2, 5020, 1, 0}, dest, kForwardClock - 3600), h);
  PktMessage m =
      EarlierMessage("Waiting", "AREA:OLD\r\x01MSGID: 2:5020/1 old\rWaiting since yesterday\r");
  WriteFile(node.dir / ("out.sq/" + name),
            std::string(reinterpret_cast<char*>(h), sizeof h) + PackedBytes(m) + tail);
}

// The same run, whatever the size of its batches and whoever writes the packets, writes the same
// bytes: packets (names, table slots, headers, messages), bases, console and log. A table of two
// packets for three links makes new packets replace known ones; a packet waits from an earlier
// run.
TEST(Batch, SameBytesWhateverTheBatchSize) {
  // A write limit, even one never reached, has the program write its packets itself rather
  // than hand them to the host's background appends.
  const std::string foreground = "HALBO_TEST_PACKET_SPACE=1000000000";
  const std::vector<std::vector<std::string>> modes = {
      {},                               // one batch an area
      {"HALBO_TEST_BATCH=1"},           // every message settled before the next is read
      {"HALBO_TEST_BATCH_BYTES=1"},     // a commit point after every message, pipelined
      {"HALBO_TEST_BATCH_BYTES=3000"},  // a commit point every few messages
      {"HALBO_TEST_BATCH=3"},
      {foreground},
      {foreground, "HALBO_TEST_BATCH_BYTES=3000"},
  };
  std::map<std::string, std::string> first;
  RunResult firstRun;
  for (size_t i = 0; i < modes.size(); ++i) {
    SCOPED_TRACE(i);
    ForwardNode node;
    node.squish += "MaxPkt 2\n";
    Build(&node, 9);
    std::filesystem::remove(node.dir / "msg/one/5.msg");  // a gap in the numbers
    PutWaitingPacket(node, "0C000000.OUT", NodeAddr{2, 5020, 3, 0});
    RunResult r = node.Run(modes[i]);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::map<std::string, std::string> tree = Tree(node.dir.path());
    if (i == 0) {
      first = tree;
      firstRun = r;
      EXPECT_GT(tree.size(), 10u);
      continue;
    }
    EXPECT_EQ(r.out, firstRun.out);
    EXPECT_EQ(r.err, firstRun.err);
    if (tree.size() != first.size()) {
      for (const auto& [n, b] : tree) if (!first.count(n)) ADD_FAILURE() << "extra " << n;
      for (const auto& [n, b] : first) if (!tree.count(n)) ADD_FAILURE() << "missing " << n;
    }
    ASSERT_EQ(tree.size(), first.size());
    for (const auto& [name, bytes] : first) {
      auto it = tree.find(name);
      ASSERT_NE(it, tree.end()) << name;
      EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
  }
}

// Each link has each message exactly once.
void ExpectDeliveredOnce(const ForwardNode& node, int perArea) {
  auto got = Delivered(node);
  for (const AreaDef& a : kAreas) {
    for (int i = 0; i < perArea; ++i) {
      for (const std::string& link : kLinks) {
        EXPECT_EQ(got[link].count(MsgId(a.tag, i)), 1u) << MsgId(a.tag, i) << " to " << link;
      }
    }
  }
}

// The process dies at a step of a commit point: after writing packets, after syncing them, in
// the middle of the journal's write or after its sync, after any write to a Squish base, after
// marking a batch, or in the middle of a packet write. Nothing it marked lacks a copy on disk;
// the next run cuts back the packets of a batch that was not settled and settles one that was,
// and then sends what is left: every link has every message once.
TEST(Batch, KilledAtAnyStepOfACommitPointSendsEachMessageOnce) {
  const char* points[] = {"written:1", "written:4",   "synced:1",    "synced:5",   "journal:2",
                          "journal:5", "journaled:1", "journaled:4", "sqwrite:1",  "sqwrite:4",
                          "sqwrite:9", "sqwrite:17",  "marked:2",    "marked:6",   "torn:1",
                          "torn:2",    "torn:5",      "torn:9",      "walking:13", "walked:3"};
  // And with a journal that begins anew after every few blocks, as a long run's does.
  std::vector<std::vector<std::string>> runs;
  for (const char* point : points) {
    runs.push_back({"HALBO_TEST_BATCH_BYTES=2500", std::string("HALBO_TEST_CRASH=") + point});
  }
  for (const char* point :
       {"journaled:3", "journaled:6", "marked:3", "written:4", "torn:5", "areasynced:2"}) {
    runs.push_back({"HALBO_TEST_BATCH_BYTES=2500", "HALBO_TEST_JOURNAL_RENEW=2000",
                    std::string("HALBO_TEST_CRASH=") + point});
  }
  for (const std::vector<std::string>& env : runs) {
    const std::string point = env.back().substr(env.back().find('=') + 1);
    SCOPED_TRACE(env.size() > 2 ? point + " with a journal begun anew" : point);
    ForwardNode node;
    Build(&node, 8);
    RunResult crashed = node.Run(env);
    ASSERT_EQ(crashed.exitCode, 128 + 9) << crashed.out;
    // A killed run leaves whole packets, with what it was writing, if anything, behind their end
    // markers, and bases that open.
    ExpectDoneOnlyIfDelivered(node, 8, true);

    RunResult clean = node.Run();
    ASSERT_EQ(clean.exitCode, 0) << clean.out;
    if (point.rfind("torn", 0) == 0) {
      EXPECT_NE(clean.out.find("were cut back to where its last whole batch left them"),
                std::string::npos)
          << clean.out;
    }
    EXPECT_FALSE(FileExists(node.dir / "out.sq/halbo.jnl"));
    ExpectDoneOnlyIfDelivered(node, 8);
    ExpectDeliveredOnce(node, 8);
    ExpectAllDone(node, 8);
  }
}

// A packer takes a link's packet away between the write of a batch and its commit point (once
// it is on disk, before the journal says so), and then the run is killed: that packet cannot be
// cut back, so that link gets the batch's messages twice; every other link gets each message
// once.
TEST(Batch, APacketTakenAwayBeforeTheCommitPointIsTheOnlyOneSentTwice) {
  ForwardNode node;
  Build(&node, 8);
  std::filesystem::create_directories(node.dir / "sent");
  std::string taken;
  RunResult crashed =
      node.RunPaused({"HALBO_TEST_BATCH_BYTES=2500", "HALBO_TEST_PAUSE=synced:3"}, [&] {
        for (const Packet& p : node.Packets(true)) {
          if (Text(p.file.header.dest) != "2:5020/3.0") continue;
          taken = p.name;
          std::filesystem::rename(node.dir / ("out.sq/" + p.name), node.dir / ("sent/" + p.name));
        }
        return false;  // and the run is killed
      });
  ASSERT_EQ(crashed.exitCode, 128 + 9) << crashed.out;
  ASSERT_FALSE(taken.empty());
  RunResult clean = node.Run();
  ASSERT_EQ(clean.exitCode, 0) << clean.out;

  PktFile moved;
  std::string error;
  ASSERT_TRUE(ReadPacketToMarker(ReadFile(node.dir / ("sent/" + taken)), &moved, &error)) << error;
  std::multiset<std::string> inMoved;
  for (const PktMessage& m : moved.messages) inMoved.insert(MsgIdOf(m));
  auto got = Delivered(node);
  int twice = 0;
  for (const AreaDef& a : kAreas) {
    for (int i = 0; i < 8; ++i) {
      std::string id = MsgId(a.tag, i);
      for (const std::string& link : kLinks) {
        size_t n = got[link].count(id) + (link == "2:5020/3.0" ? inMoved.count(id) : 0);
        if (link == "2:5020/3.0" && n == 2) {
          ++twice;
          continue;
        }
        EXPECT_EQ(n, 1u) << id << " to " << link;
      }
    }
  }
  // Only the batch in flight goes twice: what the packet had of the batches settled before
  // it went counts once.
  EXPECT_GT(twice, 0);
  EXPECT_LT(twice, static_cast<int>(inMoved.size()));
}

// The run's journal cannot be written (its disk is full, at once or later in the run): the run
// says so once and goes on as every tosser does, at least once: nothing is marked before its
// copies are on disk, and a run with room, or one after a crash, sends the rest.
TEST(Batch, AJournalThatCannotBeWrittenSaysSoOnceAndLosesNothing) {
  const std::string line =
      "The journal out.sq/halbo.jnl cannot be written: should this run be interrupted, some of "
      "its messages may go out twice\n";
  for (const char* crash : {"", "written:3"}) {
    for (const char* space : {"0", "3000"}) {
      SCOPED_TRACE(std::string(space) + " " + crash);
      ForwardNode node;
      Build(&node, 8);
      std::vector<std::string> env = {"HALBO_TEST_BATCH_BYTES=2500",
                                      std::string("HALBO_TEST_JOURNAL_SPACE=") + space};
      if (*crash != '\0') env.push_back(std::string("HALBO_TEST_CRASH=") + crash);
      RunResult full = node.Run(env);
      ASSERT_EQ(full.exitCode, *crash != '\0' ? 128 + 9 : 0) << full.out;
      // A killed run may die before the lines of its areas are written.
      size_t at = full.out.find(line);
      if (*crash == '\0') {
        EXPECT_NE(at, std::string::npos) << full.out;
      }
      EXPECT_EQ(at, full.out.rfind(line)) << full.out;
      ExpectDoneOnlyIfDelivered(node, 8, true);
      RunResult clean = node.Run();
      ASSERT_EQ(clean.exitCode, 0) << clean.out;
      ExpectDoneOnlyIfDelivered(node, 8);
      ExpectAllDone(node, 8);
    }
  }
}

// The messages of the *.MSG area that keeps them, by file name (not the high-water message).
std::map<std::string, std::string> MsgFiles(const ForwardNode& node) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(node.dir / "msg/one")) {
    std::string name = e.path().filename().string();
    if (name != "1.msg" && name.size() > 4 && name.substr(name.size() - 4) == ".msg") {
      files[name] = ReadFile(e.path().string());
    }
  }
  return files;
}

// The process dies at a step of a *.MSG rewrite: inside the journal's own write, after its sync
// and before anything is written in place, in the middle of the in-place writes (done one by one
// for the seam), while the host writes a batch in the background, after the writes are synced
// and before the journal goes. Every message is then either
// as it was or as it is rewritten, whole; the next run completes what the journal holds and
// sends what was not marked, and in the end every message is what a run without a crash makes.
TEST(Batch, KilledAtAnyStepOfARewriteLeavesEveryMessageOldOrNew) {
  const std::vector<std::string> env = {"HALBO_TEST_BATCH_BYTES=2500"};
  ForwardNode reference;
  Build(&reference, 8);
  std::map<std::string, std::string> old = MsgFiles(reference);
  ASSERT_EQ(reference.Run(env).exitCode, 0);
  std::map<std::string, std::string> rewritten = MsgFiles(reference);
  ASSERT_EQ(rewritten.size(), 8u);

  const char* points[] = {"journal:1", "journal:2", "journaled:1", "journaled:3", "inplace:1",
                          "inplace:4", "inplace:7", "rewritten:2", "areasynced:1"};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    ForwardNode node;
    Build(&node, 8);
    std::vector<std::string> crashEnv = env;
    crashEnv.push_back(std::string("HALBO_TEST_CRASH=") + point);
    RunResult crashed = node.Run(crashEnv);
    ASSERT_EQ(crashed.exitCode, 128 + 9) << crashed.out;
    // The host's background writes may be cut in the middle by the crash (after "rewritten"), and
    // the journal completes them; everywhere else no message is half written even before that.
    if (std::string(point).rfind("rewritten", 0) != 0) {
      for (const auto& [name, bytes] : MsgFiles(node)) {
        EXPECT_TRUE(bytes == old[name] || bytes == rewritten[name]) << name << " is torn";
      }
    }
    // One journal for the run, in the packet folder, and none in the area's.
    EXPECT_TRUE(FileExists(node.dir / "out.sq/halbo.jnl"));
    EXPECT_FALSE(FileExists(node.dir / "msg/one/halbo.jnl"));

    RunResult next = node.Run();
    ASSERT_EQ(next.exitCode, 0) << next.out;
    bool completed = next.out.find(
                         "rewrites that an interrupted run left unfinished were "
                         "completed from out.sq/halbo.jnl\n") != std::string::npos;
    bool cut = next.out.find("The journal out.sq/halbo.jnl ended in") != std::string::npos;
    // Or the crash came at a block of a batch before the rewrites: its packets are cut back, or
    // its Squish messages marked.
    bool cutBack = next.out.find("were cut back") != std::string::npos;
    bool marked = next.out.find("had made durable were marked") != std::string::npos;
    EXPECT_EQ(cut, std::string(point).rfind("journal:", 0) == 0) << next.out;
    EXPECT_TRUE(completed || cut || cutBack || marked) << next.out;
    EXPECT_FALSE(FileExists(node.dir / "out.sq/halbo.jnl"));
    EXPECT_EQ(MsgFiles(node), rewritten);
    ExpectDoneOnlyIfDelivered(node, 8);
    ExpectDeliveredOnce(node, 8);
    ExpectAllDone(node, 8);
  }
}

// Under a file-size limit the packets stop growing: each write that does not fit fails, its
// packet is put back to its last whole message, and those messages are left for the next run,
// which sends them.
TEST(Batch, FileSizeLimitLeavesTheRestForTheNextRun) {
  ForwardNode node;
  Build(&node, 8);
  RunResult limited = node.Run({"HALBO_TEST_BATCH_BYTES=1500"}, 6000);
  ASSERT_EQ(limited.exitCode, 0) << limited.out;
  EXPECT_NE(limited.out.find("not written for 2:5020/"), std::string::npos) << limited.out;
  for (const Packet& p : node.Packets())
    EXPECT_LE(ReadFile(node.dir / ("out.sq/" + p.name)).size(), 6000u);
  ExpectDoneOnlyIfDelivered(node, 8);

  RunResult clean = node.Run();
  ASSERT_EQ(clean.exitCode, 0) << clean.out;
  EXPECT_EQ(clean.out.find("not written"), std::string::npos) << clean.out;
  ExpectAllDone(node, 8);
}

// The disk fills up while packets are written: the messages with a copy in a failed flush stay
// unmarked (and the mark of a *.MSG area below the first of them), the others are done, and a
// run with room sends the rest.
TEST(Batch, DiskFullLeavesTheFailedFlushUnmarked) {
  for (const char* space : {"0", "5000", "20000"}) {
    SCOPED_TRACE(space);
    ForwardNode node;
    Build(&node, 8);
    RunResult full =
        node.Run({"HALBO_TEST_BATCH_BYTES=2000", std::string("HALBO_TEST_PACKET_SPACE=") + space});
    ASSERT_EQ(full.exitCode, 0) << full.out;
    EXPECT_NE(full.out.find("not written for 2:5020/"), std::string::npos) << full.out;
    ExpectDoneOnlyIfDelivered(node, 8);
    dword hw = 0;
    std::vector<ReadMsg> msgs = node.Read("msg/one", MSGTYPE_SDM, &hw);
    for (const ReadMsg& m : msgs) {
      bool rewritten = m.text.find("PATH: 5020/9 1\r") != std::string::npos;
      if (m.number <= hw) {
        EXPECT_TRUE(rewritten) << "mark above unsent message " << m.number;
      }
    }

    RunResult clean = node.Run();
    ASSERT_EQ(clean.exitCode, 0) << clean.out;
    ExpectAllDone(node, 8);
  }
}

}  // namespace

namespace {

// The host calls of a run, from HALBO_TEST_SYSCALLS: "<side> <kind>" -> count.
std::map<std::string, uint64_t> Costs(const ForwardNode& node, std::vector<std::string> env = {}) {
  std::string file = node.dir / "syscalls.txt";
  env.push_back("HALBO_TEST_SYSCALLS=" + file);
  RunResult r = node.Run(env);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::map<std::string, uint64_t> costs;
  std::istringstream lines(ReadFile(file));
  std::string side, kind;
  uint64_t n = 0;
  while (lines >> side >> kind >> n) {
    costs[side + " " + kind] = n;
    costs[side] += n;
  }
  return costs;
}

// Copies are written per packet, not per copy: within one batch the packet side costs the same
// for 20 messages as for 300, and a flush costs one open, one lock, one append (with its
// end-marker write) and one sync per packet.
TEST(Batch, PacketSideCostDoesNotGrowWithTheCopies) {
  std::map<std::string, uint64_t> costs[2];
  int sizes[2] = {20, 300};
  for (int i = 0; i < 2; ++i) {
    ForwardNode node;
    node.squish += ";Halbo\nEchoArea BIG sq\\big -$ 2:5020/2 3 4 5 6\n";
    node.Add("sq/big", MSGTYPE_SQUISH, Messages("BIG", sizes[i], 0));
    costs[i] = Costs(node);
    EXPECT_EQ(CountFor(node.Packets(), "2:5020/6.0"), static_cast<size_t>(sizes[i]));
  }
  // How often the run must wait for a sync depends on how fast the disk is; the rest is fixed.
  EXPECT_EQ(costs[0]["packets"] - costs[0]["packets sync"],
            costs[1]["packets"] - costs[1]["packets sync"]);
  // Five new packets: created (exclusive open, header write, close), then one flush each. Their
  // names are made durable once, before the first mark: the packet-name clock written into the
  // run file (opened once in the run, kept open) and synced, the packet folder, and the folders
  // this run made for it (out) with the node's folder that holds them, each opened, synced,
  // closed.
  const uint64_t folders = 3, runFile = 1;
  EXPECT_EQ(costs[1]["packets open"], 5u + 5u + folders + runFile);
  if (BackgroundAppendsAvailable()) {
    // The host appends, commits and syncs each packet on its own workers: one call hands the
    // five over, and the commit point waits at most once for each.
    EXPECT_EQ(costs[1]["packets write"], 5u + 1 + runFile);
    EXPECT_GE(costs[1]["packets sync"], folders + runFile);
    EXPECT_LE(costs[1]["packets sync"], 5u + folders + runFile);
  } else {
    // An append and its commit each, then one sync started per packet and at most one wait for
    // each.
    EXPECT_EQ(costs[1]["packets write"], 5u + 5u * 2 + runFile);
    EXPECT_GE(costs[1]["packets sync"], 5u + folders + runFile);
    EXPECT_LE(costs[1]["packets sync"], 5u * 2 + folders + runFile);
  }
  EXPECT_EQ(costs[1]["packets close"], 5u + 5u + folders);
  // The base side grows by the rewrite of each message's header, and not much more: the base is
  // read ahead in large blocks.
  double perMessage = static_cast<double>(costs[1]["base"] - costs[0]["base"]) / (300 - 20);
  EXPECT_LE(perMessage, 1.1) << costs[0]["base"] << " " << costs[1]["base"];
}

}  // namespace

namespace {

// Packets waiting from before the run are checked the first time a copy goes into them, once
// in the run however many flushes follow: a torn message at the end is cut off and the packet
// goes on, a file that does not read as a packet stays as it is and its link gets a new packet.
TEST(Batch, WaitingPacketsAreCheckedOnceAndRepairedOrLeftAlone) {
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea ONE sq\\one -$ 2:5020/2 3 4\n";
  node.Add("sq/one", MSGTYPE_SQUISH, Messages("ONE", 4));
  std::string torn = PackedBytes(
      EarlierMessage("Torn", "AREA:OLD\rThis one was being written when the run was killed\r"));
  torn.resize(torn.size() / 2);
  PutWaitingPacket(node, "0C000001.OUT", NodeAddr{2, 5020, 2, 0}, torn);
  PutWaitingPacket(node, "0C000002.OUT", NodeAddr{2, 5020, 3, 0},
                   std::string("\x03\x00", 2) + "not a message");
  PutWaitingPacket(node, "0C000003.OUT", NodeAddr{2, 5020, 4, 0});
  std::string foreign = ReadFile(node.dir / "out.sq/0C000002.OUT");

  RunResult r = node.Run({"HALBO_TEST_BATCH=1"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string tornLine =
      "Packet out.sq/0C000001.OUT ended in a torn message: " + std::to_string(torn.size()) +
      " bytes cut off\n";
  std::string foreignLine =
      "Packet out.sq/0C000002.OUT does not end as a packet: left as it is, a new one is started\n";
  EXPECT_EQ(r.out.find(tornLine), r.out.rfind(tornLine)) << r.out;
  EXPECT_NE(r.out.find(tornLine), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(foreignLine), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(foreignLine), r.out.rfind(foreignLine)) << r.out;
  EXPECT_EQ(ReadFile(node.dir / "out.sq/0C000002.OUT"), foreign);
  std::filesystem::remove(node.dir / "out.sq/0C000002.OUT");  // so that the rest reads strictly

  std::vector<Packet> packets = node.Packets();
  ASSERT_EQ(packets.size(), 3u);  // two of the waiting ones and a new one for 2:5020/3
  EXPECT_EQ(packets[0].name, "0C000001.OUT");
  EXPECT_EQ(packets[0].file.messages.size(), 1u + 4u);  // the whole old one, then this run's
  EXPECT_EQ(packets[1].name, "0C000003.OUT");
  EXPECT_EQ(packets[1].file.messages.size(), 1u + 4u);
  EXPECT_EQ(Text(packets[2].file.header.dest), "2:5020/3.0");
  EXPECT_EQ(packets[2].file.messages.size(), 4u);
}

}  // namespace
