// SPDX-License-Identifier: GPL-2.0-or-later
// Squish bases through the message-base layer: the reference base read and rebuilt byte for
// byte, round trips, the walk with kills, the current position, the high-water mark, max_msg,
// the byte-0 lock against another process, the cost of each call, the read-ahead of a locked walk
// (its cost, its coherence with our writes, its end at the lock boundary), a base of 2,000,000
// messages, and UMSGID lookups.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>

#include "msgapi/format.h"
#include "msgapi/internal.h"
#include "msgapi_util.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "testutil.h"
#include "tosserdouble.h"

namespace {

class SquishTest : public MsgApiTest {
 protected:
  TempDir dir;
  std::string base = dir / "echo";

  HAREA Open(word mode = MSGAREA_NORMAL) { return MsgOpenArea(base.c_str(), mode, MSGTYPE_SQUISH); }

  // A fresh base with messages subjected "m1".."mN".
  HAREA Fill(int n, size_t textSize = 40) {
    HAREA area = Open(MSGAREA_CREATE);
    EXPECT_NE(area, nullptr);
    for (int i = 1; i <= n; ++i) {
      std::string text = Cat("Text ", std::to_string(i), "\r", std::string(textSize, 'x'));
      AppendMessage(area, SimpleXmsg("Writer", "All", Cat("m", std::to_string(i))), text,
                    Cat("\x01MSGID: 2:5020/2 ", std::to_string(i)));
    }
    return area;
  }

  std::string Subject(HAREA area, dword n) {
    ReadBack r = ReadMessage(area, n);
    return r.opened ? FieldString(r.x.subj, sizeof r.x.subj) : "";
  }

  std::vector<std::string> Subjects(HAREA area) {
    std::vector<std::string> out;
    for (dword n = 1; n <= area->num_msg; ++n) out.push_back(Subject(area, n));
    return out;
  }
};

TEST_F(SquishTest, ReferenceBaseReadsAsTheOtherImplementationReadsIt) {
  // Upper-case names on disk and a DOS-style path with backslashes both find the base.
  WriteFile(dir / "ECHO.SQD", ReadFile(DataPath("msgapi/echo.sqd")));
  WriteFile(dir / "ECHO.SQI", ReadFile(DataPath("msgapi/echo.sqi")));
  std::string dosPath = base;
  for (char& c : dosPath) c = c == '/' ? '\\' : c;
  HAREA area = MsgOpenArea(dosPath.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
  ASSERT_NE(area, nullptr) << msgapierr;
  Dump dump = ParseDump(ReadFile(DataPath("msgapi/echo.dump.txt")));
  ASSERT_EQ(dump.msgs.size(), 5u);
  EXPECT_EQ(std::to_string(area->num_msg), dump.area["num_msg"]);
  EXPECT_EQ(std::to_string(area->high_msg), dump.area["high_msg"]);
  EXPECT_EQ(std::to_string(MsgGetHighWater(area)), dump.area["hwm"]);
  EXPECT_EQ(area->high_water, 2u);
  EXPECT_EQ(area->type, MSGTYPE_SQUISH);
  for (const DumpMsg& m : dump.msgs) {
    SCOPED_TRACE(m.msgnum);
    ReadBack r = ReadMessage(area, m.msgnum);
    ASSERT_TRUE(r.opened) << r.err;
    EXPECT_EQ(r.number, m.msgnum);
    EXPECT_EQ(r.x.umsgid, m.umsgid);
    EXPECT_EQ(r.x.attr, m.attr);
    EXPECT_EQ(FieldString(r.x.from, 36), m.from);
    EXPECT_EQ(FieldString(r.x.to, 36), m.to);
    EXPECT_EQ(FieldString(r.x.subj, 72), m.subj);
    EXPECT_EQ(FieldString(r.x.__ftsc_date, 20), m.ftsc);
    EXPECT_EQ(std::memcmp(&r.x.orig, &m.orig, sizeof m.orig), 0);
    EXPECT_EQ(std::memcmp(&r.x.dest, &m.dest, sizeof m.dest), 0);
    EXPECT_EQ(r.x.date_written.date, m.written.date);
    EXPECT_EQ(r.x.date_written.time, m.written.time);
    EXPECT_EQ(r.x.date_arrived.date, m.arrived.date);
    EXPECT_EQ(r.x.date_arrived.time, m.arrived.time);
    EXPECT_EQ(r.x.utc_ofs, m.utcOfs);
    EXPECT_EQ(r.x.replyto, m.replyto);
    EXPECT_EQ(r.ctrlLen, m.ctrlLen);
    EXPECT_EQ(r.ctrl, m.ctrl);
    EXPECT_EQ(r.textLen, m.textLen);
    EXPECT_EQ(r.got, m.read);
    EXPECT_EQ(r.text, m.text);
  }
  EXPECT_EQ(MsgCloseArea(area), 0);
  // Reading changed nothing.
  EXPECT_EQ(ReadFile(dir / "ECHO.SQD"), ReadFile(DataPath("msgapi/echo.sqd")));
  EXPECT_EQ(ReadFile(dir / "ECHO.SQI"), ReadFile(DataPath("msgapi/echo.sqi")));
}

TEST_F(SquishTest, BuildingTheReferenceMessagesGivesTheReferenceBytes) {
  // The reference: five messages appended, the third killed, a sixth appended into its frame,
  // the mark set to message 2. The third is not in the dump; only its frame size (414) matters.
  Dump dump = ParseDump(ReadFile(DataPath("msgapi/echo.dump.txt")));
  HAREA area = Open(MSGAREA_CREATE);
  ASSERT_NE(area, nullptr);
  auto add = [&](const DumpMsg& m) {
    EXPECT_NE(AppendMessage(area, XmsgOf(m), m.text, m.ctrl), 0u) << msgapierr;
  };
  add(dump.msgs[0]);
  add(dump.msgs[1]);
  XMSG third = SimpleXmsg("Killer", "All", "Three");
  std::string ctrl3 = "\x01MSGID: 2:5020/3 00000003";
  EXPECT_NE(AppendMessage(area, third, std::string(176 - ctrl3.size(), 't'), ctrl3), 0u);
  add(dump.msgs[2]);
  add(dump.msgs[3]);
  ASSERT_EQ(MsgKillMsg(area, 3), 0);
  add(dump.msgs[4]);
  ASSERT_EQ(MsgSetHighWater(area, 2), 0);
  ASSERT_EQ(MsgCloseArea(area), 0);

  std::string ours = ReadFile(base + ".sqd"), ref = ReadFile(DataPath("msgapi/echo.sqd"));
  EXPECT_EQ(ReadFile(base + ".sqi"), ReadFile(DataPath("msgapi/echo.sqi")));
  ASSERT_EQ(ours.size(), ref.size());
  // The header field by field, except the base name (a path of each writer's own).
  EXPECT_EQ(ours.substr(0, 24), ref.substr(0, 24));
  EXPECT_EQ(ours.substr(104, 152), ref.substr(104, 152));
  // Every frame: its header and the bytes in use; a reused frame's slack holds old bytes.
  for (size_t ofs = 256; ofs < ref.size();) {
    SqFrame f = DecodeFrame(reinterpret_cast<const byte*>(ref.data() + ofs));
    SCOPED_TRACE(ofs);
    EXPECT_EQ(ours.substr(ofs, 28 + f.msg_length), ref.substr(ofs, 28 + f.msg_length));
    ofs += 28 + f.frame_length;
  }
}

TEST_F(SquishTest, RoundTripsOfNewMessages) {
  struct Case {
    std::string to, text, ctrl;
    dword totlen;
  } cases[] = {
      {"All", "Hello\r", "\x01MSGID: 1", 0},
      {"Sysop", "", "", 0},
      {"Nobody", "With NUL\r", "", 10},  // totlen beyond the text: the rest reads as zeros
      {std::string(40, 'N'), std::string(20000, 'L'), std::string(500, 'C'), 0},
  };
  HAREA area = Open(MSGAREA_CRIFNEC);
  ASSERT_NE(area, nullptr);
  for (const Case& c : cases) {
    ASSERT_NE(AppendMessage(area, SimpleXmsg("Me", c.to, "s"), c.text, c.ctrl, c.totlen), 0u);
  }
  ASSERT_EQ(MsgCloseArea(area), 0);
  area = Open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(area->num_msg, 4u);
  for (dword n = 1; n <= 4; ++n) {
    const Case& c = cases[n - 1];
    ReadBack r = ReadMessage(area, n);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.x.umsgid, n);
    EXPECT_EQ(r.x.attr, MSGUID);
    EXPECT_EQ(FieldString(r.x.to, 36), c.to.substr(0, 35));
    std::string text = c.text;
    if (c.totlen > text.size()) text.resize(c.totlen, '\0');
    EXPECT_EQ(r.text, text);
    EXPECT_EQ(r.ctrl, c.ctrl);
  }
  // Reads with an offset and short buffers: the true count, a NUL only where there is room.
  HMSG msg = MsgOpenMsg(area, MOPEN_READ, 1);
  ASSERT_NE(msg, nullptr);
  byte text[8], ctrl[4];
  std::memset(text, 'z', sizeof text);
  EXPECT_EQ(MsgReadMsg(msg, nullptr, 2, 8, text, 4, ctrl), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 5), std::string("llo\r\0", 5));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ctrl), 4), "\x01MSG");
  EXPECT_EQ(MsgReadMsg(msg, nullptr, 100, 8, text, 0, nullptr), 0u);
  EXPECT_EQ(MsgCloseMsg(msg), 0);
}

TEST_F(SquishTest, RewritingTheHeaderChangesOnlyTheHeaderAndItsIndexRecord) {
  HAREA area = Fill(3);
  std::string before = ReadFile(base + ".sqd"), indexBefore = ReadFile(base + ".sqi");
  ASSERT_EQ(MsgLock(area), 0);
  ReadBack r = ReadMessage(area, 2);
  HMSG msg = MsgOpenMsg(area, MOPEN_WRITE, 2);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(MsgReadMsg(msg, nullptr, 0, 0, nullptr, 0, nullptr), dword(-1));  // write only
  EXPECT_EQ(msgapierr, MERR_EACCES);
  XMSG x = r.x;
  x.attr |= MSGSCANNED | MSGSENT | MSGREAD;
  ASSERT_EQ(MsgWriteMsg(msg, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(MsgCloseMsg(msg), 0);
  EXPECT_EQ(MsgUnlock(area), 0);

  std::string after = ReadFile(base + ".sqd"), indexAfter = ReadFile(base + ".sqi");
  ASSERT_EQ(after.size(), before.size());
  size_t frame = GetDword(reinterpret_cast<const byte*>(indexBefore.data()) + 12);
  for (size_t i = 0; i < after.size(); ++i) {
    bool inXmsg = i >= frame + 28 && i < frame + 28 + 238;
    if (!inXmsg && after[i] != before[i]) ADD_FAILURE() << "byte " << i << " changed";
  }
  EXPECT_EQ(GetDword(reinterpret_cast<const byte*>(after.data()) + frame + 28),
            MSGUID | MSGSCANNED | MSGSENT | MSGREAD);
  // Only the hash's MSGREAD bit changed in the index.
  EXPECT_EQ(indexAfter.substr(0, 20), indexBefore.substr(0, 20));
  EXPECT_EQ(GetDword(reinterpret_cast<const byte*>(indexAfter.data()) + 20), 0x8000682Cu);
  EXPECT_EQ(indexAfter.substr(24), indexBefore.substr(24));
  ReadBack again = ReadMessage(area, 2);
  EXPECT_EQ(again.text, r.text);
  EXPECT_EQ(again.ctrl, r.ctrl);
}

TEST_F(SquishTest, ReplacingAMessageKeepsItsNumberAndUmsgid) {
  HAREA area = Fill(3);
  struct Case {
    size_t textSize;
    bool movesToEnd;
  } cases[] = {{5000, true}, {10, false}};  // bigger: a new frame; smaller: its own frame again
  for (const Case& c : cases) {
    std::string sqd = ReadFile(base + ".sqd");
    dword end = GetDword(reinterpret_cast<const byte*>(sqd.data()) + 120);
    dword cur = area->cur_msg;
    HMSG msg = MsgOpenMsg(area, MOPEN_CREATE, 2);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(area->cur_msg, cur);  // CREATE leaves the position alone
    XMSG x = SimpleXmsg("Me", "Sysop", "replaced");
    std::string text(c.textSize, 'R');
    ASSERT_EQ(MsgWriteMsg(msg, 0, &x, reinterpret_cast<byte*>(text.data()), 4,
                          static_cast<dword>(text.size()), 0, nullptr),
              0);
    ASSERT_EQ(MsgWriteMsg(msg, 1, nullptr, reinterpret_cast<byte*>(text.data()) + 4,
                          static_cast<dword>(text.size()) - 4, 0, 0, nullptr),
              0);
    // Appending past the capacity fails instead of dropping text.
    EXPECT_EQ(MsgWriteMsg(msg, 1, nullptr, reinterpret_cast<byte*>(text.data()), 1, 0, 0, nullptr),
              -1);
    EXPECT_EQ(msgapierr, MERR_TOOBIG);
    EXPECT_EQ(MsgCloseMsg(msg), 0);
    EXPECT_EQ(x.umsgid, 2u);
    ASSERT_EQ(area->num_msg, 3u);
    ReadBack r = ReadMessage(area, 2);
    EXPECT_EQ(r.x.umsgid, 2u);
    EXPECT_EQ(r.text, text);
    EXPECT_EQ(FieldString(r.x.subj, 72), "replaced");
    EXPECT_EQ(Subjects(area), (std::vector<std::string>{"m1", "replaced", "m3"}));
    std::string after = ReadFile(base + ".sqd");
    EXPECT_EQ(GetDword(reinterpret_cast<const byte*>(after.data()) + 120) > end, c.movesToEnd);
  }
}

TEST_F(SquishTest, KillRenumbersAndMovesTheCurrentPosition) {
  struct Case {
    dword cur, kill, curAfter;
    const char* next;
  } cases[] = {
      {3, 2, 2, "m4"},  // before the current one
      {3, 3, 2, "m4"},  // the current one
      {1, 1, 0, "m2"},  // the current one, first
      {3, 4, 3, "m5"},  // after the current one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill);
    HAREA area = Fill(5);
    HMSG msg = MsgOpenMsg(area, MOPEN_READ, c.cur);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(MsgCloseMsg(msg), 0);
    ASSERT_EQ(MsgKillMsg(area, c.kill), 0);
    EXPECT_EQ(area->cur_msg, c.curAfter);
    EXPECT_EQ(area->num_msg, 4u);
    EXPECT_EQ(area->high_msg, 4u);
    ReadBack next = ReadMessage(area, MSGNUM_NEXT);
    EXPECT_EQ(FieldString(next.x.subj, 72), c.next);
    EXPECT_EQ(MsgKillMsg(area, MSGNUM_CUR), -1);  // the special numbers are not accepted
    EXPECT_EQ(msgapierr, MERR_NOENT);
    EXPECT_EQ(MsgCloseArea(area), 0);
    RemoveFile(base + ".sqd");
    RemoveFile(base + ".sqi");
  }
}

// The scan's walk: open hw+1, then MSGNUM_NEXT up to high_msg, killing or rewriting the
// current message in between, all under the lock.
std::vector<std::string> Walk(HAREA area, const std::set<std::string>& kill) {
  std::vector<std::string> seen;
  EXPECT_EQ(MsgLock(area), 0);
  dword hw = MsgGetHighWater(area), high = area->high_msg;
  for (dword k = hw + 1; k <= high; ++k) {
    HMSG msg = MsgOpenMsg(area, MOPEN_READ, k == hw + 1 ? k : MSGNUM_NEXT);
    if (msg == nullptr) {
      seen.push_back("!");
      continue;
    }
    dword number = area->cur_msg;
    XMSG x{};
    byte text[100];
    EXPECT_NE(MsgReadMsg(msg, &x, 0, sizeof text - 1, text, 0, nullptr), dword(-1));
    MsgCloseMsg(msg);
    std::string subj = FieldString(x.subj, 72);
    seen.push_back(subj);
    if (kill.count(subj) != 0) {
      EXPECT_EQ(MsgKillMsg(area, number), 0);
    } else {
      x.attr |= MSGSCANNED | MSGSENT;
      HMSG w = MsgOpenMsg(area, MOPEN_WRITE, number);
      EXPECT_NE(w, nullptr);
      EXPECT_EQ(MsgWriteMsg(w, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
      MsgCloseMsg(w);
    }
  }
  EXPECT_EQ(MsgSetHighWater(area, area->high_msg), 0);
  EXPECT_EQ(MsgUnlock(area), 0);
  return seen;
}

TEST_F(SquishTest, WalkWithKillsVisitsEveryMessageOnce) {
  struct Case {
    dword hw;
    std::set<std::string> kill;
    std::vector<std::string> left;
  } cases[] = {
      {2, {}, {"m1", "m2", "m3", "m4", "m5", "m6"}}, {2, {"m3"}, {"m1", "m2", "m4", "m5", "m6"}},
      {2, {"m4", "m6"}, {"m1", "m2", "m3", "m5"}},   {2, {"m3", "m4", "m5", "m6"}, {"m1", "m2"}},
      {0, {"m1", "m2", "m3", "m4", "m5", "m6"}, {}}, {0, {"m1", "m3", "m5"}, {"m2", "m4", "m6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill.size());
    HAREA area = Fill(6);
    ASSERT_EQ(MsgSetHighWater(area, c.hw), 0);
    ASSERT_EQ(MsgCloseArea(area), 0);
    area = Open();
    ASSERT_NE(area, nullptr);
    std::vector<std::string> expect;
    for (dword i = c.hw + 1; i <= 6; ++i) expect.push_back(Cat("m", std::to_string(i)));
    EXPECT_EQ(Walk(area, c.kill), expect);
    EXPECT_EQ(MsgCloseArea(area), 0);
    area = Open();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(Subjects(area), c.left);
    EXPECT_EQ(MsgGetHighWater(area), area->num_msg);
    for (dword n = c.hw + 1; n <= area->num_msg; ++n) {
      EXPECT_NE(ReadMessage(area, n).x.attr & MSGSCANNED, 0u) << n;
    }
    // A second walk finds nothing new.
    EXPECT_EQ(Walk(area, {}), std::vector<std::string>{});
    EXPECT_EQ(MsgCloseArea(area), 0);
    RemoveFile(base + ".sqd");
    RemoveFile(base + ".sqi");
  }
}

// A process that dies while it holds the lock, whatever it had killed: the files on disk describe
// one state of the base, the one before its kills or the one its last commit wrote, so that no
// message that it did not kill is lost, and the base takes kills and new messages again.
TEST_F(SquishTest, KillsUnderTheLockLeaveTheBaseWholeWhereverTheProcessDies) {
  struct Case {
    const char* what;
    int killed;     // messages killed from the front under the lock
    int committed;  // of those, killed before the commit
    std::vector<std::string> left;
  } cases[] = {
      {"kills, then death", 3, 0, {"m1", "m2", "m3", "m4", "m5", "m6"}},
      {"kills, a commit, then death", 3, 3, {"m4", "m5", "m6"}},
      {"kills, a commit, one kill more, then death", 4, 3, {"m4", "m5", "m6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HAREA area = Fill(6);
    ASSERT_EQ(MsgCloseArea(area), 0);
    pid_t pid = fork();
    if (pid == 0) {
      HAREA a = Open();
      if (a == nullptr || MsgLock(a) != 0) _exit(2);
      for (int i = 0; i < c.killed; ++i) {
        if (i == c.committed && c.committed > 0 && MsgCommitArea(a) != 0) _exit(3);
        if (MsgKillMsg(a, 1) != 0) _exit(4);
      }
      if (c.killed == c.committed && MsgCommitArea(a) != 0) _exit(3);
      _exit(0);  // no unlock, no close: as a process that is killed
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    area = Open();
    ASSERT_NE(area, nullptr) << msgapierr;
    EXPECT_EQ(Subjects(area), c.left);
    // A whole base: it takes a kill and a new message, and reads back as it should.
    ASSERT_EQ(MsgKillMsg(area, 1), 0);
    EXPECT_NE(AppendMessage(area, SimpleXmsg("W", "All", "new"), "Hi\r", ""), 0u);
    std::vector<std::string> after(c.left.begin() + 1, c.left.end());
    after.push_back("new");
    EXPECT_EQ(Subjects(area), after);
    ASSERT_EQ(MsgCloseArea(area), 0);
    area = Open();
    ASSERT_NE(area, nullptr) << msgapierr;
    EXPECT_EQ(Subjects(area), after);
    ASSERT_EQ(MsgCloseArea(area), 0);
    RemoveFile(base + ".sqd");
    RemoveFile(base + ".sqi");
  }
}

// The Squish writes that the child has made so far, and the one after which it dies.
int g_sqWrites = 0;
int g_sqDieAt = 0;

void DieAtSquishWrite(const char* name) {
  if (std::string(name) == "sqwrite" && ++g_sqWrites == g_sqDieAt) _exit(0);
}

// A commit under the lock that dies after any one of its writes (the scanned bits, the links
// around killed messages, the index, the header, the cut of the index, the free chain): the base
// opens, for this layer and for a reader that takes the header's count (the index file holds
// that many records), reads as before the commit or as after it, and takes new changes.
TEST_F(SquishTest, ACommitDyingAfterAnyOfItsWritesLeavesABaseThatOpensAsBeforeOrAfter) {
  const std::vector<std::string> before = {"m1", "m2", "m3", "m4", "m5", "m6"};
  const std::vector<std::string> after = {"m1", "m2", "m4", "m6"};
  bool reachedTheEnd = false;
  for (int k = 1; !reachedTheEnd && k < 100; ++k) {
    SCOPED_TRACE(k);
    HAREA area = Fill(6);
    ASSERT_EQ(MsgCloseArea(area), 0);
    pid_t pid = fork();
    if (pid == 0) {
      g_sqWrites = 0;
      g_sqDieAt = k;
      MsgTestHooks hooks;
      hooks.point = DieAtSquishWrite;
      MsgSetTestHooks(hooks);
      HAREA a = Open();
      if (a == nullptr || MsgLock(a) != 0) _exit(2);
      for (dword n : {1u, 2u}) {
        HMSG m = MsgOpenMsg(a, MOPEN_WRITE, n);
        ReadBack r = ReadMessage(a, n);
        r.x.attr |= MSGSCANNED | MSGSENT;
        if (m == nullptr || MsgWriteMsg(m, 0, &r.x, nullptr, 0, 0, 0, nullptr) != 0) _exit(3);
        MsgCloseMsg(m);
      }
      if (MsgKillMsg(a, 3) != 0 || MsgKillMsg(a, 4) != 0) _exit(4);  // m3, then m5
      if (MsgSetHighWater(a, 4) != 0 || MsgCommitArea(a) != 0) _exit(5);
      _exit(1);  // every write done: no later k dies anywhere
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1) << WEXITSTATUS(status);
    reachedTheEnd = WEXITSTATUS(status) == 1;

    std::string sqd = ReadFile(base + ".sqd");
    ASSERT_GE(sqd.size(), kBaseHeaderSize);
    SqBase h = DecodeBase(reinterpret_cast<const byte*>(sqd.data()));
    EXPECT_GE(ReadFile(base + ".sqi").size(), size_t{h.num_msg} * kIndexRecordSize);
    area = Open();
    ASSERT_NE(area, nullptr) << msgapierr;
    std::vector<std::string> now = Subjects(area);
    EXPECT_TRUE(now == before || now == after) << ::testing::PrintToString(now);
    for (dword n = 1; n <= area->num_msg; ++n) EXPECT_TRUE(ReadMessage(area, n).opened) << n;
    ASSERT_EQ(MsgKillMsg(area, 1), 0);
    EXPECT_NE(AppendMessage(area, SimpleXmsg("W", "All", "new"), "Hi\r", ""), 0u);
    std::vector<std::string> later(now.begin() + 1, now.end());
    later.push_back("new");
    EXPECT_EQ(Subjects(area), later);
    ASSERT_EQ(MsgCloseArea(area), 0);
    area = Open();
    ASSERT_NE(area, nullptr) << msgapierr;
    EXPECT_EQ(Subjects(area), later);
    ASSERT_EQ(MsgCloseArea(area), 0);
    RemoveFile(base + ".sqd");
    RemoveFile(base + ".sqi");
  }
  EXPECT_TRUE(reachedTheEnd);
}

// The subjects of the message chain from begin_frame along the next links, as a reader that
// walks frames rather than the index sees the base.
std::vector<std::string> ChainSubjects(const std::string& base) {
  std::string sqd = ReadFile(base + ".sqd");
  std::vector<std::string> out;
  if (sqd.size() < kBaseHeaderSize) return out;
  const byte* bytes = reinterpret_cast<const byte*>(sqd.data());
  SqBase h = DecodeBase(bytes);
  for (dword ofs = h.begin_frame; ofs != 0 && out.size() < 100;) {
    if (uint64_t{ofs} + kFrameHeaderSize + kXmsgSize > sqd.size()) break;
    SqFrame f = DecodeFrame(bytes + ofs);
    XMSG x = DecodeXmsg(bytes + ofs + kFrameHeaderSize);
    out.push_back(FieldString(x.subj, sizeof x.subj));
    ofs = f.next;
  }
  return out;
}

// Another writer, which no longer waits for the lock, adds a message while this handle holds
// the base and has marked and killed messages of its own (the last one among them, whose frame
// the new message is linked after): the commit writes over none of it. It reads the base again
// and makes its changes on what it finds: the new message stays, linked in the chain, and the
// marks, kills and high-water mark are ours.
TEST_F(SquishTest, ACommitDoesNotWriteOverWhatAnotherWriterAddedUnderTheLock) {
  UseFakeClock(1797760800);
  HAREA area = Fill(4);
  ASSERT_EQ(MsgCloseArea(area), 0);
  area = Open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(MsgLock(area), 0);
  HMSG m = MsgOpenMsg(area, MOPEN_WRITE, 1);
  ReadBack first = ReadMessage(area, 1);
  first.x.attr |= MSGSCANNED | MSGSENT;
  ASSERT_EQ(MsgWriteMsg(m, 0, &first.x, nullptr, 0, 0, 0, nullptr), 0);
  MsgCloseMsg(m);
  ASSERT_EQ(MsgKillMsg(area, 4), 0);  // m4, the last frame
  ASSERT_EQ(MsgKillMsg(area, 2), 0);  // m2
  ASSERT_EQ(MsgSetHighWater(area, 2), 0);  // m3
  EXPECT_TRUE(SquishLockHeldElsewhere(base) == false);  // our own lock: not another's
  pid_t pid = fork();
  if (pid == 0) _exit(TosserAddMessage(base, TosserMessage{}, true) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The lock has been held for as long as a tosser waits before it writes without it.
  SleepMillis(6000);
  ASSERT_EQ(MsgUnlock(area), 0);
  SetClockSeam(nullptr, nullptr);
  ASSERT_EQ(MsgCloseArea(area), 0);

  area = Open();
  ASSERT_NE(area, nullptr) << msgapierr;
  const std::vector<std::string> expect = {"m1", "m3", "Tossed"};
  EXPECT_EQ(Subjects(area), expect);
  EXPECT_EQ(ChainSubjects(base), expect);
  EXPECT_NE(ReadMessage(area, 1).x.attr & MSGSCANNED, 0u);
  EXPECT_EQ(ReadMessage(area, 2).x.attr & MSGSCANNED, 0u);
  EXPECT_EQ(ReadMessage(area, 3).text, std::string("Tossed while Halbo was at work\r") + '\0');
  EXPECT_EQ(MsgGetHighWater(area), 2u);
  // Whole: it takes a kill and a new message.
  ASSERT_EQ(MsgKillMsg(area, 3), 0);
  EXPECT_NE(AppendMessage(area, SimpleXmsg("W", "All", "new"), "Hi\r", ""), 0u);
  EXPECT_EQ(ChainSubjects(base), (std::vector<std::string>{"m1", "m3", "new"}));
  ASSERT_EQ(MsgCloseArea(area), 0);
}

// A packer replaces the base while the lock is held (a new .sqd renamed over the old, the .sqi
// rewritten in place): the commit finds that the paths name other files, opens them, and makes
// this handle's marks, kills and mark on the new base by UMSGID. Nothing more reaches the old
// files, and a message that the packer deleted is no fault.
TEST_F(SquishTest, ACommitOnABaseThatAPackerReplacedIsMadeOnTheNewBase) {
  UseFakeClock(1797760800);
  HAREA area = Fill(6);
  ASSERT_EQ(MsgCloseArea(area), 0);
  area = Open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(MsgLock(area), 0);
  for (dword n : {1u, 5u}) {
    HMSG m = MsgOpenMsg(area, MOPEN_WRITE, n);
    ReadBack r = ReadMessage(area, n);
    r.x.attr |= MSGSCANNED;
    ASSERT_EQ(MsgWriteMsg(m, 0, &r.x, nullptr, 0, 0, 0, nullptr), 0);
    MsgCloseMsg(m);
  }
  ASSERT_EQ(MsgKillMsg(area, 3), 0);       // m3
  ASSERT_EQ(MsgSetHighWater(area, 4), 0);  // m5
  // The old .sqd, as the packer leaves it: deleted, still open here and in this handle.
  int old = FileOpenPlain(base + ".sqd", FileAccess::Read);
  ASSERT_GE(old, 0);
  std::string oldHeader(256, '\0');
  size_t got = 0;
  ASSERT_TRUE(FileReadAt(old, 0, oldHeader.data(), oldHeader.size(), &got));
  // It keeps the newest four: m3 (whose kill is not committed yet) to m6.
  ASSERT_TRUE(PackBase(base, PackOptions{4, true, false}));
  ASSERT_EQ(MsgUnlock(area), 0) << msgapierr;
  EXPECT_EQ(MsgBaseReplaced(area), 1u);
  EXPECT_EQ(Subjects(area), (std::vector<std::string>{"m4", "m5", "m6"}));
  EXPECT_EQ(MsgGetHighWater(area), 2u);
  std::string after(256, '\0');
  ASSERT_TRUE(FileReadAt(old, 0, after.data(), after.size(), &got));
  EXPECT_EQ(after, oldHeader);
  FileClose(old);
  ASSERT_EQ(MsgCloseArea(area), 0);
  SetClockSeam(nullptr, nullptr);
  EXPECT_EQ(BaseSoundness(base), "");
  area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(Subjects(area), (std::vector<std::string>{"m4", "m5", "m6"}));
  EXPECT_NE(ReadMessage(area, 2).x.attr & MSGSCANNED, 0u);
  EXPECT_EQ(ReadMessage(area, 1).x.attr & MSGSCANNED, 0u);
  EXPECT_EQ(MsgGetHighWater(area), 2u);
  ASSERT_EQ(MsgCloseArea(area), 0);
}

// A packer caught between its rename of the new .sqd and its rewrite of the .sqi: the index at
// the path is of the old layout. The commit waits for it as for a lock and then leaves the base
// to it (MERR_SHARE), writing nothing into the index; once the index is rewritten, the next
// commit is made on the new base.
TEST_F(SquishTest, ABaseHalfwayThroughAPackIsNotWritten) {
  UseFakeClock(1797760800);
  HAREA area = Fill(6);
  ASSERT_EQ(MsgCloseArea(area), 0);
  area = Open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(MsgLock(area), 0);
  ASSERT_EQ(MsgKillMsg(area, 4), 0);  // m4
  ASSERT_TRUE(PackBase(base, PackOptions{4, false, true}));
  std::string index = ReadFile(base + ".sqi");
  EXPECT_EQ(MsgCommitArea(area), -1);
  EXPECT_EQ(msgapierr, MERR_SHARE);
  EXPECT_EQ(ReadFile(base + ".sqi"), index);
  ASSERT_TRUE(ReindexBase(base));
  ASSERT_EQ(MsgCommitArea(area), 0) << msgapierr;
  ASSERT_EQ(MsgUnlock(area), 0);
  ASSERT_EQ(MsgCloseArea(area), 0);
  SetClockSeam(nullptr, nullptr);
  EXPECT_EQ(BaseSoundness(base), "");
  area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(Subjects(area), (std::vector<std::string>{"m3", "m5", "m6"}));
  ASSERT_EQ(MsgCloseArea(area), 0);
}

TEST_F(SquishTest, HighWaterMarkIsAUmsgidThatSurvivesKills) {
  HAREA area = Fill(5);
  EXPECT_EQ(MsgGetHighWater(area), 0u);
  ASSERT_EQ(MsgSetHighWater(area, 4), 0);
  EXPECT_EQ(area->high_water, 4u);
  ASSERT_EQ(MsgKillMsg(area, 2), 0);
  EXPECT_EQ(MsgGetHighWater(area), 3u);  // still the message that was number 4
  EXPECT_EQ(Subject(area, 3), "m4");
  ASSERT_EQ(MsgKillMsg(area, 3), 0);
  EXPECT_EQ(MsgGetHighWater(area), 2u);  // the one before the killed mark
  EXPECT_EQ(MsgSetHighWater(area, 4), -1);
  EXPECT_EQ(msgapierr, MERR_NOENT);
  ASSERT_EQ(MsgSetHighWater(area, 0), 0);
  EXPECT_EQ(MsgGetHighWater(area), 0u);
}

TEST_F(SquishTest, MaxMsgKeepsTheProtectedAndTheNewest) {
  HAREA area = Fill(4);
  ASSERT_EQ(SquishSetMaxMsg(area, 3, 1, 30), 0);
  ASSERT_NE(AppendMessage(area, SimpleXmsg("W", "All", "m5"), "t", ""), 0u);
  EXPECT_EQ(Subjects(area), (std::vector<std::string>{"m1", "m4", "m5"}));
  ASSERT_NE(AppendMessage(area, SimpleXmsg("W", "All", "m6"), "t", ""), 0u);
  EXPECT_EQ(Subjects(area), (std::vector<std::string>{"m1", "m5", "m6"}));
  std::string sqd = ReadFile(base + ".sqd");
  EXPECT_EQ(GetDword(reinterpret_cast<const byte*>(sqd.data()) + 124), 3u);
  EXPECT_EQ(GetDword(reinterpret_cast<const byte*>(sqd.data()) + 12), 1u);
  EXPECT_EQ(GetWord(reinterpret_cast<const byte*>(sqd.data()) + 128), 30u);
}

TEST_F(SquishTest, UnwrittenCreateLeavesNothingAndModesAreChecked) {
  HAREA area = Fill(2);
  std::string before = ReadFile(base + ".sqd");
  HMSG msg = MsgOpenMsg(area, MOPEN_CREATE, 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(MsgWriteMsg(msg, 0, nullptr, nullptr, 0, 0, 0, nullptr), -1);  // a header is needed
  EXPECT_EQ(msgapierr, MERR_BADA);
  EXPECT_EQ(MsgCloseMsg(msg), 0);
  EXPECT_EQ(ReadFile(base + ".sqd"), before);
  EXPECT_EQ(area->num_msg, 2u);
  HMSG reader = MsgOpenMsg(area, MOPEN_READ, 1);
  ASSERT_NE(reader, nullptr);
  XMSG x{};
  EXPECT_EQ(MsgWriteMsg(reader, 0, &x, nullptr, 0, 0, 0, nullptr), -1);
  EXPECT_EQ(msgapierr, MERR_EACCES);
  // Squish closes a message left open with its area; the stale handle is refused after.
  EXPECT_EQ(MsgCloseArea(area), 0);
  EXPECT_EQ(MsgCloseMsg(reader), -1);
  EXPECT_EQ(msgapierr, MERR_BADH);
  EXPECT_EQ(MsgOpenMsg(area, MOPEN_READ, 1), nullptr);
  EXPECT_EQ(msgapierr, MERR_BADH);
  // Modes of MsgOpenArea: CREATE refuses an existing base, NORMAL a missing one.
  EXPECT_EQ(Open(MSGAREA_CREATE), nullptr);
  EXPECT_EQ(MsgOpenArea((dir / "none").c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH), nullptr);
  EXPECT_EQ(msgapierr, MERR_NOENT);
  EXPECT_EQ(MsgOpenArea("", MSGAREA_NORMAL, MSGTYPE_SQUISH), nullptr);
  EXPECT_EQ(msgapierr, MERR_BADA);
  EXPECT_EQ(MsgOpenArea(base.c_str(), MSGAREA_NORMAL, 0x03), nullptr);
  EXPECT_EQ(msgapierr, MERR_BADA);
  EXPECT_EQ(MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_PASSTHROUGH), nullptr);
  EXPECT_EQ(msgapierr, MERR_NONE);
  // A new base goes into a folder tree that is made for it, with lower-case extensions.
  std::string deep = dir / "a/b/Echo";
  HAREA made = MsgOpenArea(deep.c_str(), MSGAREA_CRIFNEC, MSGTYPE_SQUISH | MSGTYPE_ECHO);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->isecho, 1);
  EXPECT_EQ(made->type, MSGTYPE_SQUISH);
  EXPECT_EQ(MsgCloseArea(made), 0);
  EXPECT_EQ(ReadFile(deep + ".sqd").size(), 256u);
  EXPECT_TRUE(FileExists(deep + ".sqi"));
  EXPECT_EQ(ReadFile(deep + ".sqi").size(), 0u);
}

// A child process that holds byte 0 of the .sqd until it is told to let go.
struct LockHolder {
  pid_t pid = -1;
  int release[2] = {-1, -1};

  explicit LockHolder(const std::string& sqd) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid = fork();
    if (pid == 0) {
      int fd = FileOpen(sqd, FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Existing);
      char c = FileLockRange(fd, 0, 1, true) == LockResult::Ok ? 'L' : 'E';
      if (write(ready[1], &c, 1) != 1) _exit(3);
      if (read(release[0], &c, 1) < 0) _exit(4);
      _exit(0);
    }
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'L');
    close(ready[0]);
    close(ready[1]);
  }
  ~LockHolder() {
    char c = 'x';
    if (write(release[1], &c, 1) != 1) ADD_FAILURE();
    int status = 0;
    waitpid(pid, &status, 0);
    close(release[0]);
    close(release[1]);
  }
};

TEST_F(SquishTest, AnotherProcessHoldingTheLockMakesLockAndKillFail) {
  HAREA area = Fill(2);
  std::string before = ReadFile(base + ".sqd");
  {
    LockHolder holder(base + ".sqd");
    UseFakeClock(1000000);
    EXPECT_EQ(MsgLock(area), -1);
    EXPECT_EQ(msgapierr, MERR_SHARE);
    EXPECT_GE(NowSeconds() - 1000000, 4);  // it waited about five seconds for the lock
    EXPECT_EQ(MsgKillMsg(area, 1), -1);
    EXPECT_EQ(msgapierr, MERR_SHARE);
    EXPECT_EQ(AppendMessage(area, SimpleXmsg("a", "b", "c"), "t", ""), 0u);
    SetClockSeam(nullptr, nullptr);
  }
  EXPECT_EQ(ReadFile(base + ".sqd"), before);
  EXPECT_EQ(area->num_msg, 2u);
  EXPECT_EQ(MsgLock(area), 0);
  EXPECT_EQ(MsgLock(area), 0);  // nested
  EXPECT_EQ(MsgUnlock(area), 0);
  EXPECT_EQ(MsgUnlock(area), 0);
  EXPECT_EQ(MsgUnlock(area), -1);
  EXPECT_EQ(msgapierr, MERR_NOLOCK);
}

TEST_F(SquishTest, OurLockMakesTheOtherProcessWait) {
  HAREA area = Fill(1);
  ASSERT_EQ(MsgLock(area), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The other process: the same layer, its own handle, the real clock.
    HAREA other = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
    auto start = std::chrono::steady_clock::now();
    int rc = other != nullptr ? MsgLock(other) : -2;
    auto waited = std::chrono::steady_clock::now() - start;
    if (rc != 0) _exit(1);
    _exit(waited >= std::chrono::milliseconds(200) ? 0 : 2);
  }
  SleepMillis(600);
  ASSERT_EQ(MsgUnlock(area), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SquishTest, CostOfOpenReadAppendAndKill) {
  constexpr int kMany = 2000;
  HAREA area = Fill(kMany, 60);
  ASSERT_EQ(MsgCloseArea(area), 0);

  g_msgIo = MsgIoStats{};
  area = Open();
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(g_msgIo.reads, 2u);  // the header and the whole index, nothing of the messages
  EXPECT_EQ(g_msgIo.readBytes, 256u + kMany * 12u);

  for (dword n : {1u, 1000u, 2000u}) {
    g_msgIo = MsgIoStats{};
    ReadBack r = ReadMessage(area, n);
    EXPECT_TRUE(r.opened);
    // The frame header with XMSG, then ctrl and text, then the header again: without the lock a
    // purge may have given the frame to another message meanwhile.
    EXPECT_EQ(g_msgIo.reads, 3u) << n;
    EXPECT_LE(g_msgIo.readBytes, 2 * (28u + 238u) + r.ctrlLen + r.textLen) << n;
  }

  // Appending costs the same in a base of 2 and of 2000 messages.
  auto appendCost = [&](HAREA a) {
    g_msgIo = MsgIoStats{};
    EXPECT_NE(AppendMessage(a, SimpleXmsg("W", "All", "new"), std::string(100, 'n'), ""), 0u);
    return std::vector<uint64_t>{g_msgIo.reads, g_msgIo.readBytes, g_msgIo.writes,
                                 g_msgIo.writtenBytes};
  };
  TempDir small;
  HAREA few = MsgOpenArea((small / "few").c_str(), MSGAREA_CREATE, MSGTYPE_SQUISH);
  ASSERT_NE(few, nullptr);
  AppendMessage(few, SimpleXmsg("W", "All", "1"), std::string(60, 'x'), "");
  AppendMessage(few, SimpleXmsg("W", "All", "2"), std::string(60, 'x'), "");
  EXPECT_EQ(appendCost(few), appendCost(area));
  EXPECT_EQ(MsgCloseArea(few), 0);

  // A kill writes links, the index and the header, then puts its frame on the free chain and
  // writes the header again: not the message's 20000 bytes.
  TempDir big;
  HAREA large = MsgOpenArea((big / "big").c_str(), MSGAREA_CREATE, MSGTYPE_SQUISH);
  for (int i = 0; i < 10; ++i)
    AppendMessage(large, SimpleXmsg("W", "All", "b"), std::string(20000, 'b'), "");
  g_msgIo = MsgIoStats{};
  ASSERT_EQ(MsgKillMsg(large, 1), 0);
  EXPECT_LE(g_msgIo.writtenBytes, 2 * 256u + 4 * 28u + 9 * 12u);
  EXPECT_LE(g_msgIo.readBytes, 256u + 4 * 28u);
  EXPECT_EQ(MsgCloseArea(large), 0);

  // Killing every message in one locked walk writes the index once, at the unlock.
  g_msgIo = MsgIoStats{};
  std::set<std::string> all;
  for (int i = 1; i <= kMany; ++i) all.insert(Cat("m", std::to_string(i)));
  all.insert("new");
  Walk(area, all);
  EXPECT_EQ(area->num_msg, 0u);
  EXPECT_LT(g_msgIo.writtenBytes, uint64_t{kMany + 1} * (256 + 4 * 28 + 12));
  EXPECT_EQ(ReadFile(base + ".sqi").size(), 0u);
}

// The host calls counted since `before`, kind by kind.
SysCounts CountsSince(const SysCounts& before) {
  SysCounts now = SysCallCounts(SysGroup::Base), d;
  for (size_t k = 0; k < kSysKinds; ++k) d.byKind[k] = now.byKind[k] - before.byKind[k];
  return d;
}

void AddCounts(SysCounts* sum, const SysCounts& part) {
  for (size_t k = 0; k < kSysKinds; ++k) sum->byKind[k] += part.byKind[k];
}

// A base of `count` messages written straight into its files, laid out as the layer appends
// them: message i has UMSGID i, subject "m<i>", the given text and control information. With
// `only` given, only those messages' frames are written and the rest of the .sqd is a hole
// (the index still points at every frame), so that a huge base costs little to make.
void WriteBase(const std::string& base, dword count, const std::string& text,
               const std::string& ctrl, const std::vector<dword>& only = {}) {
  const dword msgLength = static_cast<dword>(kXmsgSize + ctrl.size() + text.size());
  const uint64_t frameSize = kFrameHeaderSize + msgLength;
  auto frameAt = [&](dword i) { return static_cast<dword>(kBaseHeaderSize + (i - 1) * frameSize); };
  auto frame = [&](dword i) {
    std::string bytes(frameSize, '\0');
    SqFrame f;
    f.next = i < count ? frameAt(i + 1) : 0;
    f.prev = i > 1 ? frameAt(i - 1) : 0;
    f.frame_length = f.msg_length = msgLength;
    f.clen = static_cast<dword>(ctrl.size());
    auto* p = reinterpret_cast<byte*>(bytes.data());
    EncodeFrame(f, p);
    XMSG x = SimpleXmsg("Writer", "All", "m" + std::to_string(i));
    x.attr = MSGUID;
    x.umsgid = i;
    EncodeXmsg(x, p + kFrameHeaderSize);
    bytes.replace(kFrameHeaderSize + kXmsgSize, ctrl.size(), ctrl);
    bytes.replace(kFrameHeaderSize + kXmsgSize + ctrl.size(), text.size(), text);
    return bytes;
  };
  SqBase h;
  h.num_msg = h.high_msg = count;
  h.uid = count + 1;
  SetField(h.base, sizeof h.base, base);
  h.begin_frame = count > 0 ? frameAt(1) : 0;
  h.last_frame = count > 0 ? frameAt(count) : 0;
  h.end_frame = static_cast<dword>(kBaseHeaderSize + count * frameSize);
  std::string sqd(kBaseHeaderSize, '\0');
  EncodeBase(h, reinterpret_cast<byte*>(sqd.data()));
  std::string sqi(size_t{count} * kIndexRecordSize, '\0');
  XMSG all = SimpleXmsg("Writer", "All", "");
  for (dword i = 1; i <= count; ++i) {
    EncodeIndex(SqIdx{frameAt(i), i, IndexHash(all)},
                reinterpret_cast<byte*>(&sqi[(i - 1) * kIndexRecordSize]));
  }
  WriteFile(base + ".sqi", sqi);
  if (only.empty()) {
    for (dword i = 1; i <= count; ++i) sqd += frame(i);
    WriteFile(base + ".sqd", sqd);
    return;
  }
  int fd =
      FileOpen(base + ".sqd", FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Truncate);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(FileWriteAt(fd, 0, sqd.data(), sqd.size()));
  for (dword i : only) {
    std::string f = frame(i);
    EXPECT_TRUE(FileWriteAt(fd, frameAt(i), f.data(), f.size()));
  }
  EXPECT_TRUE(FileResize(fd, h.end_frame));
  FileClose(fd);
}

TEST_F(SquishTest, LockedWalkReadsAheadAndRewritesEachHeaderWithOneWrite) {
  const std::string text = "Hello\r" + std::string(1380, 't') + '\0';
  const std::string ctrl = std::string("\x01MSGID: 2:5020/2 1\x01PID: x", 25) + '\0';
  // The direct writer lays a base out byte for byte as the layer does.
  {
    TempDir other;
    std::string layered = other / "echo";
    HAREA area = MsgOpenArea(layered.c_str(), MSGAREA_CREATE, MSGTYPE_SQUISH);
    ASSERT_NE(area, nullptr);
    for (int i = 1; i <= 3; ++i) {
      AppendMessage(area, SimpleXmsg("Writer", "All", "m" + std::to_string(i)), text, ctrl);
    }
    ASSERT_EQ(MsgCloseArea(area), 0);
    WriteBase(base, 3, text, ctrl);
    std::string ours = ReadFile(base + ".sqd"), theirs = ReadFile(layered + ".sqd");
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_EQ(ours.substr(0, 24), theirs.substr(0, 24));  // the base name field is a path
    EXPECT_EQ(ours.substr(104), theirs.substr(104));
    EXPECT_EQ(ReadFile(base + ".sqi"), ReadFile(layered + ".sqi"));
  }

  // Halbo's walk: open READ n, read header, text and control info, close; open WRITE n, write
  // the header back with MSGSCANNED|MSGSENT, close; all under one MsgLock.
  constexpr dword kCount = 20000;
  WriteBase(base, kCount, text, ctrl);
  HAREA area = Open();
  ASSERT_NE(area, nullptr);
  ASSERT_EQ(MsgLock(area), 0);
  std::vector<byte> textBuf(64 * 1024), ctrlBuf(4096);
  SysCounts reading, rewriting;
  for (dword n = 1; n <= kCount; ++n) {
    SysCounts before = SysCallCounts(SysGroup::Base);
    HMSG msg = MsgOpenMsg(area, MOPEN_READ, n == 1 ? 1 : MSGNUM_NEXT);
    ASSERT_NE(msg, nullptr) << n;
    XMSG x{};
    dword got = MsgReadMsg(msg, &x, 0, static_cast<dword>(textBuf.size() - 1), textBuf.data(),
                           static_cast<dword>(ctrlBuf.size() - 1), ctrlBuf.data());
    ASSERT_EQ(got, text.size()) << n;
    ASSERT_EQ(MsgCloseMsg(msg), 0);
    AddCounts(&reading, CountsSince(before));
    ASSERT_EQ(FieldString(x.subj, 72), "m" + std::to_string(n));
    ASSERT_EQ(std::memcmp(ctrlBuf.data(), ctrl.data(), ctrl.size()), 0);

    before = SysCallCounts(SysGroup::Base);
    x.attr |= MSGSCANNED | MSGSENT;
    HMSG w = MsgOpenMsg(area, MOPEN_WRITE, area->cur_msg);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(MsgWriteMsg(w, 0, &x, nullptr, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(MsgCloseMsg(w), 0);
    AddCounts(&rewriting, CountsSince(before));
  }
  // 28 MB of messages are read in blocks of 1 MiB; every header costs its one pwrite.
  EXPECT_EQ(reading.Total(), reading[SysKind::Read]);
  EXPECT_LE(reading[SysKind::Read], kCount / 500) << "host reads for " << kCount << " messages";
  EXPECT_EQ(rewriting[SysKind::Write], kCount);
  EXPECT_EQ(rewriting.Total(), kCount);
  ASSERT_EQ(MsgUnlock(area), 0);
  for (dword n : {1u, kCount / 2, kCount}) {
    ReadBack r = ReadMessage(area, n);
    EXPECT_EQ(r.x.attr, MSGUID | MSGSCANNED | MSGSENT) << n;
    EXPECT_EQ(r.text, text) << n;
  }
  EXPECT_EQ(MsgCloseArea(area), 0);
}

TEST_F(SquishTest, ReadAheadFollowsTheLayersOwnWrites) {
  // The same changes to two equal bases, one under MsgLock (read through the read-ahead block),
  // one without: every read agrees after every step, and the files end up the same.
  TempDir otherDir;
  std::string plainBase = otherDir / "echo";
  HAREA locked = Fill(6);
  HAREA plain = MsgOpenArea(plainBase.c_str(), MSGAREA_CREATE, MSGTYPE_SQUISH);
  ASSERT_NE(plain, nullptr);
  for (int i = 1; i <= 6; ++i) {
    std::string text = "Text " + std::to_string(i) + "\r" + std::string(40, 'x');
    AppendMessage(plain, SimpleXmsg("Writer", "All", "m" + std::to_string(i)), text,
                  "\x01MSGID: 2:5020/2 " + std::to_string(i));
  }
  ASSERT_EQ(MsgLock(locked), 0);
  auto sameReads = [&](const char* step) {
    SCOPED_TRACE(step);
    ASSERT_EQ(locked->num_msg, plain->num_msg);
    for (dword n = 1; n <= plain->num_msg; ++n) {
      ReadBack a = ReadMessage(locked, n), b = ReadMessage(plain, n);
      EXPECT_EQ(std::memcmp(&a.x, &b.x, sizeof a.x), 0) << n;
      EXPECT_EQ(a.text, b.text) << n;
      EXPECT_EQ(a.ctrl, b.ctrl) << n;
    }
  };
  auto rewriteHeader = [](HAREA area, dword n, const char* subject) {
    ReadBack r = ReadMessage(area, n);
    SetText(r.x.subj, sizeof r.x.subj, subject);
    r.x.attr |= MSGSENT | MSGREAD;
    HMSG w = MsgOpenMsg(area, MOPEN_WRITE, n);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(MsgWriteMsg(w, 0, &r.x, nullptr, 0, 0, 0, nullptr), 0);
    ASSERT_EQ(MsgCloseMsg(w), 0);
  };
  auto rewriteText = [](HAREA area, dword n) {
    HMSG w = MsgOpenMsg(area, MOPEN_RW, n);
    ASSERT_NE(w, nullptr);
    byte text[] = "In place";
    ASSERT_EQ(MsgWriteMsg(w, 0, nullptr, text, 8, 0, 0, nullptr), 0);
    ASSERT_EQ(MsgCloseMsg(w), 0);
  };
  auto replace = [](HAREA area, dword n, size_t size) {
    HMSG w = MsgOpenMsg(area, MOPEN_CREATE, n);
    ASSERT_NE(w, nullptr);
    XMSG x = SimpleXmsg("Me", "Sysop", "replaced");
    std::string text(size, 'R');
    ASSERT_EQ(MsgWriteMsg(w, 0, &x, reinterpret_cast<byte*>(text.data()),
                          static_cast<dword>(text.size()), 0, 0, nullptr),
              0);
    ASSERT_EQ(MsgCloseMsg(w), 0);
  };
  sameReads("start");
  // Once the block holds the base, reading it again costs no host call at all.
  SysCounts before = SysCallCounts(SysGroup::Base);
  for (dword n = 1; n <= 6; ++n) EXPECT_TRUE(ReadMessage(locked, n).opened);
  EXPECT_EQ(CountsSince(before).Total(), 0u);
  struct Step {
    const char* what;
    std::function<void(HAREA)> apply;
  } steps[] = {
      {"header rewritten", [&](HAREA a) { rewriteHeader(a, 2, "new subject"); }},
      {"text rewritten in place", [&](HAREA a) { rewriteText(a, 3); }},
      {"kill", [&](HAREA a) { ASSERT_EQ(MsgKillMsg(a, 4), 0); }},
      {"append into the freed frame",
       [&](HAREA a) {
         ASSERT_NE(AppendMessage(a, SimpleXmsg("W", "All", "new"), "Hi\r", ""), 0u);
       }},
      {"replacement into a new frame", [&](HAREA a) { replace(a, 1, 3000); }},
      {"replacement into its own frame", [&](HAREA a) { replace(a, 1, 20); }},
      {"append at the end",
       [&](HAREA a) {
         ASSERT_NE(AppendMessage(a, SimpleXmsg("W", "All", "last"), std::string(900, 'e'), ""), 0u);
       }},
  };
  for (const Step& step : steps) {
    step.apply(locked);
    step.apply(plain);
    sameReads(step.what);
  }
  EXPECT_EQ(Subject(locked, 2), "new subject");
  ASSERT_EQ(MsgUnlock(locked), 0);
  ASSERT_EQ(MsgCloseArea(locked), 0);
  ASSERT_EQ(MsgCloseArea(plain), 0);
  std::string a = ReadFile(base + ".sqd"), b = ReadFile(plainBase + ".sqd");
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.substr(0, 24), b.substr(0, 24));  // the base name field holds each one's path
  EXPECT_EQ(a.substr(104), b.substr(104));
  EXPECT_EQ(ReadFile(base + ".sqi"), ReadFile(plainBase + ".sqi"));
}

TEST_F(SquishTest, WhatAnotherProcessWroteIsSeenOnceWeLockAgain) {
  struct Case {
    const char* what;
    void (*change)(HAREA other);  // done by another process while we hold no lock
    bool headerChanges;           // whether the .sqd header on disk changes with it
    std::vector<std::string> after;
  } cases[] = {
      {"a header rewritten in place",
       [](HAREA other) {
         HMSG msg = MsgOpenMsg(other, MOPEN_RW, 2);
         XMSG x{};
         if (msg == nullptr || MsgReadMsg(msg, &x, 0, 0, nullptr, 0, nullptr) == dword(-1))
           _exit(2);
         SetText(x.subj, sizeof x.subj, "changed");
         if (MsgWriteMsg(msg, 0, &x, nullptr, 0, 0, 0, nullptr) != 0) _exit(3);
         MsgCloseMsg(msg);
       },
       false,
       {"m1", "changed", "m3", "m4"}},
      {"a kill and an append",
       [](HAREA other) {
         if (MsgKillMsg(other, 1) != 0) _exit(2);
         if (AppendMessage(other, SimpleXmsg("W", "All", "m5"), "t", "") == 0) _exit(3);
       },
       true,
       {"m2", "m3", "m4", "m5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    base = fresh / "echo";
    HAREA area = Fill(4);
    ASSERT_EQ(MsgLock(area), 0);
    EXPECT_EQ(Subjects(area), (std::vector<std::string>{"m1", "m2", "m3", "m4"}));  // read ahead
    ASSERT_EQ(MsgUnlock(area), 0);
    std::string header = ReadFile(base + ".sqd").substr(0, 256);
    pid_t pid = fork();
    if (pid == 0) {
      HAREA other = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
      if (other == nullptr || MsgLock(other) != 0) _exit(1);
      c.change(other);
      if (MsgUnlock(other) != 0 || MsgCloseArea(other) != 0) _exit(4);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(base + ".sqd").substr(0, 256) != header, c.headerChanges);
    ASSERT_EQ(MsgLock(area), 0);
    EXPECT_EQ(Subjects(area), c.after);
    ASSERT_EQ(MsgUnlock(area), 0);
    EXPECT_EQ(MsgCloseArea(area), 0);
  }
}

TEST_F(SquishTest, BaseOfTwoMillionMessagesOpens) {
  constexpr dword kCount = 2000000;
  WriteBase(base, kCount, "", "", {1, kCount / 2, kCount});
  g_msgIo = MsgIoStats{};
  HAREA area = Open();
  ASSERT_NE(area, nullptr) << msgapierr;
  EXPECT_EQ(area->num_msg, kCount);
  // The index is read in bounded chunks, never as one buffer of 24 MB.
  EXPECT_EQ(g_msgIo.readBytes, 256u + uint64_t{kCount} * 12);
  EXPECT_GT(g_msgIo.reads, 100u);
  EXPECT_LE(g_msgIo.readBytes - 256, (g_msgIo.reads - 1) * 131072);
  for (dword n : {1u, kCount / 2, kCount}) {
    EXPECT_EQ(Subject(area, n), "m" + std::to_string(n));
    EXPECT_EQ(MsgUidToMsgn(area, n, UID_EXACT), n);
  }
  EXPECT_EQ(MsgCloseArea(area), 0);
}

TEST_F(SquishTest, UmsgidsAndNumbersAfterKills) {
  HAREA area = Fill(5);
  ASSERT_EQ(MsgKillMsg(area, 4), 0);
  ASSERT_EQ(MsgKillMsg(area, 2), 0);  // UMSGIDs 1, 3, 5 are messages 1, 2, 3
  struct Case {
    UMSGID uid;
    word type;
    dword n;
  } cases[] = {
      {1, UID_EXACT, 1}, {2, UID_EXACT, 0}, {3, UID_EXACT, 2},          {5, UID_EXACT, 3},
      {6, UID_EXACT, 0}, {0, UID_EXACT, 0}, {0, UID_NEXT, 1},           {2, UID_NEXT, 2},
      {5, UID_NEXT, 3},  {6, UID_NEXT, 0},  {0, UID_PREV, 0},           {1, UID_PREV, 1},
      {4, UID_PREV, 2},  {99, UID_PREV, 3}, {0xFFFFFFFFu, UID_NEXT, 0},
  };
  for (const Case& c : cases) {
    msgapierr = MERR_NONE;
    EXPECT_EQ(MsgUidToMsgn(area, c.uid, c.type), c.n) << c.uid << " type " << c.type;
    if (c.n == 0) {
      EXPECT_EQ(msgapierr, MERR_NOENT) << c.uid << " type " << c.type;
    }
  }
  EXPECT_EQ(MsgUidToMsgn(area, 1, 3), 0u);
  EXPECT_EQ(msgapierr, MERR_BADA);
  struct Number {
    dword n;
    UMSGID uid;
  } numbers[] = {{1, 1}, {2, 3}, {3, 5}, {0, 0}, {4, 0}, {MSGNUM_CUR, 0}};
  for (const Number& c : numbers) EXPECT_EQ(MsgMsgnToUid(area, c.n), c.uid) << c.n;
  // A new message gets the next UMSGID, never a killed one's.
  ASSERT_NE(AppendMessage(area, SimpleXmsg("W", "All", "m6"), "t", ""), 0u);
  EXPECT_EQ(MsgUidToMsgn(area, 6, UID_EXACT), 4u);
  EXPECT_EQ(MsgUidToMsgn(area, 4, UID_NEXT), 3u);
  EXPECT_EQ(MsgMsgnToUid(area, 4), 6u);
  // Holding and committing mean nothing to Squish.
  EXPECT_EQ(MsgHoldReplacements(area, 1), 0);
  EXPECT_EQ(MsgCommitArea(area), 0);
  EXPECT_EQ(MsgUidToMsgn(nullptr, 1, UID_EXACT), 0u);
  EXPECT_EQ(msgapierr, MERR_BADH);
}

}  // namespace

namespace {

// The frame offset of index record `k` of the base's .sqi, read raw.
uint32_t RawFrameOffset(const std::string& sqi, size_t k) {
  std::string bytes = ReadFile(sqi);
  if (bytes.size() < 12 * (k + 1)) return 0;
  uint32_t ofs = 0;
  for (int i = 3; i >= 0; --i) ofs = ofs << 8 | static_cast<unsigned char>(bytes[12 * k + i]);
  return ofs;
}

std::string ReadText(HMSG msg, dword* got) {
  std::string text(400, '\0');
  *got = MsgReadMsg(msg, nullptr, 0, static_cast<dword>(text.size() - 1),
                    reinterpret_cast<byte*>(text.data()), 0, nullptr);
  return text.c_str();
}

}  // namespace

// Read without the lock, a message whose frame a purge gives to a newer message between the read
// of its header and that of its text is gone: never its header with the newer message's text.
// One whose attributes another program set meanwhile reads as before.
TEST_F(SquishTest, AFrameReusedWhileItsTextIsReadWithoutTheLockIsGoneNotAnothersText) {
  HAREA area = Fill(3);
  ASSERT_EQ(MsgCloseArea(area), 0);
  const uint32_t first = RawFrameOffset(base + ".sqi", 0);
  const uint32_t second = RawFrameOffset(base + ".sqi", 1);
  area = Open();
  ASSERT_NE(area, nullptr);
  HMSG one = MsgOpenMsg(area, MOPEN_READ, 1);
  HMSG two = MsgOpenMsg(area, MOPEN_READ, 2);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);

  TosserMessage newer;
  newer.ctrl = "\x01MSGID: 2:5020/9 9";  // no longer than the first message's: its frame fits
  newer.text = Cat("Newer!\r", std::string(30, 'y'));
  ASSERT_TRUE(PurgeBase(base, 1, {newer}, true));
  ASSERT_EQ(RawFrameOffset(base + ".sqi", 2), first);  // the newer message took its frame
  {
    std::fstream sqd(base + ".sqd", std::ios::in | std::ios::out | std::ios::binary);
    sqd.seekp(second + 28);  // the second message's attributes, past its frame header
    sqd.put(static_cast<char>(MSGSENT));
  }

  dword got = 0;
  std::string text = ReadText(one, &got);
  EXPECT_EQ(got, static_cast<dword>(-1)) << text;
  EXPECT_TRUE(MsgRemovedSinceRead(area));
  text = ReadText(two, &got);
  EXPECT_NE(got, static_cast<dword>(-1));
  EXPECT_EQ(text.substr(0, 7), "Text 2\r");
  EXPECT_EQ(MsgCloseMsg(one), 0);
  EXPECT_EQ(MsgCloseMsg(two), 0);
  EXPECT_EQ(MsgCloseArea(area), 0);
}
