// SPDX-License-Identifier: GPL-2.0-or-later
// Damaged bases: the reference base with bytes flipped, cut and relinked, a free chain that
// loops or lies, and broken *.MSG files. Every case gives MERR_BADF (or the error its kind of
// damage has), never a crash or a hang, and a failed change writes nothing.
#include "msgapi/format.h"
#include "msgapi_util.h"
#include "platform/dir.h"
#include "testutil.h"

namespace {

// Damages message bases on purpose and checks that the message API reports the damage and leaves
// the files alone when an operation fails. Table rows carry small functions that patch in-memory
// copies of the .sqd and .sqi files through the Put helpers. The fixture writes the copies to a
// temporary folder, the API opens, reads, kills or appends, and the files are then compared with
// the copies. Squish cases start from a stored reference base or from one built in the test, while
// the *.MSG cases write their files directly. An open area is closed before the next damaged pair
// is installed.
void Put32(std::string* s, size_t at, dword v) {
  PutDword(reinterpret_cast<byte*>(&(*s)[at]), v);
}
void Put16(std::string* s, size_t at, word v) {
  PutWord(reinterpret_cast<byte*>(&(*s)[at]), v);
}
// Precondition: at + 4 must not exceed s.size(), since the dword is read straight from the
// string's buffer.
dword Get32(const std::string& s, size_t at) {
  return GetDword(reinterpret_cast<const byte*>(s.data() + at));
}

// Frames of the reference base, in message order.
constexpr size_t kFrame[5] = {256, 662, 1451, 9672, 1009};

struct Damage {
  const char* what;
  // Patches the copies in place. A captureless lambda converts to this plain function pointer,
  // which lets the table be a constant array.
  void (*mutate)(std::string* sqd, std::string* sqi);
  word openError;     // 0: the base still opens
  word readError[5];  // per message: 0 readable
  // Unlinking a message involves its neighbours, so a bad link or id in message 2 also makes kills
  // of 1 and 3 fail. An empty {} means that all five kills succeed, even where a message cannot be
  // read.
  bool killFails[5];  // per message: a kill fails and changes nothing
};

// Rows that refuse to open come first, then those where the damage shows only per message. In the
// .sqd header the count is at 4 and high_msg at 8. Index records take 12 bytes, so 12 and 24 are
// the frame offsets of messages 2 and 3, and 16 is the UMSGID of message 2. Inside a frame, next
// is at +4, prev at +8, the frame length at +12, the message length at +16 and the control length
// at +20.
const Damage kDamages[] = {
    {"sqd shorter than its header",
     [](std::string* d, std::string*) { d->resize(100); },
     MERR_BADF,
     {},
     {}},
    {"sqd cut inside the frames",
     [](std::string* d, std::string*) { d->resize(5000); },
     MERR_BADF,
     {},
     {}},
    {"sqi shorter than the count",
     [](std::string*, std::string* i) { i->resize(50); },
     MERR_BADF,
     {},
     {}},
    {"count differs from high_msg",
     [](std::string* d, std::string*) { Put32(d, 4, 6); },
     MERR_BADF,
     {},
     {}},
    {"index holds fewer records than the header counts",
     [](std::string* d, std::string*) {
       // Count and high_msg are raised together so that they still agree; otherwise this would
       // repeat the previous case instead of testing the index, which has only five records.
       Put32(d, 4, 6);
       Put32(d, 8, 6);
     },
     MERR_BADF,
     {},
     {}},
    {"index offset past the end",
     [](std::string*, std::string* i) { Put32(i, 24, 20000); },
     MERR_BADF,
     {},
     {}},
    {"index UMSGIDs out of order",
     [](std::string*, std::string* i) { Put32(i, 16, 9); },
     MERR_BADF,
     {},
     {}},
    {"two records for one frame",
     [](std::string*, std::string* i) { Put32(i, 12, 256); },
     MERR_BADF,
     {},
     {}},
    {"begin_frame past end_frame",
     [](std::string* d, std::string*) { Put32(d, 104, 20000); },
     MERR_BADF,
     {},
     {}},
    {"end_frame zero", [](std::string* d, std::string*) { Put32(d, 120, 0); }, MERR_BADF, {}, {}},
    {"header length out of range",
     [](std::string* d, std::string*) { Put16(d, 0, 2000); },
     MERR_BADF,
     {},
     {}},
    {"wrong frame id",
     [](std::string* d, std::string*) { (*d)[kFrame[1]] ^= 0x5A; },
     0,
     {0, MERR_BADF, 0, 0, 0},
     {true, true, true, false, false}},
    {"next link past the end",
     [](std::string* d, std::string*) { Put32(d, kFrame[0] + 4, 50000); },
     0,
     {MERR_BADF, 0, 0, 0, 0},
     {true, true, false, false, false}},
    {"prev link to itself",
     [](std::string* d, std::string*) { Put32(d, kFrame[2] + 8, kFrame[2]); },
     0,
     {0, 0, MERR_BADF, 0, 0},
     {false, true, true, true, false}},
    {"frame length beyond the file",
     [](std::string* d, std::string*) { Put32(d, kFrame[2] + 12, 0x7FFFFFFF); },
     0,
     {0, 0, MERR_BADF, 0, 0},
     {false, true, true, true, false}},
    {"message length beyond the frame",
     [](std::string* d, std::string*) { Put32(d, kFrame[3] + 16, 309); },
     0,
     {0, 0, 0, MERR_BADF, 0},
     {}},
    {"control length beyond the message",
     [](std::string* d, std::string*) { Put32(d, kFrame[4] + 20, 300); },
     0,
     {0, 0, 0, 0, MERR_BADF},
     {}},
    {"a message frame marked free",
     [](std::string* d, std::string*) { Put16(d, kFrame[1] + 24, 1); },
     0,
     {0, MERR_BADMSG, 0, 0, 0},
     {false, true, false, false, false}},
    {"a record still being written",
     [](std::string*, std::string* i) { Put32(i, 12, 0); },
     0,
     {0, MERR_NOENT, 0, 0, 0},
     {true, true, true, false, false}},
};

// GoogleTest builds a new fixture for each test, so each one works in its own temporary folder.
class DamageTest : public MsgApiTest {
 protected:
  TempDir dir;
  // Must stay declared after dir, because members are initialised in declaration order and this
  // one uses dir.
  std::string base = dir / "echo";

  void Install(const std::string& sqd, const std::string& sqi) {
    WriteFile(base + ".sqd", sqd);
    WriteFile(base + ".sqi", sqi);
  }
  // Compares whole files, so a single byte written by a failed operation is noticed, even while
  // the area is still open.
  bool Unchanged(const std::string& sqd, const std::string& sqi) {
    return ReadFile(base + ".sqd") == sqd && ReadFile(base + ".sqi") == sqi;
  }
};

TEST_F(DamageTest, DamagedSquishBases) {
  const std::string goodSqd = ReadFile(DataPath("msgapi/echo.sqd"));
  const std::string goodSqi = ReadFile(DataPath("msgapi/echo.sqi"));
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    // Fresh copies for each row keep the damage of one case out of the next.
    std::string sqd = goodSqd, sqi = goodSqi;
    d.mutate(&sqd, &sqi);
    Install(sqd, sqi);
    HAREA area = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
    if (d.openError != 0) {
      EXPECT_EQ(area, nullptr);
      EXPECT_EQ(msgapierr, d.openError);
      // A damaged base is not made anew either.
      EXPECT_EQ(MsgOpenArea(base.c_str(), MSGAREA_CRIFNEC, MSGTYPE_SQUISH), nullptr);
      EXPECT_TRUE(Unchanged(sqd, sqi));
      continue;
    }
    // Fatal check: the lines below dereference area.
    ASSERT_NE(area, nullptr);
    ASSERT_EQ(area->num_msg, 5u);
    for (dword n = 1; n <= 5; ++n) {
      ReadBack r = ReadMessage(area, n);
      // Damage to one frame must not spoil the reading of the others, so all five messages are
      // tried and the error code is compared only for those that fail to open.
      EXPECT_EQ(r.opened, d.readError[n - 1] == 0) << n;
      if (!r.opened) {
        EXPECT_EQ(r.err, d.readError[n - 1]) << n;
      }
    }
    EXPECT_EQ(MsgCloseArea(area), 0);
    // Opening, reading and closing must not repair or rewrite anything, not even in a damaged
    // base.
    EXPECT_TRUE(Unchanged(sqd, sqi));
    for (dword n = 1; n <= 5; ++n) {
      // Reinstalled for every n, because the append, and a kill that succeeds, changes the files.
      Install(sqd, sqi);
      area = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
      ASSERT_NE(area, nullptr);
      EXPECT_EQ(MsgKillMsg(area, n) != 0, d.killFails[n - 1]) << n;
      if (d.killFails[n - 1]) {
        EXPECT_TRUE(Unchanged(sqd, sqi)) << n;
        EXPECT_EQ(area->num_msg, 5u);
      }
      // Appending still works: it links behind the last message, which is sound.
      EXPECT_NE(AppendMessage(area, SimpleXmsg("a", "b", "new"), "text\r", ""), 0u) << n;
      // The new message is the last one, so its number equals the count: 6 after a failed kill,
      // which left the count at 5.
      ReadBack added = ReadMessage(area, area->num_msg);
      EXPECT_EQ(added.text, "text\r");
      EXPECT_EQ(MsgCloseArea(area), 0);
    }
  }
}

TEST_F(DamageTest, FreeChainsThatLoopOrLie) {
  // A base of four messages with the first and third killed: free chain F1 -> F3.
  HAREA area = MsgOpenArea(base.c_str(), MSGAREA_CREATE, MSGTYPE_SQUISH);
  ASSERT_NE(area, nullptr);
  for (int i = 0; i < 4; ++i)
    AppendMessage(area, SimpleXmsg("a", "b", "c"), std::string(100, 'x'), "");
  std::string sqi = ReadFile(base + ".sqi");
  // Frame offsets of messages 1, 2 and 3, one every 12 bytes. They are read before the kills,
  // while the index still lists all four messages.
  dword f1 = Get32(sqi, 0), m2 = Get32(sqi, 12), f3 = Get32(sqi, 24);
  // Message 3 goes first: message numbers are positions, so killing 1 first would shift the others
  // down by one.
  ASSERT_EQ(MsgKillMsg(area, 3), 0);
  ASSERT_EQ(MsgKillMsg(area, 1), 0);
  ASSERT_EQ(MsgCloseArea(area), 0);
  const std::string goodSqd = ReadFile(base + ".sqd"), goodSqi = ReadFile(base + ".sqi");
  // Offsets 112 and 116 hold the first and last free frame, so the chain starts at F3 and ends at
  // F1. The mutations below depend on this order.
  ASSERT_EQ(Get32(goodSqd, 112), f3);  // the free chain is in kill order
  ASSERT_EQ(Get32(goodSqd, 116), f1);

  struct Case {
    const char* what;
    void (*mutate)(std::string* sqd, dword f1, dword f3, dword m2);
    // 5000 bytes fit neither freed frame, each made for a text of 100, so the search has to follow
    // the links into the damage. With 50 or 300 bytes the first frame itself looks usable, and its
    // false type or length is what must be noticed.
    size_t need;  // text bytes of the new message
  } cases[] = {
      {"loop back to the head",
       [](std::string* d, dword a, dword b, dword) {
         Put32(d, a + 4, b);  // F1.next = F3, which came first
       },
       5000},
      {"link to itself", [](std::string* d, dword a, dword, dword) { Put32(d, a + 4, a); }, 5000},
      {"link past the end",
       [](std::string* d, dword, dword b, dword) { Put32(d, b + 4, 0x00FFFFFF); }, 5000},
      {"a message in the free chain",
       [](std::string* d, dword, dword b, dword m) {
         // Both directions are patched, F3.next to the message and its prev back to F3, so the
         // links agree with each other and only the frame's being a message gives it away.
         Put32(d, b + 4, m);
         Put32(d, m + 8, b);
       },
       5000},
      {"a free frame that claims to be a message",
       [](std::string* d, dword, dword b, dword) { Put16(d, b + 24, 0); }, 50},
      {"a free frame whose length covers a message",
       [](std::string* d, dword, dword b, dword) { Put32(d, b + 12, 600); }, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sqd = goodSqd;
    c.mutate(&sqd, f1, f3, m2);
    Install(sqd, goodSqi);
    area = MsgOpenArea(base.c_str(), MSGAREA_NORMAL, MSGTYPE_SQUISH);
    ASSERT_NE(area, nullptr);
    // The append must fail outright: it returns 0, the count stays at the two surviving messages,
    // and neither file changes.
    EXPECT_EQ(AppendMessage(area, SimpleXmsg("a", "b", "c"), std::string(c.need, 'n'), ""), 0u);
    EXPECT_EQ(msgapierr, MERR_BADF);
    EXPECT_TRUE(Unchanged(sqd, goodSqi));
    EXPECT_EQ(area->num_msg, 2u);
    EXPECT_EQ(MsgCloseArea(area), 0);
  }
}

TEST_F(DamageTest, DamagedMsgFiles) {
  std::string area = dir / "area";
  XMSG x = SimpleXmsg("Writer", "All", "s");
  std::string header(190, '\0');
  EncodeMsgHeader(x, reinterpret_cast<byte*>(header.data()));
  WriteFile(area + "/1.msg", header.substr(0, 100));  // a short 1.MSG: a damaged message
  // One byte short of the 190-byte header, the closest miss.
  WriteFile(area + "/2.msg", header.substr(0, 189));
  WriteFile(area + "/3.msg", "");
  MakeDirectory(area + "/4.msg");  // a folder named like a message
  // All header bytes are 0xFF, so no text field has a terminator, and the body is one kludge with
  // no line end.
  WriteFile(area + "/5.msg", std::string(190, '\xFF') + "\x01" + std::string(5000, 'K'));
  WriteFile(area + "/6.msg", header + "Good\r");
  // None of these names counts as a message: trailing letters, number zero, no number, a further
  // extension, and a number too large for a dword.
  for (const char* odd : {"12abc.msg", "0.msg", "foo.msg", "7.msg.bak", "99999999999.msg"}) {
    WriteFile(area + "/" + odd, header);
  }
  HAREA a = MsgOpenArea(area.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  ASSERT_NE(a, nullptr);
  // Short files are still counted and fail only when read; the folder 4.msg is not counted.
  // high_msg is 6 because numbers come from the file names, not from positions.
  EXPECT_EQ(a->num_msg, 5u);  // 1, 2, 3, 5, 6
  EXPECT_EQ(a->high_msg, 6u);
  struct Case {
    dword n;
    word err;
  } cases[] = {{1, MERR_BADF}, {2, MERR_BADF}, {3, MERR_BADF}, {4, MERR_NOENT}, {7, MERR_NOENT}};
  for (const Case& c : cases) {
    ReadBack r = ReadMessage(a, c.n);
    EXPECT_FALSE(r.opened) << c.n;
    EXPECT_EQ(r.err, c.err) << c.n;
  }
  // Names without terminators are cut; a kludge line without an end is still control info.
  ReadBack five = ReadMessage(a, 5);
  ASSERT_TRUE(five.opened);
  // The field has 36 bytes and one is kept for the terminator, which leaves 35 characters.
  EXPECT_EQ(FieldString(five.x.from, 36).size(), 35u);
  EXPECT_EQ(five.ctrl.size(), 5002u);
  EXPECT_EQ(five.text, "");
  EXPECT_EQ(ReadMessage(a, 6).text, "Good\r");
  // The short 1.MSG may be a real message: it is never overwritten by a mark.
  EXPECT_EQ(MsgGetHighWater(a), 0u);
  EXPECT_EQ(MsgSetHighWater(a, 6), -1);
  EXPECT_EQ(msgapierr, MERR_BADA);
  // A folder is no message: it can be neither killed nor, below, replaced by a new message of that
  // number.
  EXPECT_EQ(MsgKillMsg(a, 4), -1);
  EXPECT_EQ(msgapierr, MERR_NOENT);
  EXPECT_TRUE(IsDirectory(area + "/4.msg"));
  EXPECT_EQ(MsgOpenMsg(a, MOPEN_CREATE, 4), nullptr);
  EXPECT_EQ(MsgCloseArea(a), 0);
  EXPECT_EQ(ReadFile(area + "/1.msg"), header.substr(0, 100));
}

}  // namespace
