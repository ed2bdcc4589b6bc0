// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end runs of halbo over many areas with a few new messages each, as a node's runs find
// them: the syncs follow the batches and not the areas, a crash in a batch of several areas
// sends again at most what was in flight, a packet that another program takes or holds during
// the run gives way to a new one without a copy lost or sent twice, and each area's lines stay
// together in message order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "addrtext.h"
#include "forwardnode.h"
#include "platform/file.h"

namespace {

namespace fs = std::filesystem;

// A node link, one of our own points and a link in another zone: no SEEN-BY line spares the
// last two a message they had before, so only the marks keep them from getting it twice.
const std::vector<std::string> kLinks = {"2:5020/2.0", "2:5020/1.5", "3:633/1.0"};
const char kLinkWords[] = "2:5020/2 2:5020/1.5 3:633/1";

std::string MsgId(const std::string& tag, int i) {
  return "2:5020/9 " + tag + "-" + std::to_string(i);
}

// Messages of one size from a node that is none of the links.
std::vector<TestMsg> Messages(const std::string& tag, int count) {
  std::vector<TestMsg> msgs;
  for (int i = 0; i < count; ++i) {
    TestMsg m;
    m.orig = "2:5020/9.0";
    m.subj = tag + " " + std::to_string(i);
    m.ctrl = "\x01MSGID: " + MsgId(tag, i);
    m.text = "Text of " + tag + " number " + std::to_string(i) + ".\r" + std::string(200, 'x') +
             "\r--- Ed\r * Origin: Far away (2:5020/9)\rSEEN-BY: 5020/9\r\x01PATH: 5020/9\r";
    msgs.push_back(m);
  }
  return msgs;
}

struct AreaDef {
  std::string tag;
  std::string path;  // relative to the node
  word type;
};

// Lays a *.MSG area out as a tosser leaves a fresh one: its messages from 1.msg up, no
// high-water message, so that Halbo keeps the area's mark in a file of its own.
void RenumberFromOne(const ForwardNode& node, const std::string& path) {
  std::vector<int> numbers;
  for (const auto& e : fs::directory_iterator(node.dir / path)) {
    std::string name = e.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".msg") {
      numbers.push_back(std::stoi(name));
    }
  }
  std::sort(numbers.begin(), numbers.end());
  for (int n : numbers) {
    fs::rename(node.dir / (path + "/" + std::to_string(n) + ".msg"),
               node.dir / (path + "/" + std::to_string(n - 1) + ".msg"));
  }
}

// Gives a *.MSG area its high-water message, with the mark on its first message: the next run
// begins at the second.
void MarkFirst(const ForwardNode& node, const std::string& path) {
  _minf minf{};
  minf.def_zone = 2;
  MsgOpenApi(&minf);
  std::string full = node.dir / path;
  HAREA area = MsgOpenArea(full.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(MsgSetHighWater(area, MsgUidToMsgn(area, 2, UID_NEXT)), 0);
  ASSERT_EQ(MsgCloseArea(area), 0);
  MsgCloseApi();
}

// `squish` Squish areas, `msg` *.MSG areas laid out as a tosser leaves them (1.msg a message),
// `marked` *.MSG areas with their high-water message and `bare` ones with neither (messages from
// 2.msg, no 1.msg), of `each` messages (the first of a marked area's forwarded by an earlier
// run).
std::vector<AreaDef> Build(ForwardNode* node, int squish, int msg, int each, int marked = 0,
                           int bare = 0) {
  std::vector<AreaDef> areas;
  for (int i = 0; i < squish + msg + marked + bare; ++i) {
    bool sq = i < squish;
    bool hw = i >= squish + msg && i < squish + msg + marked;
    bool none = i >= squish + msg + marked;
    std::string kind = sq ? "SQ." : hw ? "HW." : none ? "NO." : "MSG.";
    AreaDef a{kind + std::to_string(i), (sq ? "sq/a" : "msg/a") + std::to_string(i),
              sq ? MSGTYPE_SQUISH : MSGTYPE_SDM};
    node->squish += ";Halbo\nEchoArea " + a.tag + " " + a.path + (sq ? " -$ " : "\\ ") +
                    kLinkWords + "\n";
    node->Add(a.path, a.type, Messages(a.tag, each));
    if (hw) {
      MarkFirst(*node, a.path);
    } else if (!sq && !none) {
      RenumberFromOne(*node, a.path);
    }
    areas.push_back(a);
  }
  return areas;
}

// How many copies of each message each link has, in the packets of `folders` (relative to the
// node), read as a tosser reads them (to the end marker).
std::map<std::string, std::map<std::string, int>> Delivered(const ForwardNode& node,
                                                            const std::vector<std::string>& folders) {
  std::map<std::string, std::map<std::string, int>> got;
  for (const std::string& folder : folders) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(node.dir / folder, ec)) {
      if (e.path().filename().string().find(".OUT") == std::string::npos) continue;
      PktFile p;
      std::string error;
      EXPECT_TRUE(ReadPacketToMarker(ReadFile(e.path().string()), &p, &error))
          << e.path() << ": " << error;
      for (const PktMessage& m : p.messages) ++got[Text(p.header.dest)][MsgIdOf(m)];
    }
  }
  return got;
}

// Every message reached every link (but the first of an area that an earlier run marked); returns
// the copies sent more than once.
int ExpectEachDelivered(const std::map<std::string, std::map<std::string, int>>& got,
                        const std::vector<AreaDef>& areas, int each) {
  int twice = 0;
  for (const std::string& link : kLinks) {
    auto it = got.find(link);
    for (const AreaDef& a : areas) {
      for (int i = a.tag.rfind("HW.", 0) == 0 ? 1 : 0; i < each; ++i) {
        int n = 0;
        if (it != got.end() && it->second.count(MsgId(a.tag, i)) != 0) {
          n = it->second.at(MsgId(a.tag, i));
        }
        EXPECT_GE(n, 1) << MsgId(a.tag, i) << " never reached " << link;
        twice += n > 1 ? n - 1 : 0;
      }
    }
  }
  return twice;
}

// Every file of the areas, by its path under the node (Halbo's mark files too).
std::map<std::string, std::string> Bases(const ForwardNode& node) {
  std::map<std::string, std::string> files;
  for (const char* top : {"sq", "msg"}) {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(node.dir / top, ec)) {
      if (!e.is_regular_file()) continue;
      std::string bytes = ReadFile(e.path().string());
      // A Squish base records the path it was created under, and a high-water message the time
      // it was made, which differ from node to node.
      if (e.path().extension() == ".sqd" && bytes.size() >= 104) bytes.replace(24, 80, 80, '\0');
      if (e.path().filename() == "1.msg" && bytes.find("-=|smapi internal|=-") == 0 &&
          bytes.size() >= 190) {
        bytes.replace(144, 20, 20, '\0');
        bytes.replace(176, 8, 8, '\0');
      }
      files[fs::relative(e.path(), node.dir.path()).string()] = bytes;
    }
  }
  return files;
}

// The names of the files in which two sets of bases differ, or "" when they are the same.
std::string Differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [name, bytes] : a) {
    auto it = b.find(name);
    if (it == b.end() || it->second != bytes) out += name + " ";
  }
  for (const auto& [name, bytes] : b) {
    if (a.count(name) == 0) out += name + " ";
  }
  return out;
}

// The host calls of a run, from HALBO_TEST_SYSCALLS: "<side> <kind>" -> count.
std::map<std::string, uint64_t> Costs(const ForwardNode& node, RunResult* r,
                                      std::vector<std::string> env = {}) {
  std::string file = node.dir / "syscalls.txt";
  env.push_back("HALBO_TEST_SYSCALLS=" + file);
  *r = node.Run(env);
  std::map<std::string, uint64_t> costs;
  std::istringstream lines(ReadFile(file));
  std::string side, kind;
  uint64_t n = 0;
  while (lines >> side >> kind >> n) costs[kind] += n;
  return costs;
}

// Forty areas of two messages fit one batch: where the host refuses its asynchronous I/O, the
// run syncs each of the three packets once and its folders, and the *.MSG rewrites once in the
// journal and once at the end, not once an area. A run that finds nothing new syncs nothing.
// The lines are those of area after area, as a run that settles each area by itself writes them.
TEST(ManyAreas, SyncsFollowTheBatchesNotTheAreas) {
  ForwardNode node;
  std::vector<AreaDef> areas = Build(&node, 20, 20, 2);
  RunResult r;
  std::map<std::string, uint64_t> costs = Costs(node, &r, {"HALBO_TEST_NO_RINGS=1"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string expected;
  for (const AreaDef& a : areas) {
    expected += "Processing area " + a.tag + "\n";
    if (a.type == MSGTYPE_SDM) {
      expected += "Area " + a.tag + ": 1.MSG is a message, so Halbo keeps the area's high-water "
                  "mark in " + a.path + "/halbo.hwm\n";
    }
    expected += "Public: 2, sent 6, Private: 0, sent 0\n";
  }
  EXPECT_EQ(r.out, expected + "\ndone.\n");
  EXPECT_EQ(ExpectEachDelivered(Delivered(node, {"out.sq"}), areas, 2), 0);
  // Three packets, the packet-name clock kept in the run file, the packet folder and the two
  // folders above it, the journal's two blocks (the packets as the batch found them, then its
  // settling with the rewrites) and its folder, one sync of the file system at the end.
  // Without a sync of the whole file system, each file that the batch rewrote is synced (a *.MSG
  // area's two messages and its mark, a Squish area's two files) and each folder where one was
  // made.
  const uint64_t eachFile = SyncsFileSystemAtOnce() ? 0 : 20 * (3 + 1) + 20 * 2;
  EXPECT_LE(costs["sync"], 3u + 1u + 3u + 3u + 1u + eachFile) << r.out;
  EXPECT_FALSE(FileExists(node.dir / "out.sq/halbo.jnl"));

  std::map<std::string, std::string> before = Bases(node);
  RunResult again;
  costs = Costs(node, &again, {"HALBO_TEST_NO_RINGS=1"});
  ASSERT_EQ(again.exitCode, 0) << again.out;
  EXPECT_EQ(costs["sync"], 0u);
  EXPECT_EQ(again.out.find("sent 6"), std::string::npos) << again.out;
  EXPECT_EQ(Differences(Bases(node), before), "");
}

// The process dies inside a batch that spans areas: between two areas of the batch, at its
// commit point (after the packets are written, synced, the messages marked), while the run's
// journal is half written, after its sync, after a write to a Squish base. The next run leaves
// every base as a run without a crash leaves it, and every link has every message once: in
// Squish areas, in *.MSG areas with their high-water message, in those whose mark Halbo keeps in
// its own file, and in those without either, whose high-water message the first commit makes.
TEST(ManyAreas, KilledInABatchOfSeveralAreasSendsNothingTwice) {
  constexpr int kEach = 12;
  ForwardNode reference;
  std::vector<AreaDef> areas = Build(&reference, 2, 3, kEach, 2, 2);
  RunResult first = reference.Run();
  ASSERT_EQ(first.exitCode, 0) << first.out;
  // A batch of about two and a half messages' copies: a commit point every three messages, so
  // that a batch spans areas and an area spans batches.
  uint64_t bytes = 0, copies = 0;
  for (const Packet& p : reference.Packets()) {
    for (const PktMessage& m : p.file.messages) bytes += PackedBytes(m).size(), ++copies;
  }
  uint64_t perMessage = bytes * kLinks.size() / copies;
  std::string batch = "HALBO_TEST_BATCH_BYTES=" + std::to_string(perMessage * 5 / 2);
  ForwardNode clean;
  Build(&clean, 2, 3, kEach, 2, 2);
  ASSERT_EQ(clean.Run({batch}).exitCode, 0);
  std::map<std::string, std::string> done = Bases(clean);

  const char* points[] = {"walked:1",    "walked:3",    "written:2", "synced:3",  "marked:2",
                          "marked:9",    "journal:1",   "journal:4", "journal:7", "journaled:2",
                          "journaled:5", "rewritten:5", "torn:3",    "sqwrite:3", "sqwrite:11"};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    ForwardNode node;
    Build(&node, 2, 3, kEach, 2, 2);
    RunResult crashed = node.Run({batch, std::string("HALBO_TEST_CRASH=") + point});
    ASSERT_EQ(crashed.exitCode, 128 + 9) << crashed.out;
    RunResult next = node.Run({batch});
    ASSERT_EQ(next.exitCode, 0) << next.out;
    EXPECT_FALSE(FileExists(node.dir / "out.sq/halbo.jnl"));
    EXPECT_EQ(Differences(Bases(node), done), "");
    EXPECT_EQ(ExpectEachDelivered(Delivered(node, {"out.sq"}), areas, kEach), 0) << next.out;
  }
}

// A packer at work in the packet folder during the run: it locks each packet it finds and moves
// it away, or it takes the first packet and holds it locked to the end. The run starts new
// packets where it must, and every message reaches every link exactly once.
TEST(ManyAreas, APacketTakenAwayOrHeldDuringTheRunGivesWayToANewOne) {
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "held" : "taken away");
    ForwardNode node;
    std::vector<AreaDef> areas = Build(&node, 30, 10, 6);
    fs::create_directories(node.dir / "sent");
    std::atomic<bool> running{true};
    RunResult r;
    std::thread run([&] {
      r = node.Run({"HALBO_TEST_BATCH_BYTES=4000"});
      running = false;
    });
    std::vector<int> held;
    int moved = 0;
    while (running) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(node.dir / "out.sq", ec)) {
        std::string name = e.path().filename().string();
        // What is not yet a packet (just made, its header still to come) is not taken.
        if (name.find(".OUT") == std::string::npos || (hold && !held.empty())) continue;
        if (e.file_size(ec) < 60) continue;
        int fd = open(e.path().c_str(), O_RDWR);
        if (fd < 0) continue;
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &fl) != 0) {
          close(fd);  // halbo has it: later
          continue;
        }
        if (hold) {
          held.push_back(fd);
        } else {
          fs::rename(e.path(), node.dir / ("sent/" + std::to_string(moved++) + "." + name), ec);
          close(fd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.join();
    for (int fd : held) close(fd);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find("not written"), std::string::npos) << r.out;
    EXPECT_EQ(ExpectEachDelivered(Delivered(node, {"out.sq", "sent"}), areas, 6), 0) << r.out;
    RunResult again = node.Run();
    EXPECT_EQ(again.out.find("sent 18"), std::string::npos) << "sent again: " << again.out;
  }
}

// Two area lines name one base, in another case of its name: the second waits until the first
// has let the base go, finds nothing new, and the base stays whole.
TEST(ManyAreas, TwoLinesForOneBaseNeverHaveItOpenTogether) {
  for (word type : {MSGTYPE_SQUISH, MSGTYPE_SDM}) {
    SCOPED_TRACE(type);
    ForwardNode node;
    bool sq = type == MSGTYPE_SQUISH;
    std::vector<AreaDef> areas = Build(&node, sq ? 1 : 0, sq ? 0 : 1, 4);
    std::string again = areas[0].path;  // the base's own name in capitals: sq/A0, msg/A0
    for (size_t i = again.rfind('/') + 1; i < again.size(); ++i) {
      again[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(again[i])));
    }
    node.squish += ";Halbo\nEchoArea AGAIN " + again + (sq ? " -$ " : "\\ ") + kLinkWords + "\n";
    RunResult r = node.Run({"HALBO_TEST_BATCH_BYTES=100000"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("Processing area AGAIN\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Public: 4, sent 12,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Public: 0, sent 0,"), std::string::npos) << r.out;
    EXPECT_EQ(ExpectEachDelivered(Delivered(node, {"out.sq"}), areas, 4), 0);
    EXPECT_EQ(node.Read(areas[0].path, type).size(), 4u);
  }
}

// The disk fills up at a later commit point than the one an area's messages were read in: the
// failures of each area are written with its own lines, in message order, between its
// "Processing area" line and its summary, and the log holds the same lines in the same order.
TEST(ManyAreas, AnAreasLinesStayTogetherInMessageOrder) {
  ForwardNode node;
  std::vector<AreaDef> areas = Build(&node, 3, 3, 5);
  RunResult r = node.Run({"HALBO_TEST_BATCH_BYTES=6000", "HALBO_TEST_PACKET_SPACE=9000"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("not written for"), std::string::npos) << r.out;
  std::istringstream lines(r.out);
  std::string line, current;
  size_t next = 0;
  long lastNumber = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("Processing area ", 0) == 0) {
      ASSERT_TRUE(current.empty()) << "area " << current << " has no summary before " << line;
      ASSERT_LT(next, areas.size());
      EXPECT_EQ(line, "Processing area " + areas[next].tag);
      current = areas[next++].tag;
      lastNumber = 0;
    } else if (line.rfind("Public: ", 0) == 0) {
      EXPECT_FALSE(current.empty()) << line;
      current.clear();
    } else if (line.rfind("Error: msg n. ", 0) == 0) {
      EXPECT_FALSE(current.empty()) << line << " outside an area";
      long number = std::stol(line.substr(14));
      EXPECT_GE(number, lastNumber) << line << " in " << current;
      lastNumber = number;
    }
  }
  EXPECT_EQ(next, areas.size());
  // The log: the same lines, each after its prefix, between the run's Begin and End lines.
  std::vector<std::string> shown, logged;
  std::istringstream again(r.out);
  while (std::getline(again, line)) {
    if (!line.empty() && line != "done.") shown.push_back(line);
  }
  for (const std::string& l : node.Log()) {
    if (l.rfind("  <stamp> HLBO ", 0) == 0) {
      logged.push_back(l.substr(15));
    }
  }
  ASSERT_GE(logged.size(), 2u);
  logged = std::vector<std::string>(logged.begin() + 1, logged.end() - 1);
  for (size_t i = 0; i < std::max(logged.size(), shown.size()); ++i) {
    ASSERT_EQ(i < logged.size() ? logged[i] : "", i < shown.size() ? shown[i] : "") << i;
  }
}

}  // namespace

namespace {

// A warning about a later area's line is issued while the lines of the areas before it are still
// held for their batch: it comes after every line of those areas, before that area's own, in the
// log as on the console.
TEST(ManyAreas, AWarningAboutALaterAreasLineComesAfterTheAreasBefore) {
  ForwardNode node;
  std::vector<AreaDef> areas = Build(&node, 2, 0, 3);
  node.squish += ";Halbo\nEchoArea R3 sq/r3 -$ 2:5020/2 uplink 2:5020/1.5\n";
  node.Add("sq/r3", MSGTYPE_SQUISH, Messages("R3", 1));
  RunResult r = node.Run({"HALBO_TEST_BATCH_BYTES=1000000"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string warning =
      "Warning: 'uplink' in the line of area R3 is not an address, skipped\n";
  std::string expected;
  for (const AreaDef& a : areas) {
    expected += "Processing area " + a.tag + "\nPublic: 3, sent 9, Private: 0, sent 0\n";
  }
  expected += warning + "Processing area R3\nPublic: 1, sent 2, Private: 0, sent 0\n";
  EXPECT_EQ(r.out.substr(0, r.out.find("\n\n")), expected.substr(0, expected.size() - 1));
  std::string logged;
  for (const std::string& l : node.Log()) {
    if (l.rfind("  <stamp> HLBO ", 0) == 0 && l.find(" HLBO Begin") == std::string::npos &&
        l.find(" HLBO End") == std::string::npos && l.find(" HLBO Waiting") == std::string::npos) {
      logged += l.substr(15) + "\n";
    }
  }
  EXPECT_EQ(logged, expected);
}

}  // namespace

namespace {

// *.MSG areas with neither a high-water message nor Halbo's mark file (a tosser or an editor
// left them so), killed in the middle of the run: the first commit point of each makes its
// high-water message in the journal, so that its mark moves at every commit point, and no link
// gets a message twice, its point and the link in another zone, which no SEEN-BY spares, neither.
TEST(ManyAreas, AMsgAreaWithoutAHighWaterMessageKilledMidRunSendsNothingTwice) {
  constexpr int kEach = 12;
  for (const char* point : {"marked:2", "marked:3", "written:4", "journaled:3", "walked:1"}) {
    SCOPED_TRACE(point);
    ForwardNode node;
    std::vector<AreaDef> areas = Build(&node, 0, 0, kEach, 0, 2);
    ASSERT_FALSE(FileExists(node.dir / (areas[0].path + "/1.msg")));
    RunResult crashed =
        node.Run({"HALBO_TEST_BATCH_BYTES=1500", std::string("HALBO_TEST_CRASH=") + point});
    ASSERT_EQ(crashed.exitCode, 128 + 9) << crashed.out;
    RunResult next = node.Run({"HALBO_TEST_BATCH_BYTES=1500"});
    ASSERT_EQ(next.exitCode, 0) << next.out;
    EXPECT_EQ(ExpectEachDelivered(Delivered(node, {"out.sq"}), areas, kEach), 0) << next.out;
    for (const AreaDef& a : areas) {
      dword hw = 0;
      node.Read(a.path, a.type, &hw);
      EXPECT_EQ(hw, static_cast<dword>(kEach + 1)) << a.tag;  // 2.msg to 13.msg
    }
  }
}

}  // namespace
