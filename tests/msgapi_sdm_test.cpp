// SPDX-License-Identifier: GPL-2.0-or-later
// *.MSG areas through the message-base layer: the reference area read and rewritten byte for
// byte, the high-water message, the walk over gaps with kills and the scan's write-back, new
// message numbers, replacements that are all or nothing, the host calls of each call, held
// replacements and their commit (also in an area renumbered meanwhile), and UMSGIDs as file
// numbers.
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "msgapi/format.h"
#include "msgapi_util.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/writequeue.h"
#include "testutil.h"

namespace {

// The layer's calls one by one, each done when it returns: the host's background writes are
// switched off, and tested on their own below.
class SdmTest : public MsgApiTest {
 protected:
  void SetUp() override {
    MsgApiTest::SetUp();
    SetBackgroundWrites(false);
  }
  void TearDown() override {
    MsgApiTest::TearDown();
    SetBackgroundWrites(true);
  }

  TempDir dir;
  std::string area = dir / "echomsg";

  HAREA Open(word mode = MSGAREA_NORMAL, word type = MSGTYPE_SDM) {
    return MsgOpenArea((area + "/").c_str(), mode, type);
  }

  // A message file with the given header fields and body.
  void PutMsg(const std::string& name, const std::string& from, const std::string& body,
              word replyTo = 0) {
    XMSG x = SimpleXmsg(from, "All", "subject of " + name);
    x.replyto = replyTo;
    std::string bytes(190, '\0');
    EncodeMsgHeader(x, reinterpret_cast<byte*>(bytes.data()));
    WriteFile(area + "/" + name, bytes + body);
  }
};

TEST_F(SdmTest, ReferenceAreaReadsAsTheOtherImplementationReadsIt) {
  // Mixed-case names, as DOS tools leave them, are found too.
  for (const char* name : {"1.msg", "2.msg", "3.msg", "5.msg", "6.msg"}) {
    std::string target = std::string(name) == "3.msg" ? "3.MSG" : name;
    WriteFile(area + "/" + target, ReadFile(DataPath(std::string("msgapi/echomsg/") + name)));
  }
  std::string dosPath = area + "\\";
  HAREA a = MsgOpenArea(dosPath.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr) << msgapierr;
  Dump dump = ParseDump(ReadFile(DataPath("msgapi/echomsg/echomsg.dump.txt")));
  ASSERT_EQ(dump.msgs.size(), 5u);
  // The high-water message is not a message: four messages, the highest file number is 6.
  EXPECT_EQ(a->num_msg, 4u);
  EXPECT_EQ(a->high_msg, 6u);
  EXPECT_EQ(std::to_string(MsgGetHighWater(a)), dump.area["hwm"]);
  EXPECT_EQ(MsgOpenMsg(a, MOPEN_READ, 1), nullptr);
  EXPECT_EQ(msgapierr, MERR_NOENT);
  for (const DumpMsg& m : dump.msgs) {
    if (m.from == "-=|smapi internal|=-") continue;
    dword n = m.umsgid;  // the file number, which is our message number
    SCOPED_TRACE(n);
    ReadBack r = ReadMessage(a, n);
    ASSERT_TRUE(r.opened) << r.err;
    EXPECT_EQ(r.number, n);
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
    EXPECT_EQ(r.x.replyto, m.replyto);
    EXPECT_EQ(r.ctrlLen, m.ctrlLen);
    EXPECT_EQ(r.ctrl, m.ctrl + '\0');
    EXPECT_EQ(r.textLen, m.textLen);
    EXPECT_EQ(r.got, m.read);
    EXPECT_EQ(r.text, m.text);
  }
  // A gap is no message, but the position moves there, so MSGNUM_NEXT goes on from it.
  EXPECT_EQ(MsgOpenMsg(a, MOPEN_READ, 4), nullptr);
  EXPECT_EQ(msgapierr, MERR_NOENT);
  EXPECT_EQ(a->cur_msg, 4u);
  EXPECT_EQ(ReadMessage(a, MSGNUM_NEXT).number, 5u);
  EXPECT_EQ(MsgCloseArea(a), 0);
}

TEST_F(SdmTest, WritingTheReferenceMessagesGivesTheReferenceFiles) {
  Dump dump = ParseDump(ReadFile(DataPath("msgapi/echomsg/echomsg.dump.txt")));
  auto add = [&](HAREA a, const DumpMsg& m, std::string ctrl) {
    ctrl.push_back('\0');
    EXPECT_NE(AppendMessage(a, XmsgOf(m), m.text, ctrl), 0u) << msgapierr;
  };
  HAREA a = Open(MSGAREA_CREATE, MSGTYPE_SDM | MSGTYPE_ECHO);
  ASSERT_NE(a, nullptr);
  add(a, dump.msgs[1], dump.msgs[1].ctrl);  // 2.msg: new messages start above 1
  add(a, dump.msgs[2], dump.msgs[2].ctrl);  // 3.msg
  add(a, dump.msgs[2], "");                 // 4.msg, killed below
  ASSERT_EQ(MsgCloseArea(a), 0);
  // 5.msg as a non-echo area writes it: INTL, FMPT and TOPT come from the addresses.
  a = Open(MSGAREA_NORMAL, MSGTYPE_SDM);
  const DumpMsg& pointMsg = dump.msgs[3];
  add(a, pointMsg, pointMsg.ctrl.substr(pointMsg.ctrl.find("\x01MSGID")));
  ASSERT_EQ(MsgCloseArea(a), 0);
  a = Open(MSGAREA_NORMAL, MSGTYPE_SDM | MSGTYPE_ECHO);
  add(a, dump.msgs[4], dump.msgs[4].ctrl);  // 6.msg
  ASSERT_EQ(MsgKillMsg(a, 4), 0);
  ASSERT_EQ(MsgSetHighWater(a, 3), 0);
  ASSERT_EQ(MsgCloseArea(a), 0);

  for (const char* name : {"2.msg", "3.msg", "5.msg", "6.msg"}) {
    EXPECT_EQ(ReadFile(area + "/" + name),
              ReadFile(DataPath(std::string("msgapi/echomsg/") + name)))
        << name;
  }
  EXPECT_FALSE(FileExists(area + "/4.msg"));
  // The high-water message: the same header but for its dates; its body is ours.
  std::string ours = ReadFile(area + "/1.msg"), ref = ReadFile(DataPath("msgapi/echomsg/1.msg"));
  ASSERT_GT(ours.size(), 190u);
  EXPECT_EQ(ours.substr(0, 144), ref.substr(0, 144));
  EXPECT_EQ(ours.substr(164, 12), ref.substr(164, 12));
  EXPECT_EQ(ours.substr(184, 6), ref.substr(184, 6));
  EXPECT_EQ(ours.substr(190, 7), "NOECHO\r");
  EXPECT_EQ(ours.back(), '\0');
}

TEST_F(SdmTest, HighWaterMessage) {
  const std::string oldName = "-=|\xA0SquishMail\xA0|=-";
  struct Case {
    const char* file;  // the 1.MSG there is, if any
    std::string from;
    dword markBefore;
    bool canSet;
  } cases[] = {
      {"1.msg", "-=|smapi internal|=-", 3, true},
      {"1.MSG", oldName, 7, true},  // the older from-name, upper-case file
      {nullptr, "", 0, true},       // none yet: written at close
      {"1.msg", "Real Person", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    TempDir fresh;
    area = fresh / "area";
    if (c.file != nullptr) PutMsg(c.file, c.from, "NOECHO\r", static_cast<word>(c.markBefore));
    PutMsg("2.msg", "Writer", "two\r");
    PutMsg("4.msg", "Writer", "four\r");
    std::string before = c.file != nullptr ? ReadFile(area + "/" + c.file) : "";
    HAREA a = Open();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->num_msg, c.canSet ? 2u : 3u);
    EXPECT_EQ(a->high_msg, 4u);
    EXPECT_EQ(MsgGetHighWater(a), c.markBefore);
    if (!c.canSet) {
      EXPECT_EQ(MsgSetHighWater(a, 4), -1);
      EXPECT_EQ(msgapierr, MERR_BADA);
      EXPECT_TRUE(ReadMessage(a, 1).opened);  // a real message 1 stays a message
      EXPECT_EQ(MsgCloseArea(a), 0);
      EXPECT_EQ(ReadFile(area + "/" + c.file), before);
      continue;
    }
    ASSERT_EQ(MsgSetHighWater(a, 4), 0);
    EXPECT_EQ(MsgGetHighWater(a), 4u);
    EXPECT_EQ(ReadFile(area + "/" + (c.file != nullptr ? c.file : "1.msg")), before);  // not yet
    EXPECT_EQ(MsgCloseArea(a), 0);
    std::string name = c.file != nullptr ? c.file : "1.msg";
    std::string after = ReadFile(area + "/" + name);
    ASSERT_GE(after.size(), 190u);
    EXPECT_EQ(GetWord(reinterpret_cast<const byte*>(after.data()) + 184), 4u);
    if (c.file != nullptr) {
      // Only the mark's two bytes change, in place; the rest of the message stays as it was.
      EXPECT_EQ(after.substr(0, 184) + after.substr(186),
                before.substr(0, 184) + before.substr(186));
    } else {
      EXPECT_EQ(FieldText(reinterpret_cast<const byte*>(after.data()), 36), "-=|smapi internal|=-");
      EXPECT_EQ(GetWord(reinterpret_cast<const byte*>(after.data()) + 186), 0x010Du);
    }
    EXPECT_EQ(c.file == nullptr || std::string(c.file) == "1.msg", !FileExists(area + "/1.MSG"));
    EXPECT_FALSE(FileExists(area + "/1.$$$"));
    a = Open();
    EXPECT_EQ(MsgGetHighWater(a), 4u);
    EXPECT_EQ(a->num_msg, 2u);
    EXPECT_EQ(MsgCloseArea(a), 0);
  }
}

// The scan's walk and write-back on *.MSG: open hw+1, then MSGNUM_NEXT up to high_msg; a gap
// fails with MERR_NOENT; a message is killed, or rewritten as header, text, then the tail.
// `failed` gets the number and error of every open that failed.
std::vector<dword> WalkAndWriteBack(HAREA a, const std::set<dword>& kill, const std::string& tail,
                                    std::map<dword, word>* failed) {
  std::vector<dword> seen;
  EXPECT_EQ(MsgLock(a), 0);
  dword hw = MsgGetHighWater(a), high = a->high_msg;
  for (dword k = hw + 1; k <= high; ++k) {
    HMSG msg = MsgOpenMsg(a, MOPEN_READ, k == hw + 1 ? k : MSGNUM_NEXT);
    if (msg == nullptr) {
      (*failed)[a->cur_msg] = msgapierr;
      continue;
    }
    dword number = a->cur_msg;
    seen.push_back(number);
    XMSG x{};
    std::vector<byte> text(32000), ctrl(1024);
    dword len = MsgReadMsg(msg, &x, 0, 31998, text.data(), 1023, ctrl.data());
    MsgCloseMsg(msg);
    EXPECT_NE(len, dword(-1));
    if (kill.count(number) != 0) {
      EXPECT_EQ(MsgKillMsg(a, number), 0);
      continue;
    }
    if (ctrl[0] == 0) ctrl[0] = 1;
    std::string t = tail;
    HMSG w = MsgOpenMsg(a, MOPEN_CREATE, number);
    EXPECT_NE(w, nullptr);
    dword clen = static_cast<dword>(std::strlen(reinterpret_cast<char*>(ctrl.data())) + 1);
    EXPECT_EQ(MsgWriteMsg(w, 0, &x, text.data(), len, len + static_cast<dword>(t.size()) + 1, clen,
                          ctrl.data()),
              0);
    EXPECT_EQ(MsgWriteMsg(w, 1, nullptr, reinterpret_cast<byte*>(t.data()),
                          static_cast<dword>(t.size()) + 1, 0, 0, nullptr),
              0);
    EXPECT_EQ(MsgCloseMsg(w), 0);
  }
  if (a->high_msg != 0) {
    EXPECT_EQ(MsgSetHighWater(a, a->high_msg), 0);
  }
  EXPECT_EQ(MsgUnlock(a), 0);
  return seen;
}

TEST_F(SdmTest, WalkOverGapsWithKillsAndWriteBack) {
  struct Case {
    word mark;
    std::set<dword> kill;
    std::vector<dword> seen;
  } cases[] = {
      {2, {}, {3, 5, 6, 8}},
      {2, {3, 6}, {3, 5, 6, 8}},
      {0, {2, 3, 5, 6, 8}, {2, 3, 5, 6, 8}},
      {7, {8}, {8}},
      {8, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill.size());
    TempDir fresh;
    area = fresh / "area";
    PutMsg("1.msg", "-=|smapi internal|=-", "NOECHO\r", c.mark);
    for (dword n : {2u, 3u, 5u, 6u, 8u}) {
      PutMsg(std::to_string(n) + ".msg", "Writer",
             "\x01MSGID: 2:5020/2 " + std::to_string(n) + "\rBody " + std::to_string(n) + "\r");
    }
    PutMsg("7.msg", "Writer", "");  // a file too short to be a message: skipped as unreadable
    WriteFile(area + "/7.msg", "short");
    HAREA a = Open();
    ASSERT_NE(a, nullptr);
    std::map<dword, word> failed;
    std::vector<dword> seen =
        WalkAndWriteBack(a, c.kill, "SEEN-BY: 5020/1 2\r\x01PATH: 5020/1\r", &failed);
    EXPECT_EQ(seen, c.seen);
    // Every number from the mark up was tried once: gaps are not found, 7.msg is damaged.
    for (dword n = c.mark + 1; n <= 8; ++n) {
      bool gap = n == 1 || n == 4, damaged = n == 7;
      EXPECT_EQ(failed.count(n), gap || damaged ? 1u : 0u) << n;
      if (gap || damaged) {
        EXPECT_EQ(failed[n], gap ? MERR_NOENT : MERR_BADF) << n;
      }
    }
    EXPECT_EQ(MsgCloseArea(a), 0);
    for (dword n : {2u, 3u, 5u, 6u, 8u}) {
      std::string file = ReadFile(area + "/" + std::to_string(n) + ".msg");
      bool visited = std::count(c.seen.begin(), c.seen.end(), n) != 0;
      if (c.kill.count(n) != 0) {
        EXPECT_TRUE(file.empty()) << n;
      } else if (visited) {
        EXPECT_EQ(file.substr(190),
                  "\x01MSGID: 2:5020/2 " + std::to_string(n) + "\rBody " + std::to_string(n) +
                      "\rSEEN-BY: 5020/1 2\r\x01PATH: 5020/1\r" + std::string(1, '\0'))
            << n;
      } else {
        EXPECT_EQ(file.substr(190),
                  "\x01MSGID: 2:5020/2 " + std::to_string(n) + "\rBody " + std::to_string(n) + "\r")
            << n;
      }
    }
    a = Open();
    // The mark moved to the highest message; without 8.msg, 7.msg is the highest.
    EXPECT_EQ(MsgGetHighWater(a), c.kill.count(8) != 0 ? 7u : 8u);
    EXPECT_EQ(MsgCloseArea(a), 0);
  }
}

TEST_F(SdmTest, NewMessagesTakeTheNextFreeNumberExclusively) {
  HAREA a = Open(MSGAREA_CRIFNEC, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->num_msg, 0u);
  EXPECT_EQ(a->type, MSGTYPE_SDM);
  HMSG unwritten = MsgOpenMsg(a, MOPEN_CREATE, 0);
  ASSERT_NE(unwritten, nullptr);
  EXPECT_EQ(MsgCloseMsg(unwritten), 0);
  EXPECT_TRUE(FindFilesIn(area).empty());
  ASSERT_NE(AppendMessage(a, SimpleXmsg("a", "b", "first"), "one\r", ""), 0u);
  EXPECT_TRUE(FileExists(area + "/2.msg"));  // never 1.MSG, even in an empty area
  EXPECT_EQ(a->high_msg, 2u);
  WriteFile(area + "/3.MSG", "taken by another writer");
  WriteFile(area + "/4.msg", "");
  ASSERT_NE(AppendMessage(a, SimpleXmsg("a", "b", "second"), "two\r", ""), 0u);
  EXPECT_TRUE(FileExists(area + "/5.msg"));
  EXPECT_EQ(ReadFile(area + "/3.MSG"), "taken by another writer");
  EXPECT_EQ(a->high_msg, 5u);
  EXPECT_EQ(a->num_msg, 2u);
  EXPECT_EQ(FieldString(ReadMessage(a, 5).x.subj, 72), "second");
  EXPECT_EQ(ReadFile(area + "/5.msg").substr(190), "two\r");  // exactly the bytes given
  EXPECT_EQ(MsgCloseArea(a), 0);
}

TEST_F(SdmTest, ReplacementIsAllOrNothing) {
  PutMsg("2.msg", "Writer", "\x01MSGID: 1\rold body\r");
  std::string before = ReadFile(area + "/2.msg");
  HAREA a = Open();
  ASSERT_NE(a, nullptr);
  HMSG msg = MsgOpenMsg(a, MOPEN_CREATE, 2);
  ASSERT_NE(msg, nullptr);
  XMSG x = SimpleXmsg("Writer", "All", "new");
  std::string text = "new body\r";
  ASSERT_EQ(MsgWriteMsg(msg, 0, &x, reinterpret_cast<byte*>(text.data()),
                        static_cast<dword>(text.size()), 0, 0, nullptr),
            0);
  EXPECT_EQ(ReadFile(area + "/2.msg"), before);  // the old message stays until the close
  // The area cannot close while a message is open; the handle stays valid.
  EXPECT_EQ(MsgCloseArea(a), -1);
  EXPECT_EQ(msgapierr, MERR_EOPEN);
  EXPECT_EQ(MsgCloseMsg(msg), 0);
  EXPECT_EQ(ReadFile(area + "/2.msg").substr(190), "new body\r");
  EXPECT_TRUE(ReadMessage(a, 2).opened);

  // Shutting down with a replacement half done drops it: the old message stays whole.
  before = ReadFile(area + "/2.msg");
  msg = MsgOpenMsg(a, MOPEN_CREATE, 2);
  ASSERT_EQ(MsgWriteMsg(msg, 0, &x, reinterpret_cast<byte*>(text.data()), 3, 0, 0, nullptr), 0);
  EXPECT_EQ(MsgCloseApi(), 0);
  EXPECT_EQ(ReadFile(area + "/2.msg"), before);
  EXPECT_EQ(FindFilesIn(area), std::vector<std::string>{"2.msg"});
}

TEST_F(SdmTest, AppendingAndRewritingNeverReadTheFolderAgain) {
  HAREA a = Open(MSGAREA_CRIFNEC, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 300; ++i)
    ASSERT_NE(AppendMessage(a, SimpleXmsg("a", "b", "s"), "x\r", ""), 0u);
  ASSERT_EQ(MsgCloseArea(a), 0);
  a = Open();
  ASSERT_NE(a, nullptr);
  uint64_t before = FolderReads();
  for (dword n = 2; n < 12; ++n) {
    ASSERT_NE(AppendMessage(a, SimpleXmsg("a", "b", "more"), "y\r", ""), 0u);
    EXPECT_TRUE(ReadMessage(a, n).opened);
    HMSG msg = MsgOpenMsg(a, MOPEN_CREATE, n);
    ASSERT_NE(msg, nullptr);
    XMSG x = SimpleXmsg("a", "b", "rewritten");
    std::string text = "z\r";
    ASSERT_EQ(MsgWriteMsg(msg, 0, &x, reinterpret_cast<byte*>(text.data()), 2, 0, 0, nullptr), 0);
    ASSERT_EQ(MsgCloseMsg(msg), 0);
  }
  EXPECT_EQ(FolderReads(), before);
  EXPECT_EQ(FieldString(ReadMessage(a, 5).x.subj, 72), "rewritten");
  EXPECT_EQ(MsgCloseArea(a), 0);
}

TEST_F(SdmTest, HeaderRewriteInPlaceLeavesTheBodyAlone) {
  // A non-echo area, a message from another zone: rewriting only the header must not put zone
  // lines over the start of the body.
  std::string body =
      "\x01INTL 2:5020/1 3:100/200\r\x01"
      "FMPT 7\rText\r";
  XMSG x = SimpleXmsg("Point", "Sysop", "zone");
  x.orig = NETADDR{3, 100, 200, 7};
  x.dest = NETADDR{2, 5020, 1, 0};
  std::string bytes(190, '\0');
  EncodeMsgHeader(x, reinterpret_cast<byte*>(bytes.data()));
  WriteFile(area + "/2.msg", bytes + body);
  HAREA a = Open();
  ReadBack r = ReadMessage(a, 2);
  EXPECT_EQ(r.x.orig.zone, 3u);
  EXPECT_EQ(r.x.orig.point, 7u);
  HMSG w = MsgOpenMsg(a, MOPEN_WRITE, 2);
  ASSERT_NE(w, nullptr);
  XMSG y = r.x;
  y.attr |= MSGSENT;
  ASSERT_EQ(MsgWriteMsg(w, 0, &y, nullptr, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(MsgCloseMsg(w), 0);
  std::string after = ReadFile(area + "/2.msg");
  EXPECT_EQ(after.substr(190), body);
  EXPECT_EQ(GetWord(reinterpret_cast<const byte*>(after.data()) + 186), MSGSENT);
  EXPECT_EQ(MsgCloseArea(a), 0);
}

// Rewrites a message read as `r` the way the scan does: CREATE n, one write of header, text and
// control information, the tail appended, close. Returns MsgCloseMsg's result (-2 when an
// earlier step failed).
sword RewriteLikeTheScan(HAREA a, dword n, ReadBack r, const std::string& subject,
                         const std::string& tail) {
  HMSG w = MsgOpenMsg(a, MOPEN_CREATE, n);
  if (w == nullptr) return -2;
  SetText(r.x.subj, sizeof r.x.subj, subject);
  std::string t = tail + '\0';
  if (MsgWriteMsg(w, 0, &r.x, reinterpret_cast<byte*>(r.text.data()),
                  static_cast<dword>(r.text.size()), static_cast<dword>(r.text.size() + t.size()),
                  r.ctrlLen, reinterpret_cast<byte*>(r.ctrl.data())) != 0 ||
      MsgWriteMsg(w, 1, nullptr, reinterpret_cast<byte*>(t.data()), static_cast<dword>(t.size()), 0,
                  0, nullptr) != 0) {
    MsgCloseMsg(w);
    return -2;
  }
  return MsgCloseMsg(w);
}

// The counts of the host calls since the last reset, as {kind, count} for every kind not zero.
std::map<std::string, uint64_t> Calls() {
  std::map<std::string, uint64_t> calls;
  const SysCounts& c = SysCallCounts(SysGroup::Base);
  for (size_t k = 0; k < kSysKinds; ++k) {
    if (c.byKind[k] != 0) calls[SysKindName(static_cast<SysKind>(k))] = c.byKind[k];
  }
  return calls;
}

struct FileId {
  ino_t inode = 0;
  unsigned mode = 0;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileId{};
  return FileId{st.st_ino, st.st_mode & 07777u};
}

TEST_F(SdmTest, ReadRewriteKillAndMarkCostOnlyTheirOwnHostCalls) {
  PutMsg("1.msg", "-=|smapi internal|=-", "NOECHO\r", 1);
  for (int n = 2; n <= 301; ++n) {
    PutMsg(std::to_string(n) + ".msg", "Writer",
           std::string("\x01MSGID: 2:5020/2 1\rBody\rSEEN-BY: 5020/1\r") + '\0');
  }
  ResetSysCallCounts();
  HAREA a = Open();
  ASSERT_NE(a, nullptr);
  // One folder read and no look at each of the 300 files; 1.MSG's header is read.
  std::map<std::string, uint64_t> open = Calls();
  EXPECT_EQ(open["folder"], 1u);
  EXPECT_LE(open["stat"], 6u);
  EXPECT_EQ(open["read"], 1u);

  // Not held: a read is an open, one read and a close.
  ResetSysCallCounts();
  ASSERT_TRUE(ReadMessage(a, 301).opened);
  EXPECT_EQ(Calls(), (std::map<std::string, uint64_t>{{"open", 1}, {"read", 1}, {"close", 1}}));

  // Held, as the scan does it: the read keeps the file open for its rewrite, which then costs
  // its write and the close; one that changes nothing costs only the close, at once; one that
  // makes the message shorter cuts it too. A commit adds the journal's append and sync, and the
  // first one creates the journal (open, stat, lock) and syncs the folder once (open, sync,
  // close).
  ASSERT_EQ(MsgHoldReplacements(a, 1), 0);
  const std::string body = "\x01MSGID: 2:5020/2 1\rBody\r";
  using Calls_ = std::map<std::string, uint64_t>;
  struct Case {
    const char* what;
    std::string tail;
    Calls_ rewriteCalls, commitCalls;
  } cases[] = {
      {"longer, the first commit",
       "SEEN-BY: 5020/1 2\r\x01PATH: 5020/1\r",
       {},
       {{"open", 2}, {"stat", 1}, {"lock", 1}, {"write", 2}, {"sync", 2}, {"close", 2}}},
      {"the same", "SEEN-BY: 5020/1\r", {{"close", 1}}, {}},
      {"shorter", "", {}, {{"write", 2}, {"sync", 1}, {"resize", 1}, {"close", 1}}},
  };
  dword n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = area + "/" + std::to_string(n) + ".msg";
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    FileId before = IdOf(path);
    std::string old = ReadFile(path);
    ResetSysCallCounts();
    ReadBack r = ReadMessage(a, n);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(Calls(), (Calls_{{"open", 1}, {"read", 1}}));
    // Read again before its rewrite (the scan does): from what the first read kept.
    ResetSysCallCounts();
    EXPECT_EQ(ReadMessage(a, n).text, r.text);
    EXPECT_EQ(Calls(), Calls_{});
    // The text as the scan cuts it: before the SEEN-BY line, which the tail brings anew.
    r.text = r.text.substr(0, r.text.find("SEEN-BY"));
    ResetSysCallCounts();
    ASSERT_EQ(RewriteLikeTheScan(a, n, r, "subject of " + std::to_string(n) + ".msg", c.tail), 0);
    EXPECT_EQ(Calls(), c.rewriteCalls);
    EXPECT_EQ(ReadFile(path), old);
    ResetSysCallCounts();
    ASSERT_EQ(MsgCommitArea(a), 0);
    // Without a sync of the whole file system, a file written is synced as it is closed.
    Calls_ commitCalls = c.commitCalls;
    if (!SyncsFileSystemAtOnce() && commitCalls.count("write") != 0) ++commitCalls["sync"];
    EXPECT_EQ(Calls(), commitCalls);
    EXPECT_EQ(ReadFile(path), old.substr(0, 190) + body + c.tail + std::string(1, '\0'));
    EXPECT_EQ(IdOf(path), before);  // the same file: its owner, permissions and name stay
    ++n;
  }
  // The area's rewrites become durable with one sync at the close, and the journal goes.
  EXPECT_TRUE(FileExists(area + "/halbo.jnl"));

  // A kill of a message read looks at its header first: another program may have put another
  // message under its name.
  ResetSysCallCounts();
  ASSERT_TRUE(ReadMessage(a, 100).opened);
  ASSERT_EQ(MsgKillMsg(a, 100), 0);
  EXPECT_EQ(Calls(), (std::map<std::string, uint64_t>{
                         {"open", 2}, {"read", 2}, {"close", 2}, {"remove", 1}}));
  EXPECT_FALSE(FileExists(area + "/100.msg"));

  // The high-water message takes its mark in place: two bytes, read first, since another
  // program may have moved them.
  ASSERT_EQ(MsgSetHighWater(a, 301), 0);
  ResetSysCallCounts();
  ASSERT_EQ(MsgCloseArea(a), 0);
  // Without a sync of the whole file system, 1.MSG is synced as it is closed, and the folder.
  EXPECT_EQ(Calls(), (std::map<std::string, uint64_t>{{"open", 2},
                                                      {"sync", SyncsFileSystemAtOnce() ? 1u : 2u},
                                                      {"close", 3},
                                                      {"remove", 1},
                                                      {"read", 1},
                                                      {"write", 1}}));
  EXPECT_EQ(FindFilesIn(area).size(), 300u);  // no journal, no temporary file
  a = Open();
  EXPECT_EQ(MsgGetHighWater(a), 301u);
  EXPECT_EQ(MsgCloseArea(a), 0);
}

// A process that may hold few files open: the oldest reads give back their descriptors and keep
// their bytes, so that their rewrites open the file once more and read only what they keep of
// it; all are done.
TEST_F(SdmTest, HeldRewritesWithFewDescriptorsToSpare) {
  unsigned before = OpenFileLimit();
  ASSERT_TRUE(SetOpenFileLimit(400));
  for (int n = 2; n <= 301; ++n) PutMsg(std::to_string(n) + ".msg", "Writer", "Body\r");
  HAREA a = Open();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(MsgHoldReplacements(a, 1), 0);
  std::vector<ReadBack> reads;
  for (dword n = 2; n <= 301; ++n) reads.push_back(ReadMessage(a, n));
  ResetSysCallCounts();
  for (dword n = 2; n <= 301; ++n) {
    ASSERT_EQ(RewriteLikeTheScan(a, n, reads[n - 2], "new", "SEEN-BY: 1/1\r"), 0);
  }
  ASSERT_EQ(MsgCommitArea(a), 0);
  std::map<std::string, uint64_t> calls = Calls();
  // A file opened again reads only the bytes its rewrite keeps, to know that it is still the
  // message read.
  EXPECT_EQ(calls["read"], calls["open"] - 2);
  EXPECT_EQ(calls["write"], 300u + 1);  // and the journal
  EXPECT_LE(calls["open"], 200u + 2);   // the journal and its folder
  EXPECT_GE(calls["open"], 150u);
  EXPECT_EQ(MsgCloseArea(a), 0);
  ASSERT_TRUE(SetOpenFileLimit(before));
  for (dword n = 2; n <= 301; ++n) {
    EXPECT_EQ(ReadFile(area + "/" + std::to_string(n) + ".msg").substr(190),
              "Body\rSEEN-BY: 1/1\r" + std::string(1, '\0'))
        << n;
  }
}

// Another program renumbers the area while its rewrites wait for the commit: it deletes the
// oldest messages and renames the later files down. A rewrite whose read kept its descriptor
// goes into the message read, under its new name; one that opens or reads its file again by its
// old name finds another message there and leaves it alone, and the area counts as renumbered.
// No file gets another message's tail. Each case leaves the layer less to keep: descriptors
// (few files may be open), or bytes (messages larger than what the cache keeps).
TEST_F(SdmTest, ARewriteNeverGoesIntoAnotherMessageThatTookItsNumber) {
  struct Case {
    const char* what;
    unsigned fileLimit;  // 0: as it is
    int count;
    size_t padding;  // text bytes of each message beside its number
  } cases[] = {
      {"descriptors given back", 400, 300, 0},
      {"bytes given back", 0, 12, 1u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(area);
    std::filesystem::create_directories(area);
    unsigned before = OpenFileLimit();
    if (c.fileLimit != 0) {
      ASSERT_TRUE(SetOpenFileLimit(c.fileLimit));
    }
    auto body = [&](int i) {
      return "Body " + std::to_string(i) + "\r" + std::string(c.padding, 'p');
    };
    for (int i = 2; i < 2 + c.count; ++i) {
      PutMsg(std::to_string(i) + ".msg", "Writer " + std::to_string(i), body(i));
    }
    HAREA a = Open();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(MsgHoldReplacements(a, 1), 0);
    std::vector<ReadBack> reads;
    for (int i = 2; i < 2 + c.count; ++i) reads.push_back(ReadMessage(a, static_cast<dword>(i)));
    constexpr int kRemoved = 3;
    for (int i = 2; i < 2 + c.count; ++i) {
      std::string name = area + "/" + std::to_string(i) + ".msg";
      if (i < 2 + kRemoved) {
        std::filesystem::remove(name);
      } else {
        std::filesystem::rename(name, area + "/" + std::to_string(i - kRemoved) + ".msg");
      }
    }
    EXPECT_FALSE(MsgAreaRenumbered(a));
    for (int i = 2; i < 2 + c.count; ++i) {
      std::string subject = "subject of " + std::to_string(i) + ".msg";
      EXPECT_EQ(RewriteLikeTheScan(a, static_cast<dword>(i), reads[static_cast<size_t>(i - 2)],
                                   subject, "SEEN-BY: 1/1\r"),
                0)
          << i;
    }
    EXPECT_EQ(MsgCommitArea(a), 0);
    EXPECT_TRUE(MsgAreaRenumbered(a));
    EXPECT_EQ(MsgCloseArea(a), 0);
    ASSERT_TRUE(SetOpenFileLimit(before));
    int rewritten = 0;
    for (int n = 2; n < 2 + c.count - kRemoved; ++n) {
      std::string bytes = ReadFile(area + "/" + std::to_string(n) + ".msg");
      int i = n + kRemoved;  // the message that has this number now
      ASSERT_GE(bytes.size(), 190u);
      EXPECT_EQ(FieldString(reinterpret_cast<const byte*>(bytes.data()), 36),
                "Writer " + std::to_string(i));
      std::string text = bytes.substr(190);
      if (text == body(i)) continue;
      EXPECT_EQ(text, body(i) + "SEEN-BY: 1/1\r" + std::string(1, '\0')) << n;
      ++rewritten;
    }
    // Those whose reads kept what the rewrite needed were rewritten where they are now.
    EXPECT_GT(rewritten, 0);
    EXPECT_LT(rewritten, c.count - kRemoved);
  }
}

// Likewise a kill, as a pass-through area makes them: a message read is killed only while its file
// is still that message, so that a renumbering never costs another message.
TEST_F(SdmTest, AKillNeverRemovesAnotherMessageThatTookItsNumber) {
  for (int i = 2; i <= 6; ++i) {
    PutMsg(std::to_string(i) + ".msg", "Writer " + std::to_string(i), "Body\r");
  }
  HAREA a = Open();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(MsgHoldReplacements(a, 1), 0);
  for (dword n = 2; n <= 6; ++n) ASSERT_TRUE(ReadMessage(a, n).opened);
  std::filesystem::remove(area + "/2.msg");
  for (int i = 3; i <= 6; ++i) {
    std::filesystem::rename(area + "/" + std::to_string(i) + ".msg",
                            area + "/" + std::to_string(i - 1) + ".msg");
  }
  for (dword n = 2; n <= 5; ++n) EXPECT_EQ(MsgKillMsg(a, n), 0) << n;
  EXPECT_EQ(MsgKillMsg(a, 6), -1);
  EXPECT_EQ(msgapierr, MERR_NOENT);
  EXPECT_TRUE(MsgAreaRenumbered(a));
  EXPECT_EQ(MsgCloseArea(a), 0);
  EXPECT_EQ(FindFilesIn(area), (std::vector<std::string>{"2.msg", "3.msg", "4.msg", "5.msg"}));
}

// With the host's background writes: a commit hands the in-place writes over and returns; a read
// of a message waits for its write, the close for all of them, and a batch costs a few host
// calls, not one for every message.
TEST_F(SdmTest, HeldRewritesWrittenInTheBackground) {
  SetBackgroundWrites(true);
  if (!BackgroundWritesAvailable()) GTEST_SKIP() << "the host has no background writes";
  for (int n = 2; n <= 301; ++n) {
    PutMsg(std::to_string(n) + ".msg", "Writer", n % 2 ? "Body\rSEEN-BY: 1/1 2 3 4\r" : "Body\r");
  }
  HAREA a = Open();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(MsgHoldReplacements(a, 1), 0);
  std::vector<ReadBack> reads;
  for (dword n = 2; n <= 301; ++n) {
    reads.push_back(ReadMessage(a, n));
    reads.back().text = "Body\r";
  }
  for (dword n = 2; n <= 301; ++n) {
    ASSERT_EQ(RewriteLikeTheScan(a, n, reads[n - 2], "new", "SEEN-BY: 1/1\r"), 0);
  }
  ResetSysCallCounts();
  ASSERT_EQ(MsgCommitArea(a), 0);
  // The journal (created, written, synced, its folder synced) and a few submissions.
  EXPECT_LE(Calls()["write"], 1u + 10);
  EXPECT_EQ(Calls().count("resize"), 0u);
  EXPECT_EQ(FieldString(ReadMessage(a, 3).x.subj, 72), "new");
  EXPECT_EQ(MsgCloseArea(a), 0);
  for (dword n = 2; n <= 301; ++n) {
    EXPECT_EQ(ReadFile(area + "/" + std::to_string(n) + ".msg").substr(190),
              "Body\rSEEN-BY: 1/1\r" + std::string(1, '\0'))
        << n;
  }
  EXPECT_EQ(FindFilesIn(area).size(), 300u);  // no journal left
}

TEST_F(SdmTest, HeldRewritesWaitForTheCommit) {
  enum class End { Commit, HoldOff, CloseArea, CloseApi, JournalFails };
  struct Case {
    const char* what;
    End end;
    bool applied;  // the new messages are in place afterwards
  } cases[] = {
      {"commit", End::Commit, true},
      {"hold turned off", End::HoldOff, true},
      {"area closed without a commit", End::CloseArea, false},
      {"library closed without a commit", End::CloseApi, false},
      {"the journal cannot be written", End::JournalFails, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    area = fresh / "area";
    for (int n = 2; n <= 4; ++n) PutMsg(std::to_string(n) + ".msg", "Writer", "Body\r");
    std::map<int, std::string> before;
    for (int n = 2; n <= 4; ++n) before[n] = ReadFile(area + "/" + std::to_string(n) + ".msg");
    HAREA a = Open();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(MsgHoldReplacements(a, 1), 0);
    for (dword n : {3u, 2u}) {
      ASSERT_EQ(RewriteLikeTheScan(a, n, ReadMessage(a, n), "new", "SEEN-BY: 1/1\r"), 0);
    }
    // Held: nothing written, the old messages still read.
    EXPECT_EQ(FindFilesIn(area), (std::vector<std::string>{"2.msg", "3.msg", "4.msg"}));
    EXPECT_EQ(ReadFile(area + "/2.msg"), before[2]);
    EXPECT_EQ(FieldString(ReadMessage(a, 2).x.subj, 72), "subject of 2.msg");
    switch (c.end) {
      case End::Commit:
        EXPECT_EQ(MsgCommitArea(a), 0);
        EXPECT_TRUE(FileExists(area + "/halbo.jnl"));  // until the rewrites are durable
        EXPECT_EQ(MsgCommitArea(a), 0);                // nothing left to commit
        break;
      case End::HoldOff:
        EXPECT_EQ(MsgHoldReplacements(a, 0), 0);
        break;
      case End::CloseArea:
        EXPECT_EQ(MsgCloseArea(a), 0);
        a = nullptr;
        break;
      case End::CloseApi:
        EXPECT_EQ(MsgCloseApi(), 0);
        a = nullptr;
        break;
      case End::JournalFails:
        SetWriteLimit(SysGroup::Base, 20);  // the journal's first block does not fit
        EXPECT_EQ(MsgCommitArea(a), -1);
        EXPECT_EQ(msgapierr, MERR_NODS);
        SetWriteLimit(SysGroup::Base, UINT64_MAX);
        EXPECT_FALSE(FileExists(area + "/halbo.jnl"));
        break;
    }
    for (int n = 2; n <= 4; ++n) {
      std::string now = ReadFile(area + "/" + std::to_string(n) + ".msg");
      EXPECT_EQ(now == before[n], !c.applied || n == 4) << n;
    }
    if (c.applied) {
      EXPECT_EQ(ReadFile(area + "/3.msg").substr(190),
                "Body\rSEEN-BY: 1/1\r" + std::string(1, '\0'));
    }
    if (a != nullptr) {
      if (c.end != End::Commit) {
        // Not held any more: a rewrite is written when it is closed.
        ASSERT_EQ(MsgHoldReplacements(a, 0), 0);
        ASSERT_EQ(RewriteLikeTheScan(a, 4, ReadMessage(a, 4), "at once", ""), 0);
        EXPECT_EQ(FieldString(ReadMessage(a, 4).x.subj, 72), "at once");
      }
      EXPECT_EQ(MsgCloseArea(a), 0);
    }
    EXPECT_EQ(FindFilesIn(area), (std::vector<std::string>{"2.msg", "3.msg", "4.msg"}));
  }
}

// The steps of a commit, for the test below: the in-place writes after the first fail.
int g_inPlaceSeen = 0;
void FailSecondInPlaceWrite(const char* point) {
  if (std::string(point) != "inplace") return;
  ++g_inPlaceSeen;
  SetWriteLimit(SysGroup::Base, g_inPlaceSeen == 1 ? 0 : UINT64_MAX);
}

TEST_F(SdmTest, HeldRewritesMeetKillsSecondRewritesAndAFailedWrite) {
  for (int n = 2; n <= 5; ++n) PutMsg(std::to_string(n) + ".msg", "Writer", "Body\r");
  HAREA a = Open();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(MsgHoldReplacements(a, 1), 0);
  ASSERT_EQ(RewriteLikeTheScan(a, 2, ReadMessage(a, 2), "first", ""), 0);
  ASSERT_EQ(RewriteLikeTheScan(a, 2, ReadMessage(a, 2), "second", ""), 0);  // the later wins
  for (dword n : {3u, 4u, 5u}) {
    ASSERT_EQ(RewriteLikeTheScan(a, n, ReadMessage(a, n), "new", "SEEN-BY: 1/1\r"), 0);
  }
  // A kill drops the held rewrite: the message does not come back with the commit.
  ASSERT_EQ(MsgKillMsg(a, 3), 0);
  // The disk is full for 4.msg's write alone: the others are still done; 4.msg, which could not
  // even take its old bytes back, is completed from the journal by the next open.
  g_inPlaceSeen = 0;
  MsgTestHooks hooks;
  hooks.point = FailSecondInPlaceWrite;
  MsgSetTestHooks(hooks);
  EXPECT_EQ(MsgCommitArea(a), -1);
  EXPECT_EQ(msgapierr, MERR_NODS);
  MsgSetTestHooks(MsgTestHooks{});
  SetWriteLimit(SysGroup::Base, UINT64_MAX);
  EXPECT_EQ(FieldString(ReadMessage(a, 2).x.subj, 72), "second");
  EXPECT_EQ(FieldString(ReadMessage(a, 5).x.subj, 72), "new");
  EXPECT_EQ(MsgCloseArea(a), 0);
  EXPECT_FALSE(FileExists(area + "/3.msg"));
  EXPECT_TRUE(FileExists(area + "/halbo.jnl"));

  a = Open();
  ASSERT_NE(a, nullptr);
  RECOVERY r;
  ASSERT_EQ(MsgGetRecovery(a, &r), 0);
  EXPECT_EQ(r.state, RECOVERY_REPLAYED);
  EXPECT_EQ(r.applied, 3u);  // 2 and 5 once more, 4 for the first time
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_EQ(FieldString(ReadMessage(a, 4).x.subj, 72), "new");
  EXPECT_EQ(ReadFile(area + "/4.msg").substr(190), "Body\rSEEN-BY: 1/1\r" + std::string(1, '\0'));
  EXPECT_FALSE(FileExists(area + "/halbo.jnl"));
  EXPECT_EQ(MsgCloseArea(a), 0);
}

TEST_F(SdmTest, UmsgidsAreFileNumbers) {
  PutMsg("1.msg", "-=|smapi internal|=-", "NOECHO\r", 3);
  for (const char* name : {"2.msg", "3.msg", "5.msg", "8.msg"}) PutMsg(name, "Writer", "Body\r");
  HAREA a = Open();
  ASSERT_NE(a, nullptr);
  struct Case {
    UMSGID uid;
    word type;
    dword n;
  } cases[] = {
      {2, UID_EXACT, 2}, {4, UID_EXACT, 0}, {1, UID_EXACT, 0},  // 1.MSG is no message
      {8, UID_EXACT, 8}, {9, UID_EXACT, 0}, {0, UID_NEXT, 2},  {4, UID_NEXT, 5}, {8, UID_NEXT, 8},
      {9, UID_NEXT, 0},  {1, UID_PREV, 0},  {4, UID_PREV, 3},  {5, UID_PREV, 5}, {99, UID_PREV, 8},
  };
  for (const Case& c : cases) {
    msgapierr = MERR_NONE;
    EXPECT_EQ(MsgUidToMsgn(a, c.uid, c.type), c.n) << c.uid << " type " << c.type;
    if (c.n == 0) {
      EXPECT_EQ(msgapierr, MERR_NOENT) << c.uid << " type " << c.type;
    }
  }
  EXPECT_EQ(MsgUidToMsgn(a, 2, 7), 0u);
  EXPECT_EQ(msgapierr, MERR_BADA);
  struct Number {
    dword n;
    UMSGID uid;
  } numbers[] = {{2, 2}, {8, 8}, {1, 0xFFFFFFFFu}, {4, 0xFFFFFFFFu}, {9, 0xFFFFFFFFu}};
  for (const Number& c : numbers) EXPECT_EQ(MsgMsgnToUid(a, c.n), c.uid) << c.n;
  // Kills renumber nothing: a UMSGID still finds its message.
  ASSERT_EQ(MsgKillMsg(a, 3), 0);
  EXPECT_EQ(MsgUidToMsgn(a, 5, UID_EXACT), 5u);
  EXPECT_EQ(MsgUidToMsgn(a, 3, UID_NEXT), 5u);
  EXPECT_EQ(MsgMsgnToUid(a, 3), 0xFFFFFFFFu);
  EXPECT_EQ(MsgCloseArea(a), 0);
}

}  // namespace
