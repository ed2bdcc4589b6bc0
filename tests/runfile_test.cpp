// SPDX-License-Identifier: GPL-2.0-or-later
// The run's file in the packet folder, halbo.clk: its lock keeps a second run waiting until the
// first has ended, and it keeps the packet-name clock from one run to the next, so that no run
// waits for the clock at its end and no later run names a packet as an earlier one did.
#include "halbo/runfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "addrtext.h"
#include "forwardnode.h"

namespace fs = std::filesystem;

namespace {

const std::string kWaitLine =
    "Another run of Halbo holds out.sq/halbo.clk: this run waits until it ends, at most 10 "
    "minutes\n";
const std::string kGiveUpLine =
    "Another run of Halbo still holds out.sq/halbo.clk after 10 minutes: this run ends, and "
    "leaves every area and packet as it is\n";

TEST(RunFileRecord, KeepsAValueAndKnowsADamagedOne) {
  for (uint64_t value : {uint64_t{0}, uint64_t{0x6B2A0A503}, kKeptClockMax}) {
    std::string record = EncodeKeptClock(value);
    ASSERT_EQ(record.size(), kKeptRecordSize);
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llX", static_cast<unsigned long long>(value));
    EXPECT_EQ(record.substr(0, 29), "HALBO CLOCK " + std::string(digits) + " ");
    EXPECT_EQ(record.back(), '\n');
    KeptClock kept = DecodeKeptClock(record, record.size());
    EXPECT_EQ(kept.state, KeptState::Valid);
    EXPECT_EQ(kept.value, value);
  }
  const std::string record = EncodeKeptClock(0x6B2A0A503);
  // Any byte changed, a digit by one bit or a letter to lower case, is seen.
  for (size_t i = 0; i < record.size(); ++i) {
    for (char flip : {'\x01', '\x20'}) {
      std::string damaged = record;
      damaged[i] = static_cast<char>(damaged[i] ^ flip);
      EXPECT_EQ(DecodeKeptClock(damaged, damaged.size()).state, KeptState::Damaged)
          << "byte " << i;
    }
  }
  EXPECT_EQ(DecodeKeptClock("", 0).state, KeptState::Missing);
  // A value no clock reaches, however well its check holds: counting on from it could wrap.
  for (uint64_t value : {kKeptClockMax + 1, UINT64_MAX}) {
    EXPECT_EQ(DecodeKeptClock(EncodeKeptClock(value), kKeptRecordSize).state, KeptState::Damaged);
  }
  EXPECT_EQ(DecodeKeptClock(record + "\n", record.size() + 1).state, KeptState::Damaged);
  EXPECT_EQ(DecodeKeptClock(record.substr(0, 37), 37).state, KeptState::Damaged);
  // A file of any other size is damaged whatever its first bytes hold.
  EXPECT_EQ(DecodeKeptClock(record, uint64_t{1} << 40).state, KeptState::Damaged);
}

// Three links, and messages with MSGIDs of their own from a node that is none of them.
std::vector<TestMsg> Messages(const std::string& tag, int from, int count) {
  std::vector<TestMsg> msgs;
  for (int i = from; i < from + count; ++i) {
    TestMsg m;
    m.orig = "2:5020/9.0";
    m.subj = tag + " " + std::to_string(i);
    m.ctrl = "\x01MSGID: 2:5020/9 " + tag + "-" + std::to_string(i);
    msgs.push_back(m);
  }
  return msgs;
}

const char* const kLinks[] = {"2:5020/2.0", "2:5020/3.0", "2:5020/4.0"};

// How many copies of each MSGID each link has in the node's packets.
std::map<std::string, std::map<std::string, int>> Copies(const ForwardNode& node) {
  std::map<std::string, std::map<std::string, int>> copies;
  for (const Packet& p : node.Packets()) {
    for (const PktMessage& m : p.file.messages) {
      for (const std::string& k : m.kludges) {
        if (k.rfind("\x01MSGID: ", 0) == 0) ++copies[Text(p.file.header.dest)][k.substr(8)];
      }
    }
  }
  return copies;
}

// Waits (a minute at most) until the node's log holds `count` lines that say a run waits.
bool WaitForWaitingRuns(const ForwardNode& node, size_t count) {
  const std::string line = kWaitLine.substr(0, kWaitLine.size() - 1);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    size_t seen = 0;
    for (const std::string& l : node.Log()) seen += l == "  <stamp> HLBO " + line;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Every file and folder under the node but its log: bytes and times, so that a write of the
// same bytes, a file made and removed, or a rename shows too.
std::map<std::string, std::string> State(const ForwardNode& node) {
  std::map<std::string, std::string> state;
  for (const auto& e : fs::recursive_directory_iterator(node.dir.path())) {
    std::string name = fs::relative(e.path(), node.dir.path()).string();
    if (name == "halbo.log") continue;
    std::string stamp = std::to_string(e.last_write_time().time_since_epoch().count());
    state[name] = stamp + (e.is_regular_file()
                               ? " " + std::to_string(std::hash<std::string>()(
                                           ReadFile(e.path().string())))
                               : " folder");
  }
  return state;
}

// A run started while another holds the packet folder waits for it; past the bound (reached at
// once on the test's clock, which moves only when the program waits) it ends with code 252 and
// touches nothing: no area, no packet, not the journal that an interrupted run left. Once the
// other run has gone, the next run does all of that.
TEST(RunLock, ARunThatWaitsInVainEndsWithCode252AndTouchesNothing) {
  ForwardNode node;
  node.squish +=
      ";Halbo\nEchoArea SQ sq\\a -$ 2:5020/2 3 4\n;Halbo\nEchoArea MSG msg\\m\\ 2:5020/2 3 4\n";
  node.Add("sq/a", MSGTYPE_SQUISH, Messages("SQ", 0, 1));
  node.Add("msg/m", MSGTYPE_SDM, Messages("MSG", 0, 1));
  ASSERT_EQ(node.Run().exitCode, 0);  // packets and the run file, as a run leaves them
  node.Add("sq/a", MSGTYPE_SQUISH, Messages("SQ", 1, 2));
  node.Add("msg/m", MSGTYPE_SDM, Messages("MSG", 1, 2));
  WriteFile(node.dir / "out.sq/halbo.jnl", "what a run killed in the middle might leave");
  WriteFile(node.dir / "halbo.log", "");
  const std::map<std::string, std::string> before = State(node);

  RunResult r;
  {
    LockHolder holder(node.dir / "out.sq/halbo.clk", true);
    ASSERT_TRUE(holder.held());
    r = node.RunAsWritten();
  }
  EXPECT_EQ(r.exitCode, 252);
  EXPECT_EQ(r.out, kWaitLine + kGiveUpLine);
  // The wait of ten minutes passed on the program's own clock: ten minutes between the lines.
  EXPECT_EQ(ReadFile(node.dir / "halbo.log"),
            "\n  20 Dec 10:00:00 HLBO Begin, Halbo 1.04\n  20 Dec 10:00:00 HLBO " +
                kWaitLine.substr(0, kWaitLine.size() - 1) + "\n  20 Dec 10:10:00 HLBO " +
                kGiveUpLine.substr(0, kGiveUpLine.size() - 1) +
                "\n  20 Dec 10:10:00 HLBO End, Halbo 1.04\n");
  EXPECT_EQ(State(node), before);

  r = node.Run();
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find("Another run"), std::string::npos) << r.out;
  EXPECT_TRUE(FileExists(node.dir / "out.sq/halbo.bad")) << r.out;
  for (const char* link : kLinks) EXPECT_EQ(CountFor(node.Packets(), link), 6u) << link;
}

// On the host's clock: the lock is let go a moment after the second run began to wait; that run
// then goes on as usual.
TEST(RunLock, ARunWaitsForTheRunBeforeItAndThenGoesOn) {
  ForwardNode node;
  node.realClock = true;
  node.squish += ";Halbo\nEchoArea SQ sq\\a -$ 2:5020/2 3 4\n";
  node.Add("sq/a", MSGTYPE_SQUISH, Messages("SQ", 0, 2));
  node.WriteConfigs();
  WriteFile(node.dir / "out.sq/halbo.clk", "");
  auto holder = std::make_unique<LockHolder>(node.dir / "out.sq/halbo.clk", true);
  ASSERT_TRUE(holder->held());
  RunResult r;
  std::thread run([&] { r = node.RunAsWritten(); });
  bool waiting = WaitForWaitingRuns(node, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.reset();
  run.join();
  ASSERT_TRUE(waiting) << "the run never said that it waits: " << r.out;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kWaitLine + "Processing area SQ\nPublic: 2, sent 6, Private: 0, sent 0\n\ndone.\n");
  for (const char* link : kLinks) EXPECT_EQ(CountFor(node.Packets(), link), 2u) << link;
}

// Two runs started at once, a Squish and a *.MSG area of new mail: the lock that the test holds
// until both wait for it makes sure that they do meet; then one of them does the work and the
// other finds nothing new. Each link gets each message once.
TEST(RunLock, TwoRunsAtOnceSendEachMessageOnce) {
  ForwardNode node;
  node.realClock = true;
  node.squish +=
      ";Halbo\nEchoArea SQ sq\\a -$ 2:5020/2 3 4\n;Halbo\nEchoArea MSG msg\\m\\ 2:5020/2 3 4\n";
  node.Add("sq/a", MSGTYPE_SQUISH, Messages("SQ", 0, 3));
  node.Add("msg/m", MSGTYPE_SDM, Messages("MSG", 0, 3));
  node.WriteConfigs();
  WriteFile(node.dir / "out.sq/halbo.clk", "");
  auto holder = std::make_unique<LockHolder>(node.dir / "out.sq/halbo.clk", true);
  ASSERT_TRUE(holder->held());
  RunResult r[2];
  std::thread first([&] { r[0] = node.RunAsWritten(); });
  std::thread second([&] { r[1] = node.RunAsWritten(); });
  bool met = WaitForWaitingRuns(node, 2);
  holder.reset();
  first.join();
  second.join();
  ASSERT_TRUE(met) << r[0].out << r[1].out;

  const std::string sent = "Processing area SQ\nPublic: 3, sent 9, Private: 0, sent 0\n"
                           "Processing area MSG\nPublic: 3, sent 9, Private: 0, sent 0\n\ndone.\n";
  const std::string none = "Processing area SQ\nPublic: 0, sent 0, Private: 0, sent 0\n"
                           "Processing area MSG\nPublic: 0, sent 0, Private: 0, sent 0\n\ndone.\n";
  EXPECT_EQ(r[0].exitCode, 0);
  EXPECT_EQ(r[1].exitCode, 0);
  std::multiset<std::string> outs = {r[0].out, r[1].out};
  EXPECT_EQ(outs, (std::multiset<std::string>{kWaitLine + sent, kWaitLine + none}));
  std::map<std::string, int> once;
  for (const char* tag : {"SQ", "MSG"}) {
    for (int i = 0; i < 3; ++i) once["2:5020/9 " + std::string(tag) + "-" + std::to_string(i)] = 1;
  }
  std::map<std::string, std::map<std::string, int>> copies = Copies(node);
  for (const char* link : kLinks) EXPECT_EQ(copies[link], once) << link;
}

std::string Name(uint64_t value) {
  char name[16];
  std::snprintf(name, sizeof name, "%08llX.OUT", static_cast<unsigned long long>(value & 0xFFFFFFFF));
  return name;
}

// Halbo's run file keeps the counter across runs, on the test's clock that stands still: the next
// run names no packet as the one before did, although the packer took that one's packets, and
// no run waits. A value that cannot be read counts for nothing; a run file that cannot be had at
// all leaves the run as earlier versions made it: unguarded, and waiting at its end.
TEST(RunFileClock, TheCounterGoesOnFromRunToRun) {
  const uint64_t t = static_cast<uint64_t>(kForwardClock) * 16;
  const std::string clk = "out.sq/halbo.clk";
  const std::string ahead =
      "Packet names go on from the value kept in out.sq/halbo.clk, 3600 secs ahead of the clock\n";
  const std::string damaged =
      "The packet-name clock kept in out.sq/halbo.clk is damaged: names start from the clock and "
      "the names of the waiting packets\n";
  const std::string noFile =
      "Error: out.sq/halbo.clk cannot be opened or locked: this run is not kept apart from "
      "another run at once, and waits for its packet names at its end\n";
  std::string flipped = EncodeKeptClock(t + 50);
  flipped[20] = static_cast<char>(flipped[20] ^ 1);
  struct Case {
    const char* what;
    std::function<void(const ForwardNode&)> before;  // what the run file is, or holds, now
    uint64_t first;                                  // the counter's value for the first name
    std::string lineBefore = "";                     // before the areas
    std::string lineAfter = "";                      // before done.
    bool kept = true;                                // the run file holds the counter after it
  } cases[] = {
      {"a fresh node", [](const ForwardNode&) {}, t},
      {"the clock has not moved", [](const ForwardNode&) {}, t + 3},
      {"a value far ahead of the clock",
       [&](const ForwardNode& n) { WriteFile(n.dir / clk, EncodeKeptClock(t + 16 * 3600)); },
       t + 16 * 3600, ahead},
      {"a damaged value", [&](const ForwardNode& n) { WriteFile(n.dir / clk, flipped); }, t,
       damaged},
      {"a huge file",
       [&](const ForwardNode& n) { WriteFile(n.dir / clk, std::string(1 << 20, 'x')); }, t,
       damaged},
      {"a waiting packet above the clock",
       [&](const ForwardNode& n) {
         fs::remove(n.dir / clk);
         ForwardNode other;  // a packet for a node that is no link here, as a run left it
         other.squish += ";Halbo\nEchoArea X sq\\x -$ 2:5020/99\n";
         other.Add("sq/x", MSGTYPE_SQUISH, Messages("X", 0, 1));
         ASSERT_EQ(other.Run().exitCode, 0);
         fs::copy_file(other.dir / ("out.sq/" + Name(t)), n.dir / ("out.sq/" + Name(t + 240)));
       },
       t + 241},
      {"a folder in its place",
       [&](const ForwardNode& n) {
         fs::remove(n.dir / clk);
         fs::create_directory(n.dir / clk);
       },
       t, noFile, "\nWaiting 1 secs.\n", false},
  };
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea SQ sq\\a -$ 2:5020/2 3 4\n";
  int from = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before(node);
    node.Add("sq/a", MSGTYPE_SQUISH, Messages("SQ", from++, 1));
    std::set<std::string> waiting;
    for (const Packet& p : node.Packets()) waiting.insert(p.name);
    RunResult r = node.Run();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.lineBefore + "Processing area SQ\nPublic: 1, sent 3, Private: 0, sent 0\n" +
                         c.lineAfter + "\ndone.\n");
    std::vector<std::string> made;
    for (const Packet& p : node.Packets()) {
      if (waiting.count(p.name) == 0) made.push_back(p.name);
    }
    EXPECT_EQ(made, (std::vector<std::string>{Name(c.first), Name(c.first + 1), Name(c.first + 2)}));
    if (c.kept) {
      EXPECT_EQ(ReadFile(node.dir / clk), EncodeKeptClock(c.first + 3));
    }
    // The packer takes everything.
    for (const auto& e : fs::directory_iterator(node.dir / "out.sq")) {
      if (IsPacketFileName(e.path().filename().string())) fs::remove(e.path());
    }
  }
}

// On the host's clock, twenty short runs in a row, each with a new message for twenty links,
// and a packer that takes every packet away between two runs: the names run ahead of the clock,
// no name comes twice, and no run waits for the clock (the old end-of-run wait alone took a
// second or two each).
TEST(RunFileClock, ShortRunsInARowNeverRepeatANameAndNeverWait) {
  ForwardNode node;
  node.realClock = true;
  std::string links;
  for (int i = 10; i < 30; ++i) links += " 2:5020/" + std::to_string(i);
  node.squish += ";Halbo\nEchoArea SQ sq\\a -$" + links + "\n";
  std::set<std::string> names;
  size_t made = 0;
  double slowest = 0;
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    node.Add("sq/a", MSGTYPE_SQUISH, Messages("SQ", run, 1));
    auto start = std::chrono::steady_clock::now();
    RunResult r = node.Run();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    slowest = std::max(slowest, seconds);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.out.find("Waiting"), std::string::npos) << r.out;
    EXPECT_LT(seconds, 1.0) << r.out;
    for (const Packet& p : node.Packets()) {
      EXPECT_TRUE(names.insert(p.name).second) << p.name << " named twice";
      ++made;
      fs::remove(node.dir / ("out.sq/" + p.name));
    }
  }
  EXPECT_EQ(made, 400u);
  // 400 names in a few seconds: far more than the sixteen a second of the clock, so the counter
  // ran ahead of it, and only the value kept from run to run kept the names apart.
  KeptClock kept = DecodeKeptClock(ReadFile(node.dir / "out.sq/halbo.clk"), kKeptRecordSize);
  ASSERT_EQ(kept.state, KeptState::Valid);
  EXPECT_GT(kept.value, static_cast<uint64_t>(std::time(nullptr)) * 16) << "slowest run " << slowest;
}

}  // namespace
