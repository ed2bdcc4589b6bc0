// SPDX-License-Identifier: GPL-2.0-or-later
// Halbo beside a tosser at work: a message that the tosser is creating while Halbo walks the area
// (counted, with no frame yet; a *.MSG file not yet written whole), a tosser that gives up
// waiting for the lock and writes the base without it, and the lock let go wherever Halbo waits
// for another program or has held it long enough. Halbo is stopped at chosen moments (its pause
// seam), the tosser double acts, and Halbo goes on: no message is lost or sent twice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "addrtext.h"
#include "forwardnode.h"
#include "halbo/packet.h"
#include "tosserdouble.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLinks = {"2:5020/2.0", "2:5020/3.0", "2:5020/1.7"};

std::string MsgId(int i) {
  return "2:5020/9 m" + std::to_string(i);
}

std::vector<TestMsg> Messages(int from, int count) {
  std::vector<TestMsg> msgs;
  for (int i = from; i < from + count; ++i) {
    TestMsg m;
    m.orig = "2:5020/9.0";
    m.subj = "m" + std::to_string(i);
    m.ctrl = "\x01MSGID: " + MsgId(i);
    m.text = "Message " + std::to_string(i) +
             "\r--- Ed\r * Origin: Far away (2:5020/9)\rSEEN-BY: 5020/9\r\x01PATH: 5020/9\r";
    msgs.push_back(m);
  }
  return msgs;
}

// A node with one area of `count` messages to three links, one of them a point, which no SEEN-BY
// spares a message twice.
void Build(ForwardNode* node, word type, bool passThru, int count) {
  bool sq = type == MSGTYPE_SQUISH;
  node->squish += std::string(";Halbo\nEchoArea AREA ") + (sq ? "area -$ " : "area\\ ") +
                  (passThru ? "-0 " : "") + "2:5020/2 3 2:5020/1.7\n";
  node->Add("area", type, Messages(1, count));
}

// Each link has each of `ids` once, and nothing else.
void ExpectOnce(const ForwardNode& node, const std::vector<std::string>& ids) {
  auto got = CopiesByLink(node);
  for (const std::string& link : kLinks) {
    std::map<std::string, int> want;
    for (const std::string& id : ids) want[id] = 1;
    EXPECT_EQ(got[link], want) << link;
  }
}

std::vector<std::string> Ids(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i <= to; ++i) ids.push_back(MsgId(i));
  return ids;
}

std::vector<std::string> Subjects(const ForwardNode& node, word type) {
  std::vector<std::string> out;
  for (const ReadMsg& m : node.Read("area", type)) {
    out.emplace_back(reinterpret_cast<const char*>(m.hdr.subj));
  }
  return out;
}

TosserMessage Tossed(int i) {
  TosserMessage t;
  t.subj = "m" + std::to_string(i);
  t.ctrl = "\x01MSGID: " + MsgId(i);
  t.text = "Tossed " + std::to_string(i) + "\r * Origin: Far away (2:5020/9)\rSEEN-BY: 5020/9\r";
  return t;
}

// A message that the tosser has counted and not yet written, at the end of the area: Halbo
// forwards the others, names it, and keeps the area's mark below it; once it is written, the
// next run forwards it, and only it.
TEST(Tosser, AMessageCountedButNotYetWrittenHoldsTheMarkBelowIt) {
  ForwardNode node;
  Build(&node, MSGTYPE_SQUISH, false, 5);
  std::string base = node.dir / "area";
  UMSGID uid = TosserBeginMessage(base, false);
  ASSERT_NE(uid, 0u);
  RunResult first = node.Run();
  ASSERT_EQ(first.exitCode, 0) << first.out;
  EXPECT_NE(first.out.find("Msg n. 6 cannot be read yet: the area's mark stays below it for the "
                           "next run\n"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(first.out.find("MSGAPI Error"), std::string::npos) << first.out;
  dword hw = 0;
  node.Read("area", MSGTYPE_SQUISH, &hw);
  EXPECT_EQ(hw, 5u);
  ExpectOnce(node, Ids(1, 5));

  ASSERT_TRUE(TosserFinishMessage(base, uid, Tossed(6), false));
  RunResult second = node.Run();
  ASSERT_EQ(second.exitCode, 0) << second.out;
  EXPECT_NE(second.out.find("Public: 1, sent 3"), std::string::npos) << second.out;
  ExpectOnce(node, Ids(1, 6));
  node.Read("area", MSGTYPE_SQUISH, &hw);
  EXPECT_EQ(hw, 6u);
}

// A message that cannot be read is held for only as long as it may still be in creation: among
// the last messages of the area. Further back it is damaged, and the mark passes it with the
// usual lines, so that it never makes a later run read the area again; so it does too once
// enough new messages have come after it.
TEST(Tosser, AMessageThatStaysUnreadableCostsALaterRunLittle) {
  ForwardNode node;
  Build(&node, MSGTYPE_SQUISH, false, 30);
  std::string sqi = node.dir / "area.sqi";
  std::string index = ReadFile(sqi);
  // Messages 3 and 28 lose their frames: old, and young.
  for (int n : {3, 28}) index.replace(static_cast<size_t>(n - 1) * 12, 4, 4, '\0');
  WriteFile(sqi, index);
  RunResult first = node.Run();
  ASSERT_EQ(first.exitCode, 0) << first.out;
  EXPECT_NE(first.out.find("MSGAPI Error: File/Message not found !\n"), std::string::npos);
  EXPECT_EQ(first.out.find("Msg n. 3 "), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Msg n. 28 cannot be read yet"), std::string::npos) << first.out;
  dword hw = 0;
  node.Read("area", MSGTYPE_SQUISH, &hw);
  EXPECT_EQ(hw, 27u);
  std::vector<std::string> sent = Ids(1, 30);
  sent.erase(sent.begin() + 27);
  sent.erase(sent.begin() + 2);
  ExpectOnce(node, sent);

  // Still unreadable, and young: read again, with the two after it.
  RunResult second = node.Run();
  EXPECT_NE(second.out.find("Msg n. 28 cannot be read yet"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("Public: 0, sent 0"), std::string::npos) << second.out;
  // Sixteen new messages later it is old: passed over for good.
  node.Add("area", MSGTYPE_SQUISH, Messages(31, 16));
  RunResult third = node.Run();
  EXPECT_EQ(third.out.find("cannot be read yet"), std::string::npos) << third.out;
  EXPECT_NE(third.out.find("Public: 16, sent 48"), std::string::npos) << third.out;
  node.Read("area", MSGTYPE_SQUISH, &hw);
  EXPECT_EQ(hw, 46u);
  RunResult fourth = node.Run();
  EXPECT_EQ(fourth.out.find("MSGAPI Error"), std::string::npos) << fourth.out;
}

// A tosser that has waited for the lock as long as it does and given up tosses into the base
// while Halbo walks it: Halbo does not write its header and index over the tossed message. It
// reads the base again and marks (or kills) its own messages on it; the tossed message stays,
// and the next run forwards it once.
TEST(Tosser, AMessageTossedWithoutTheLockIsNotWrittenOver) {
  for (bool passThru : {false, true}) {
    SCOPED_TRACE(passThru ? "pass-through" : "kept");
    ForwardNode node;
    Build(&node, MSGTYPE_SQUISH, passThru, 6);
    std::string base = node.dir / "area";
    bool held = false;
    RunResult first = node.RunPaused({"HALBO_TEST_PAUSE=walking:3:6000"}, [&] {
      held = SquishLockHeldElsewhere(base);
      return TosserAddMessage(base, Tossed(7), true);
    });
    ASSERT_EQ(first.exitCode, 0) << first.out;
    EXPECT_TRUE(held) << "Halbo walks the area without its lock";
    std::vector<std::string> kept = {"m7"};
    if (!passThru) kept = {"m1", "m2", "m3", "m4", "m5", "m6", "m7"};
    EXPECT_EQ(Subjects(node, MSGTYPE_SQUISH), kept);
    ExpectOnce(node, Ids(1, 6));
    RunResult second = node.Run();
    ASSERT_EQ(second.exitCode, 0) << second.out;
    ExpectOnce(node, Ids(1, 7));
  }
}

// Once a walk has held its area's lock for its loan, the area is the tosser's for a while: a
// tosser that takes the lock gets it and tosses, in both steps or in one, and Halbo then reads
// the base again and goes on. Nothing is lost or sent twice.
TEST(Tosser, AWalkLetsTheAreaGoAtTheEndOfItsLoan) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    bool twoSteps;
  } cases[] = {
      {"tossed whole", {"HALBO_TEST_LOCK_LOAN=0", "HALBO_TEST_PAUSE=lent:4"}, false},
      {"counted, written later", {"HALBO_TEST_LOCK_LOAN=0", "HALBO_TEST_PAUSE=lent:1"}, true},
      {"in a batch of two",
       {"HALBO_TEST_LOCK_LOAN=0", "HALBO_TEST_BATCH=2", "HALBO_TEST_PAUSE=lent:3"},
       false},
      // The walk reads on without the lock while it leaves the area free.
      {"while the walk reads on", {"HALBO_TEST_LOCK_LOAN=0:1000", "HALBO_TEST_PAUSE=walking:4"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForwardNode node;
    Build(&node, MSGTYPE_SQUISH, false, 8);
    std::string base = node.dir / "area";
    bool free = false;
    UMSGID counted = 0;
    RunResult first = node.RunPaused(c.env, [&] {
      free = !SquishLockHeldElsewhere(base);
      if (c.twoSteps) return (counted = TosserBeginMessage(base, false)) != 0;
      return TosserAddMessage(base, Tossed(9), false);
    });
    ASSERT_EQ(first.exitCode, 0) << first.out;
    EXPECT_TRUE(free);
    if (c.twoSteps) {
      ASSERT_TRUE(TosserFinishMessage(base, counted, Tossed(9), false));
    }
    RunResult second = node.Run();
    ASSERT_EQ(second.exitCode, 0) << second.out;
    ExpectOnce(node, Ids(1, 9));
    EXPECT_EQ(Subjects(node, MSGTYPE_SQUISH).size(), 9u);
  }
}

// While Halbo waits for a packet that another program holds, it holds no area's lock: that
// program may be the tosser, which waits for the area in turn.
TEST(Tosser, NoAreaIsLockedWhileHalboWaitsForAHeldPacket) {
  ForwardNode node;
  Build(&node, MSGTYPE_SQUISH, false, 4);
  uint8_t h[kPacketHeaderSize];
  EncodePacketHeader(MakePacketHeader(NodeAddr{2, 5020, 1, 0}, NodeAddr{2, 5020, 2, 0},
                                      kForwardClock - 3600),
                     h);
  std::string waiting = node.dir / "out.sq/0C000000.OUT";
  WriteFile(waiting, std::string(reinterpret_cast<char*>(h), sizeof h) + std::string(2, '\0'));
  LockHolder mailer(waiting, true);
  ASSERT_TRUE(mailer.held());
  int waits = 0;
  bool locked = false;
  RunResult r = node.RunPaused({"HALBO_TEST_PAUSE=waiting:1"}, [&] {
    ++waits;
    locked = SquishLockHeldElsewhere(node.dir / "area");
    return true;
  });
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(waits, 1);
  EXPECT_FALSE(locked);
  ExpectOnce(node, Ids(1, 4));
}

// What another program does to the base while Halbo is stopped.
enum class Change { PackAll, PackOldestOut, Purge };

// Does `change` to the base at `base`: a packer that keeps every message, one that deletes the
// oldest 15 and renumbers the rest (trying the lock, and going on without it, as Squish's does),
// or a toss into a full area that deletes the oldest 15 and gives their frames to 5 new
// messages (m101 to m105), under the lock unless Halbo holds it (a tosser that gave up waiting).
bool ChangeBase(const std::string& base, Change change) {
  switch (change) {
    case Change::PackAll:
      return PackBase(base, PackOptions{});
    case Change::PackOldestOut:
      return PackBase(base, PackOptions{25, true});
    case Change::Purge: {
      std::vector<TosserMessage> added;
      for (int i = 101; i <= 105; ++i) added.push_back(Tossed(i));
      return PurgeBase(base, 15, added, SquishLockHeldElsewhere(base));
    }
  }
  return false;
}

// A packer or a purge at each point of a run, in an area that keeps its messages, a pass-through
// area and one whose private mail to a remapped point is killed: whatever was read before the
// change reaches each link exactly once over this run and the next, nothing reaches one twice,
// the next run sends only what is new, no message is called damaged, and the base is sound after
// each run. A replaced base is said once, and its marks and kills are made on the new one.
TEST(Tosser, ABasePackedOrPurgedDuringARunLosesNothingAndSendsNothingTwice) {
  struct Point {
    const char* what;
    std::vector<std::string> env;
    int readBefore;  // messages the walk has read when the other program acts
  } points[] = {
      {"during the walk", {"HALBO_TEST_PAUSE=walking:10:1500"}, 10},
      {"in the read without the lock",
       {"HALBO_TEST_LOCK_LOAN=0:100000", "HALBO_TEST_PAUSE=walking:10"},
       10},
      {"between the write of the copies and their commit",
       {"HALBO_TEST_BATCH=10", "HALBO_TEST_PAUSE=written:2:1500"},
       20},
      {"right before the last mark", {"HALBO_TEST_PAUSE=marking:1:1500"}, 40},
  };
  enum class Kind { Kept, PassThrough, Remapped };
  for (Kind kind : {Kind::Kept, Kind::PassThrough, Kind::Remapped}) {
    for (Change change : {Change::PackAll, Change::PackOldestOut, Change::Purge}) {
      for (const Point& at : points) {
        SCOPED_TRACE(std::string(kind == Kind::Kept          ? "kept, "
                                 : kind == Kind::PassThrough ? "pass-through, "
                                                             : "remapped, ") +
                     (change == Change::PackAll         ? "packed, "
                      : change == Change::PackOldestOut ? "packed to 25, "
                                                        : "purged, ") +
                     at.what);
        ForwardNode node;
        std::vector<std::string> links = kLinks;
        if (kind == Kind::Remapped) {
          node.own += "KillRemapped\n";
          node.kibra = "Remap 7 Point Seven\n";
          node.squish += ";Halbo\nEchoArea AREA area -$ 2:5020/2 3 2:5020/1.7\n";
          std::vector<TestMsg> msgs = Messages(1, 40);
          for (TestMsg& m : msgs) {
            m.to = "Point Seven";
            m.attr = MSGPRIVATE;
          }
          node.Add("area", MSGTYPE_SQUISH, msgs);
          links = {"2:5020/1.7"};
        } else {
          Build(&node, MSGTYPE_SQUISH, kind == Kind::PassThrough, 40);
        }
        std::string base = node.dir / "area";
        bool changed = false;
        RunResult first = node.RunPaused(at.env, [&] {
          changed = ChangeBase(base, change);
          return true;
        });
        ASSERT_EQ(first.exitCode, 0) << first.out;
        ASSERT_TRUE(changed);
        EXPECT_EQ(first.out.find("MSGAPI Error"), std::string::npos) << first.out;
        EXPECT_EQ(first.out.find("Error"), std::string::npos) << first.out;
        bool replaced = first.out.find(
                            "Area AREA was replaced by another program during the "
                            "run (a base packer): its marks were made on the new "
                            "base\n") != std::string::npos;
        EXPECT_EQ(replaced, change != Change::Purge) << first.out;
        // Read without the lock, purged message 11 is read again under it: gone (and the walk
        // goes on from there in the base as it is now).
        bool removedSaid = first.out.find(
                               "Area AREA: 1 messages that another program removed "
                               "while the walk read them were passed over\n") != std::string::npos;
        EXPECT_EQ(removedSaid,
                  change == Change::Purge && std::string(at.what) == "in the read without the lock")
            << first.out;
        EXPECT_EQ(BaseSoundness(base), "") << first.out;

        RunResult second = node.Run();
        ASSERT_EQ(second.exitCode, 0) << second.out;
        EXPECT_EQ(second.out.find("Error"), std::string::npos) << second.out;
        EXPECT_EQ(BaseSoundness(base), "") << second.out;
        auto got = CopiesByLink(node);
        std::vector<std::string> left;
        for (const ReadMsg& m : node.Read("area", MSGTYPE_SQUISH)) {
          left.emplace_back(reinterpret_cast<const char*>(m.hdr.subj));
        }
        for (const std::string& link : kLinks) {
          bool recipient = std::find(links.begin(), links.end(), link) != links.end();
          for (int i = 1; i <= 40; ++i) {
            int copies = got[link][MsgId(i)];
            // Read before the change: once; deleted unread: never; still there: once (below).
            if (!recipient) {
              EXPECT_EQ(copies, 0) << link << " m" << i;
            } else if (i <= at.readBefore) {
              EXPECT_EQ(copies, 1) << link << " m" << i;
            } else {
              EXPECT_LE(copies, 1) << link << " m" << i;
            }
          }
          // The purge's new messages are public mail, for every link.
          if (change == Change::Purge) {
            for (int i = 101; i <= 105; ++i) EXPECT_EQ(got[link][MsgId(i)], 1) << link << i;
          }
        }
        // What is left in the base went out, once; what a kill was to take went out and is gone.
        for (const std::string& subj : left) {
          bool tossed = subj.size() == 4 && subj[1] == '1';  // m101 to m105
          for (const std::string& link : tossed ? kLinks : links) {
            EXPECT_EQ(got[link]["2:5020/9 " + subj], 1) << link << " " << subj;
          }
          if (kind == Kind::PassThrough || (kind == Kind::Remapped && !tossed)) {
            ADD_FAILURE() << subj << " left";
          }
        }
        RunResult third = node.Run();
        EXPECT_NE(third.out.find("Public: 0, sent 0, Private: 0, sent 0"), std::string::npos)
            << third.out;
      }
    }
  }
}

// A message that is still in the index and cannot be read is damaged, not removed: read again
// under the lock it is no other, and it keeps its error line (a frame whose id was overwritten,
// and one whose header names another message).
TEST(Tosser, ADamagedSquishMessageKeepsItsErrorLine) {
  for (size_t at : {size_t{0}, size_t{28 + 214}}) {  // the frame id; the UMSGID in its XMSG
    SCOPED_TRACE(at == 0 ? "frame id" : "UMSGID");
    ForwardNode node;
    Build(&node, MSGTYPE_SQUISH, false, 30);
    std::string sqd = node.dir / "area.sqd", index = ReadFile(node.dir / "area.sqi");
    // Message 3's frame, from its index record.
    size_t ofs = static_cast<uint8_t>(index[24]) | static_cast<uint8_t>(index[25]) << 8 |
                 static_cast<uint8_t>(index[26]) << 16 | static_cast<size_t>(index[27]) << 24;
    std::string bytes = ReadFile(sqd);
    bytes[ofs + at] = static_cast<char>(bytes[ofs + at] ^ 0x5A);
    WriteFile(sqd, bytes);
    RunResult r = node.Run();
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("MSGAPI Error: Corrupted file !\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("passed over"), std::string::npos) << r.out;
    std::vector<std::string> sent = Ids(1, 30);
    sent.erase(sent.begin() + 2);
    ExpectOnce(node, sent);
  }
}

// A run killed after a packer replaced the base and before the run marked its messages: the
// journal's notes name them by UMSGID, and the next run marks (or kills) them on the new base
// before it walks, so that it sends nothing again.
TEST(Tosser, ARunKilledAfterAPackMarksItsMessagesOnTheNewBase) {
  for (bool passThru : {false, true}) {
    SCOPED_TRACE(passThru ? "pass-through" : "kept");
    ForwardNode node;
    Build(&node, MSGTYPE_SQUISH, passThru, 30);
    std::string base = node.dir / "area";
    // The second journal block is the batch's settling; its marks come next.
    RunResult first = node.RunPaused({"HALBO_TEST_PAUSE=journaled:2"}, [&] {
      EXPECT_TRUE(PackBase(base, PackOptions{25, false}));
      return false;
    });
    EXPECT_NE(first.exitCode, 0);
    ExpectOnce(node, Ids(1, 30));
    RunResult second = node.Run();
    ASSERT_EQ(second.exitCode, 0) << second.out;
    EXPECT_NE(second.out.find("25 messages whose copies an interrupted run had made durable "
                              "were marked from"),
              std::string::npos)
        << second.out;
    EXPECT_NE(second.out.find("Public: 0, sent 0"), std::string::npos) << second.out;
    ExpectOnce(node, Ids(1, 30));
    EXPECT_EQ(BaseSoundness(base), "");
    EXPECT_EQ(Subjects(node, MSGTYPE_SQUISH).size(), passThru ? 0u : 25u);
  }
}

// A packer caught between its rename of the new .sqd and its rewrite of the .sqi when Halbo is
// to commit an area's marks and kills: the base is left to it, with one line, and nothing is
// written into its index; the next run, once the packer is done, settles the batch on the new
// base from the journal, and sends nothing again.
TEST(Tosser, ABaseHalfwayThroughAPackIsLeftToThePacker) {
  for (bool passThru : {false, true}) {
    SCOPED_TRACE(passThru ? "pass-through" : "kept");
    ForwardNode node;
    Build(&node, MSGTYPE_SQUISH, passThru, 30);
    std::string base = node.dir / "area";
    std::string index;
    RunResult first = node.RunPaused({"HALBO_TEST_PAUSE=marking:1:1500"}, [&] {
      bool packed = PackBase(base, PackOptions{25, false, true});
      index = ReadFile(base + ".sqi");
      return packed;
    });
    ASSERT_EQ(first.exitCode, 0) << first.out;
    EXPECT_NE(first.out.find("Area AREA is held by another program: the next run marks the "
                             "messages of this batch\n"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(first.out.find("Error"), std::string::npos) << first.out;
    EXPECT_EQ(ReadFile(base + ".sqi"), index);
    ExpectOnce(node, Ids(1, 30));
    ASSERT_TRUE(ReindexBase(base));  // the packer goes on
    RunResult second = node.Run();
    ASSERT_EQ(second.exitCode, 0) << second.out;
    // The packer took the scanned bits along from the old frames; the kills it could not.
    bool said = second.out.find("25 messages whose copies an interrupted run had made durable "
                                "were marked from") != std::string::npos;
    EXPECT_EQ(said, passThru) << second.out;
    EXPECT_NE(second.out.find("Public: 0, sent 0"), std::string::npos) << second.out;
    ExpectOnce(node, Ids(1, 30));
    EXPECT_EQ(BaseSoundness(base), "");
    EXPECT_EQ(Subjects(node, MSGTYPE_SQUISH).size(), passThru ? 0u : 25u);
    dword hw = 0;
    node.Read("area", MSGTYPE_SQUISH, &hw);
    EXPECT_EQ(hw, passThru ? 0u : 25u);
  }
}

// A tosser that tries the lock once a period, as Squish does once a second, gets an area that
// Halbo walks within a loan and a period: the walk lets the area go at the end of its loan and
// takes no lock while it reads on without it, not even for the commit points that settle
// meanwhile (one every five messages here), so a try never meets a short lock of Halbo's. A loan
// of 300 ms, 250 ms without the lock, a try every 100 ms: Squish's figures divided by about
// seven, on the host's clock.
TEST(Tosser, ATosserThatTriesOnceASecondGetsTheAreaWithinALoan) {
  ForwardNode node;
  node.realClock = true;
  Build(&node, MSGTYPE_SQUISH, false, 6000);
  std::string base = node.dir / "area";
  std::string waitedFile = node.dir / "waited", freeFile = node.dir / "free";
  std::vector<pid_t> helpers;
  auto spawn = [&](const std::function<void()>& work) {
    pid_t child = fork();
    if (child == 0) {
      work();
      _exit(0);
    }
    helpers.push_back(child);
  };
  RunResult r = node.RunPaused(
      {"HALBO_TEST_LOCK_LOAN=300:250", "HALBO_TEST_BATCH=5", "HALBO_TEST_PAUSE=walking:2"}, [&] {
        // Halbo holds the area now; both begin as it goes on.
        spawn([&] { WriteFile(waitedFile, std::to_string(TossWithRetries(base, 100, 100))); });
        spawn([&] { WriteFile(freeFile, std::to_string(LongestFreeBetweenHolds(base, 1500))); });
        return true;
      });
  for (pid_t child : helpers) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  ASSERT_EQ(r.exitCode, 0) << r.out;
  int64_t waited = std::stoll(ReadFile(waitedFile));
  EXPECT_GE(waited, 0);
  // What is left of the loan, then a try.
  EXPECT_LE(waited, 700);
  // Between two loans the area stays free for as long as the walk reads on without the lock.
  EXPECT_GE(std::stoll(ReadFile(freeFile)), 200);
  ExpectOnce(node, Ids(1, 6000));
}

// A *.MSG file that a tosser has made and not yet written whole (empty, shorter than a header,
// or without its closing NUL, and written just now): the walk ends before it, with one line, and
// the mark stays below it, so that the next run finds it written and forwards it and what came
// after, each once. An old file of that kind is damaged, and passed over as before.
TEST(Tosser, AMsgFileStillBeingWrittenEndsTheWalkBeforeIt) {
  struct Case {
    const char* what;
    std::string bytes;  // of 4.msg
    bool fresh;
  } cases[] = {
      {"empty", "", true},
      {"part of its header", std::string(100, 'h'), true},
      {"its text not yet ended", "", true},
      {"empty, an hour old", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForwardNode node;
    Build(&node, MSGTYPE_SDM, false, 5);  // 2.msg to 6.msg
    std::string file = node.dir / "area/4.msg";
    std::string whole = ReadFile(file);
    std::string bytes = c.bytes;
    if (std::string(c.what) == "its text not yet ended") bytes = whole.substr(0, whole.size() - 9);
    WriteFile(file, bytes);
    int64_t at = c.fresh ? kForwardClock - 2 : kForwardClock - 3600;
    struct utimbuf times = {static_cast<time_t>(at), static_cast<time_t>(at)};
    ASSERT_EQ(utime(file.c_str(), &times), 0);
    RunResult first = node.Run();
    ASSERT_EQ(first.exitCode, 0) << first.out;
    bool said = first.out.find("Msg n. 4 is still being written: it and the messages after it "
                               "are left for the next run\n") != std::string::npos;
    EXPECT_EQ(said, c.fresh) << first.out;
    if (c.fresh) {
      ExpectOnce(node, Ids(1, 2));
      WriteFile(file, whole);
      RunResult second = node.Run();
      ASSERT_EQ(second.exitCode, 0) << second.out;
      ExpectOnce(node, Ids(1, 5));
    } else {
      EXPECT_NE(first.out.find("MSGAPI Error: Corrupted file !\n"), std::string::npos);
      std::vector<std::string> sent = {MsgId(1), MsgId(2), MsgId(4), MsgId(5)};
      ExpectOnce(node, sent);
    }
  }
}

}  // namespace
