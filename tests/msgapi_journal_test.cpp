// SPDX-License-Identifier: GPL-2.0-or-later
// The rewrite journal of *.MSG areas: its blocks read back, cut short at every byte (torn, and
// dropped), damaged (refused whole), and replayed by the next open of the area, which leaves
// alone a message that is no longer the one the journal rewrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "msgapi/crc32c.h"
#include "msgapi/format.h"
#include "msgapi/sdm_journal.h"
#include "platform/file.h"
#include "platform/syscount.h"
#include "msgapi_util.h"
#include "testutil.h"

namespace {

JournalRecord Record(const std::string& name, const std::string& old, size_t offset,
                     const std::string& data) {
  JournalRecord r;
  r.name = name;
  r.offset = static_cast<uint32_t>(offset);
  r.prefixCrc = Crc32c(0, old.data(), offset);
  r.data = data;
  return r;
}

std::string Journal(const std::vector<std::vector<JournalRecord>>& blocks) {
  std::string bytes(kJournalMagic, kJournalMagicSize);
  for (const auto& block : blocks) {
    std::vector<const JournalRecord*> records;
    for (const JournalRecord& r : block) records.push_back(&r);
    EncodeJournalBlock(records, &bytes);
  }
  return bytes;
}

TEST(Crc32c, KnownValues) {
  EXPECT_EQ(Crc32c(0, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32c(0, "", 0), 0u);
  // In pieces as in one.
  std::string long_(1000, 'z');
  EXPECT_EQ(Crc32c(Crc32c(0, long_.data(), 333), long_.data() + 333, 667),
            Crc32c(0, long_.data(), long_.size()));
}

TEST(Journal, WholeBlocksReadBackInOrder) {
  std::string bytes = Journal({{Record("2.msg", "abc", 1, "XY"), Record("10.MSG", "", 0, "")},
                               {Record("2.msg", "aXY", 3, "tail")}});
  JournalContents c = ParseJournal(bytes);
  EXPECT_EQ(c.verdict, JournalVerdict::Whole);
  ASSERT_EQ(c.records.size(), 3u);
  EXPECT_EQ(c.records[0].name, "2.msg");
  EXPECT_EQ(c.records[0].offset, 1u);
  EXPECT_EQ(c.records[0].data, "XY");
  EXPECT_EQ(c.records[1].name, "10.MSG");
  EXPECT_EQ(c.records[2].data, "tail");
  EXPECT_EQ(c.wholeEnd, bytes.size());
}

TEST(Journal, ALastBlockCutShortAtAnyByteIsTornAndDropped) {
  std::string one = Journal({{Record("2.msg", "abc", 1, "XY")}});
  std::string two = Journal({{Record("2.msg", "abc", 1, "XY")}, {Record("3.msg", "q", 1, "rs")}});
  for (size_t cut = 0; cut < two.size(); ++cut) {
    SCOPED_TRACE(cut);
    JournalContents c = ParseJournal(std::string_view(two).substr(0, cut));
    if (cut == kJournalMagicSize || cut == one.size()) {
      EXPECT_EQ(c.verdict, JournalVerdict::Whole);
    } else {
      EXPECT_EQ(c.verdict, JournalVerdict::Torn);
    }
    EXPECT_EQ(c.records.size(), cut >= one.size() ? 1u : 0u);
  }
  // A power cut may leave the new length with nothing in it: zeros after the last block.
  JournalContents zeros = ParseJournal(one + std::string(40, '\0'));
  EXPECT_EQ(zeros.verdict, JournalVerdict::Torn);
  EXPECT_EQ(zeros.records.size(), 1u);
  // The last block whole in length, its bytes not all there.
  std::string bad = two;
  bad[bad.size() - 1] ^= 0x55;
  EXPECT_EQ(ParseJournal(bad).verdict, JournalVerdict::Torn);
}

TEST(Journal, DamageBeforeTheEndRefusesAll) {
  std::string two = Journal({{Record("2.msg", "abc", 1, "XY")}, {Record("3.msg", "q", 1, "rs")}});
  size_t second = Journal({{Record("2.msg", "abc", 1, "XY")}}).size();
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t at;
  } cases[] = {
      {"a flipped byte in the first block",
       [&] {
         std::string b = two;
         b[kJournalMagicSize + 14] ^= 1;
         return b;
       }(),
       kJournalMagicSize},
      {"another file", "NOTAJOURNAL-----", 0},
      {"junk after the last block", two + "junk that is no block", two.size()},
      {"a length beyond any batch",
       [&] {
         std::string b = two;
         b[second + 7] = '\x7F';
         return b;
       }(),
       second},
      {"a name that is no message file",
       Journal({{Record("../etc/passwd", "", 0, "x")}, {Record("2.msg", "", 0, "y")}}),
       kJournalMagicSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JournalContents got = ParseJournal(c.bytes);
    EXPECT_EQ(got.verdict, JournalVerdict::Damaged);
    EXPECT_TRUE(got.records.empty());
    EXPECT_EQ(got.badAt, c.at);
  }
}

// A run's journal names the folders of its records, and may give Halbo's own mark file its bytes
// whole: both read back as they were written, in blocks of their own layout.
TEST(Journal, RecordsOfSeveralFoldersAndWholeFilesReadBack) {
  JournalRecord inA = Record("2.msg", "abc", 1, "XY");
  inA.folder = "/node/msg/a";
  JournalRecord mark;
  mark.folder = "/node/msg/b";
  mark.name = kAreaFileName;
  mark.whole = true;
  mark.data = "Halbo high-water mark 1\n";
  JournalRecord own = Record("3.msg", "q", 1, "rs");  // the journal's own folder
  std::string bytes = Journal({{inA, mark}, {own}});
  EXPECT_NE(bytes.find("BLK2"), std::string::npos);
  EXPECT_NE(bytes.find("BLK1"), std::string::npos) << "a block of plain records keeps the old layout";
  JournalContents c = ParseJournal(bytes);
  EXPECT_EQ(c.verdict, JournalVerdict::Whole);
  ASSERT_EQ(c.records.size(), 3u);
  EXPECT_EQ(c.records[0].folder, "/node/msg/a");
  EXPECT_EQ(c.records[0].data, "XY");
  EXPECT_FALSE(c.records[0].whole);
  EXPECT_EQ(c.records[1].folder, "/node/msg/b");
  EXPECT_TRUE(c.records[1].whole);
  EXPECT_EQ(c.records[1].data, mark.data);
  EXPECT_TRUE(c.records[2].folder.empty());
  EXPECT_EQ(c.records[2].data, "rs");
}

TEST(Journal, WhatARecordMayName) {
  auto record = [](const char* folder, const char* name, bool whole, uint32_t offset) {
    JournalRecord r;
    r.folder = folder;
    r.name = name;
    r.whole = whole;
    r.offset = offset;
    return r;
  };
  struct Case {
    JournalRecord r;
    bool valid;
  } cases[] = {
      {record("", "2.msg", false, 0), true},
      {record("/node/msg/a", "2.MSG", false, 190), true},
      {record("msg/a", "halbo.hwm", true, 0), true},
      {record("msg/a", "halbo.hwm", false, 0), false},  // the mark file is only written whole
      {record("msg/a", "halbo.hwm", true, 4), false},
      {record("msg/a", "2.msg", true, 0), false},  // a message is never made by a journal
      {record("msg/a", "../halbo.hwm", true, 0), false},
      {record("msg/a/", "2.msg", false, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r.folder + "/" + c.r.name);
    EXPECT_EQ(JournalRecordValid(c.r), c.valid);
  }
  JournalRecord nul = record("", "2.msg", false, 0);
  nul.folder = std::string("msg\0a", 5);
  EXPECT_FALSE(JournalRecordValid(nul));
}

TEST(Journal, NamesOfMessageFilesOnly) {
  for (const char* ok : {"1.msg", "2.MSG", "123456789.Msg"})
    EXPECT_TRUE(JournalNameValid(ok)) << ok;
  for (const char* bad :
       {"", ".msg", "a.msg", "../1.msg", "1.msg/", "1.txt", "1/2.msg", "-1.msg"}) {
    EXPECT_FALSE(JournalNameValid(bad)) << bad;
  }
}

class JournalReplay : public MsgApiTest {
 protected:
  TempDir dir;
  std::string area = dir / "area";

  void Put(const std::string& name, const std::string& body) {
    std::string bytes(190, '\0');
    XMSG x = SimpleXmsg("Writer", "All", name);
    EncodeMsgHeader(x, reinterpret_cast<byte*>(bytes.data()));
    WriteFile(area + "/" + name, bytes + body);
  }

  RECOVERY OpenAndClose() {
    RECOVERY r;
    HAREA a = MsgOpenArea((area + "/").c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
    EXPECT_NE(a, nullptr) << msgapierr;
    if (a == nullptr) return r;
    EXPECT_EQ(MsgGetRecovery(a, &r), 0);
    EXPECT_EQ(MsgCloseArea(a), 0);
    return r;
  }
};

TEST_F(JournalReplay, TheNextOpenCompletesTheRewritesAndLeavesChangedMessagesAlone) {
  Put("2.msg", "Body\rSEEN-BY: 1/1\r");
  Put("3.msg", "Other\r");
  Put("4.msg", "Renumbered\r");
  std::string two = ReadFile(area + "/2.msg"), three = ReadFile(area + "/3.msg");
  size_t cut = two.find("SEEN-BY");
  // 2.msg was half rewritten (its new tail partly in place), 3.msg not begun; 4.msg is another
  // message now than the one the journal rewrote; 5.msg is gone.
  std::string newTwo = two.substr(0, cut) + "SEEN-BY: 1/1 2\r" + '\0';
  WriteFile(area + "/2.msg", newTwo.substr(0, cut + 5) + two.substr(cut + 5));
  WriteFile(area + "/halbo.jnl",
            Journal({{Record("2.msg", two, cut, newTwo.substr(cut)),
                      Record("3.msg", three, three.size(), std::string("\rtail") + '\0'),
                      Record("4.msg", std::string(190, 'q'), 190, "x"),
                      Record("5.msg", "gone", 0, "y")}}));
  std::string four = ReadFile(area + "/4.msg");
  RECOVERY r = OpenAndClose();
  EXPECT_EQ(r.state, RECOVERY_REPLAYED);
  EXPECT_EQ(r.applied, 2u);
  EXPECT_EQ(r.skipped, 2u);
  EXPECT_EQ(r.tornBytes, 0u);
  EXPECT_EQ(r.journal, area + "/halbo.jnl");
  EXPECT_EQ(ReadFile(area + "/2.msg"), newTwo);
  EXPECT_EQ(ReadFile(area + "/3.msg"), three + "\rtail" + '\0');
  EXPECT_EQ(ReadFile(area + "/4.msg"), four);
  EXPECT_EQ(FindFilesIn(area), (std::vector<std::string>{"2.msg", "3.msg", "4.msg"}));
  // Done once: the next open finds nothing.
  EXPECT_EQ(OpenAndClose().state, RECOVERY_NONE);
}

TEST_F(JournalReplay, ATornLastBlockIsDroppedAndADamagedJournalPutAside) {
  Put("2.msg", "Body\r");
  std::string two = ReadFile(area + "/2.msg");
  std::string whole = Journal({{Record("2.msg", two, two.size(), "A")}});
  std::string more = Journal(
      {{Record("2.msg", two, two.size(), "A")}, {Record("2.msg", two + "A", two.size() + 1, "B")}});
  WriteFile(area + "/halbo.jnl", more.substr(0, more.size() - 3));
  RECOVERY torn = OpenAndClose();
  EXPECT_EQ(torn.state, RECOVERY_REPLAYED);
  EXPECT_EQ(torn.applied, 1u);
  EXPECT_EQ(torn.tornBytes, more.size() - 3 - whole.size());
  EXPECT_EQ(ReadFile(area + "/2.msg"), two + "A");

  std::string damaged = more;
  damaged[kJournalMagicSize + 20] ^= 0x10;
  WriteFile(area + "/halbo.jnl", damaged);
  RECOVERY refused = OpenAndClose();
  EXPECT_EQ(refused.state, RECOVERY_REFUSED);
  EXPECT_EQ(refused.damagedAt, kJournalMagicSize);
  EXPECT_EQ(refused.keptAs, area + "/halbo.bad");
  EXPECT_EQ(ReadFile(area + "/2.msg"), two + "A");  // nothing of it applied
  EXPECT_EQ(ReadFile(area + "/halbo.bad"), damaged);
  EXPECT_FALSE(FileExists(area + "/halbo.jnl"));
}

// The run's journal, shared by the areas open on it: what two areas hold goes into one block with
// one sync, the mark file is written through it, and the run's close makes the rewrites durable
// with one sync of the file system and removes the journal. A journal an interrupted run left is
// completed before any area is opened, a record whose folder is gone left out, and a damaged one
// put aside whole.
class RunJournal : public MsgApiTest {
 protected:
  TempDir dir;
  std::string journal = dir / "out.sq/halbo.jnl";

  void SetUp() override {
    MsgApiTest::SetUp();
    std::filesystem::create_directories(dir / "out.sq");
  }

  // A *.MSG area with a message 2 of `body`.
  std::string MakeArea(const std::string& name, const std::string& body) {
    std::string area = dir / name;
    std::filesystem::create_directories(area);
    std::string bytes(190, '\0');
    XMSG x = SimpleXmsg("Writer", "All", name);
    EncodeMsgHeader(x, reinterpret_cast<byte*>(bytes.data()));
    WriteFile(area + "/2.msg", bytes + body);
    return area;
  }

  // Rewrites message 2 of the open area with `body` (held until the commit).
  void Rewrite(HAREA a, std::string body) {
    HMSG m = MsgOpenMsg(a, MOPEN_CREATE, 2);
    ASSERT_NE(m, nullptr) << msgapierr;
    XMSG x = SimpleXmsg("Writer", "All", "rewritten");
    ASSERT_EQ(MsgWriteMsg(m, 0, &x, reinterpret_cast<byte*>(body.data()),
                          static_cast<dword>(body.size()), static_cast<dword>(body.size()), 0,
                          nullptr),
              0);
    ASSERT_EQ(MsgCloseMsg(m), 0);
  }
};

TEST_F(RunJournal, TheAreasOfABatchShareOneCommitAndOneSync) {
  std::string a = MakeArea("a", "One\r"), b = MakeArea("b", "Two\r");
  RECOVERY r;
  ASSERT_EQ(MsgOpenRunJournal(journal.c_str(), &r), 0);
  EXPECT_EQ(r.state, RECOVERY_NONE);
  HAREA ha = MsgOpenArea((a + "/").c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  HAREA hb = MsgOpenArea((b + "/").c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  ASSERT_EQ(MsgHoldReplacements(ha, 1), 0);
  ASSERT_EQ(MsgHoldReplacements(hb, 1), 0);
  Rewrite(ha, "One, and more\r");
  Rewrite(hb, "Two, and more\r");
  const std::string mark = "Halbo high-water mark 1\nnumber 2\n";
  ASSERT_EQ(MsgHoldAreaFile(hb, reinterpret_cast<const byte*>(mark.data()),
                            static_cast<dword>(mark.size())),
            0);
  ResetSysCallCounts();
  ASSERT_EQ(MsgCommitAll(), 0);
  // The journal's sync, and its folder's once: one commit for both areas. Without a sync of the
  // whole file system, each of the three files written is synced as it is closed.
  const uint64_t eachFile = SyncsFileSystemAtOnce() ? 0 : 3;
  EXPECT_EQ(SysCallCounts(SysGroup::Base)[SysKind::Sync], 2u + eachFile);
  JournalContents c = ParseJournal(ReadFile(journal));
  EXPECT_EQ(c.verdict, JournalVerdict::Whole);
  ASSERT_EQ(c.records.size(), 3u);
  EXPECT_EQ(c.records[0].folder, a);
  EXPECT_EQ(c.records[1].folder, b);
  EXPECT_TRUE(c.records[2].whole);
  EXPECT_EQ(ReadFile(b + "/halbo.hwm"), mark);
  // The areas close without a sync of their own; the run's close makes it all durable at once.
  ResetSysCallCounts();
  ASSERT_EQ(MsgCloseArea(ha), 0);
  ASSERT_EQ(MsgCloseArea(hb), 0);
  EXPECT_EQ(SysCallCounts(SysGroup::Base)[SysKind::Sync], 0u);
  EXPECT_TRUE(FileExists(journal));
  ResetSysCallCounts();
  ASSERT_EQ(MsgCloseRunJournal(), 0);
  // One file system; without a sync of it, the folder where halbo.hwm was made and the journal's.
  EXPECT_EQ(SysCallCounts(SysGroup::Base)[SysKind::Sync], SyncsFileSystemAtOnce() ? 1u : 2u);
  EXPECT_FALSE(FileExists(journal));
  EXPECT_NE(ReadFile(a + "/2.msg").find("One, and more\r"), std::string::npos);
  EXPECT_NE(ReadFile(b + "/2.msg").find("Two, and more\r"), std::string::npos);
}

// A renumbering tool lowers the mark in 1.MSG while an area is open: the handle reads the mark
// again before it writes its own, at a commit of the run's journal and at its close alike, and
// never writes over the other program's; from then on it writes no mark at all.
TEST_F(RunJournal, AMarkThatAnotherProgramMovedIsNeverWrittenOver) {
  for (bool runJournal : {true, false}) {
    SCOPED_TRACE(runJournal ? "the run's journal" : "the area's own");
    std::string area = MakeArea(runJournal ? "run" : "own", "Body\r");
    std::string path = area + "/";
    auto markOnDisk = [&] {
      std::string bytes = ReadFile(area + "/1.msg");
      return GetWord(reinterpret_cast<const byte*>(bytes.data()) + 184);
    };
    auto lower = [&](word to) {
      std::string bytes = ReadFile(area + "/1.msg");
      PutWord(reinterpret_cast<byte*>(bytes.data()) + 184, to);
      WriteFile(area + "/1.msg", bytes);
    };
    HAREA a = MsgOpenArea(path.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(MsgSetHighWater(a, 5), 0);
    ASSERT_EQ(MsgCloseArea(a), 0);
    ASSERT_EQ(markOnDisk(), 5u);
    RECOVERY r;
    if (runJournal) {
      ASSERT_EQ(MsgOpenRunJournal(journal.c_str(), &r), 0);
    }
    a = MsgOpenArea(path.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(MsgHoldReplacements(a, 1), 0);
    if (runJournal) {
      // Its own mark moves at a commit, and is its own to move again at the next.
      ASSERT_EQ(MsgSetHighWater(a, 9), 0);
      ASSERT_EQ(MsgCommitAll(), 0);
      EXPECT_EQ(markOnDisk(), 9u);
    }
    ASSERT_EQ(MsgSetHighWater(a, 12), 0);
    lower(2);
    EXPECT_FALSE(MsgAreaRenumbered(a));
    ASSERT_EQ(MsgCommitAll(), 0);
    EXPECT_EQ(MsgAreaRenumbered(a), runJournal);
    EXPECT_EQ(markOnDisk(), 2u);
    ASSERT_EQ(MsgCloseArea(a), 0);
    EXPECT_EQ(markOnDisk(), 2u);
    if (runJournal) {
      ASSERT_EQ(MsgCloseRunJournal(), 0);
    }
  }
}

TEST_F(RunJournal, WhatAnInterruptedRunLeftIsCompletedBeforeAnyAreaIsOpened) {
  std::string a = MakeArea("a", "Body\rSEEN-BY: 1/1\r");
  std::string gone = dir / "gone";
  std::string two = ReadFile(a + "/2.msg");
  size_t cut = two.find("SEEN-BY");
  std::string newTwo = two.substr(0, cut) + "SEEN-BY: 1/1 2\r" + '\0';
  // Half written in place when the run died.
  WriteFile(a + "/2.msg", newTwo.substr(0, cut + 4) + two.substr(cut + 4));
  JournalRecord rewrite = Record("2.msg", two, cut, newTwo.substr(cut));
  rewrite.folder = a;
  JournalRecord mark;
  mark.folder = a;
  mark.name = kAreaFileName;
  mark.whole = true;
  mark.data = "the mark\n";
  JournalRecord lost = Record("2.msg", "", 0, "x");
  lost.folder = gone;
  JournalRecord lostMark = mark;
  lostMark.folder = gone;
  WriteFile(journal, Journal({{rewrite, mark, lost, lostMark}}));
  RECOVERY r;
  ASSERT_EQ(MsgOpenRunJournal(journal.c_str(), &r), 0);
  EXPECT_EQ(r.state, RECOVERY_REPLAYED);
  EXPECT_EQ(r.applied, 2u);
  EXPECT_EQ(r.skipped, 2u);
  EXPECT_EQ(r.journal, journal);
  EXPECT_EQ(ReadFile(a + "/2.msg"), newTwo);
  EXPECT_EQ(ReadFile(a + "/halbo.hwm"), "the mark\n");
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_FALSE(FileExists(journal));
  ASSERT_EQ(MsgCloseRunJournal(), 0);

  std::string damaged = Journal({{rewrite}, {rewrite}});
  damaged[kJournalMagicSize + 30] ^= 0x20;
  WriteFile(journal, damaged);
  std::string before = ReadFile(a + "/2.msg");
  ASSERT_EQ(MsgOpenRunJournal(journal.c_str(), &r), 0);
  EXPECT_EQ(r.state, RECOVERY_REFUSED);
  EXPECT_EQ(r.keptAs, dir / "out.sq/halbo.bad");
  EXPECT_EQ(ReadFile(dir / "out.sq/halbo.bad"), damaged);
  EXPECT_EQ(ReadFile(a + "/2.msg"), before);
  EXPECT_FALSE(FileExists(journal));
}

// Another run of Halbo at the same time holds the run's journal: it is that run's, so this one
// neither completes nor removes it, and its areas keep journals of their own.
TEST_F(RunJournal, AJournalThatAnotherRunHoldsIsLeftToIt) {
  std::string a = MakeArea("a", "Body\r");
  std::string two = ReadFile(a + "/2.msg");
  JournalRecord rewrite = Record("2.msg", two, two.size(), "more\r");
  rewrite.folder = a;
  std::string live = Journal({{rewrite}});
  WriteFile(journal, live);
  LockHolder holder(journal, true);
  ASSERT_TRUE(holder.held());
  RECOVERY r;
  EXPECT_EQ(MsgOpenRunJournal(journal.c_str(), &r), -1);
  EXPECT_EQ(msgapierr, MERR_SHARE);
  EXPECT_EQ(ReadFile(journal), live);
  EXPECT_EQ(ReadFile(a + "/2.msg"), two);
  // The areas of this run keep their own journals: a commit leaves the other run's alone.
  HAREA ha = MsgOpenArea((a + "/").c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  ASSERT_NE(ha, nullptr);
  ASSERT_EQ(MsgHoldReplacements(ha, 1), 0);
  Rewrite(ha, "Body, rewritten\r");
  ASSERT_EQ(MsgCommitAll(), 0);
  ASSERT_EQ(MsgCloseArea(ha), 0);
  EXPECT_EQ(ReadFile(journal), live);
  EXPECT_FALSE(FileExists(a + "/halbo.jnl"));
}

}  // namespace
