// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end runs of halbo on real bases: who receives what, the control lines in the packets,
// and what the bases hold afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "addrtext.h"
#include "forwardnode.h"

namespace {

// The number is the clock shifted up by one hex digit with k in the freed digit, cut to 32 bits
// and printed as eight digits. Second 1 with k 1 gives 17, so the name is 00000011.OUT. A k above
// 15 would run into the numbers of the next second. The name takes 12 characters and a terminator,
// which fits the 16-byte buffer.
std::string PacketName(int64_t seconds, unsigned k = 0) {
  char name[16];
  std::snprintf(name, sizeof name, "%08X.OUT", static_cast<unsigned>(seconds * 16 + k));
  return name;
}

// A run ends with no wait for its packet names: the clock is kept in the packet folder.
std::string Done(const std::string& middle) {
  // The callers pass text that already ends in a newline, so the newline added here shows up as an
  // empty line before "done.".
  return middle + "\ndone.\n";
}

// Builds the whole expected log with the time stamps replaced by a fixed word, as an exact
// comparison needs. The empty line and the Begin line take indexes 0 and 1, so the first caller's
// line is at index 2; two later tests rely on that position.
std::vector<std::string> Log(const std::vector<std::string>& middle) {
  std::vector<std::string> lines = {"", "  <stamp> HLBO Begin, Halbo 1.04"};
  for (const auto& m : middle) lines.push_back("  <stamp> HLBO " + m);
  lines.push_back("  <stamp> HLBO End, Halbo 1.04");
  return lines;
}

// The same message lies in three areas, and its SEEN-BY already names nodes 1, 2 and 3. Of the
// links 2, 3 and 4 only 4 is left, so each area sends one copy. The third area speaks for another
// own address through -p, which separates its packet and its control lines from those of the first
// two.
TEST(Forward, PublicMessageGoesToTheLinksThatHaveNotSeenIt) {
  ForwardNode node;
  node.squish +=
      ";Halbo\nEchoArea PUB.SQ sq\\pub -$ 2:5020/2 3 4\n"
      ";Halbo\nEchoArea PUB.MSG msg\\pub\\ 2:5020/4\n"
      ";Halbo\nEchoArea OTHER.AKA sq\\aka -$ -p2:5020/100 2:5020/4\n";
  TestMsg m;
  // Only the first SEEN-BY address carries the net; the bare 2 and 3 after it belong to 5020 as
  // well. Node 1, this system, is in SEEN-BY but not in PATH, so the two lists must grow
  // differently: SEEN-BY gains the link 4 and PATH gains 1.
  m.text = "Hello\r--- Ed\r * Origin: Far (2:5020/2)\rSEEN-BY: 5020/1 2 3\r\x01PATH: 5020/2\r";
  node.Add("sq/pub", MSGTYPE_SQUISH, {m});
  node.Add("msg/pub", MSGTYPE_SDM, {m});
  node.Add("sq/aka", MSGTYPE_SQUISH, {m});

  RunResult r = node.Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "\n\nHalbo ver. 1.04 - echomail forwarder for Squish\n\n");
  const std::string summary = "Public: 1, sent 1, Private: 0, sent 0\n";
  EXPECT_EQ(r.out, Done("Processing area PUB.SQ\n" + summary + "Processing area PUB.MSG\n" +
                        summary + "Processing area OTHER.AKA\n" + summary));
  // Console and log carry the same summary, but the log helper works with lines, so the newline at
  // the end is cut off here.
  EXPECT_EQ(node.Log(), Log({"Processing area PUB.SQ", summary.substr(0, summary.size() - 1),
                             "Processing area PUB.MSG", summary.substr(0, summary.size() - 1),
                             "Processing area OTHER.AKA", summary.substr(0, summary.size() - 1)}));

  // Two areas of the same own address share one packet; the other address gets its own.
  std::vector<Packet> packets = node.Packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].name, PacketName(kForwardClock, 0));
  EXPECT_EQ(packets[1].name, PacketName(kForwardClock, 1));
  EXPECT_TRUE(SameAddress(packets[0].file.header.orig, NodeAddr{2, 5020, 1, 0}));
  EXPECT_TRUE(SameAddress(packets[1].file.header.orig, NodeAddr{2, 5020, 100, 0}));
  ASSERT_EQ(packets[0].file.messages.size(), 2u);
  ASSERT_EQ(packets[1].file.messages.size(), 1u);

  const PktMessage& p = packets[0].file.messages[0];
  EXPECT_EQ(p.area, "PUB.SQ");
  EXPECT_EQ(p.from, "Remote User");
  EXPECT_EQ(p.to, "All");
  // The date is compared with its terminator: 19 visible characters and a zero byte. A literal
  // without the explicit zero would compare as one character shorter and fail.
  EXPECT_EQ(p.date, std::string("20 Dec 26  09:00:00") + '\0');
  EXPECT_EQ(p.origNet, 5020);
  EXPECT_EQ(p.origNode, 1);
  EXPECT_EQ(p.destNet, 5020);
  EXPECT_EQ(p.destNode, 4);
  EXPECT_EQ(p.kludges, std::vector<std::string>{"\x01MSGID: 2:5020/2 12345678"});
  EXPECT_EQ(p.text, "Hello\r--- Ed\r * Origin: Far (2:5020/2)\r");
  EXPECT_EQ(p.tail, "SEEN-BY: 5020/1 2 3 4\r\x01PATH: 5020/2 1\r");
  EXPECT_EQ(packets[0].file.messages[1].area, "PUB.MSG");
  EXPECT_EQ(packets[0].file.messages[1].tail, "SEEN-BY: 5020/1 2 3 4\r\x01PATH: 5020/2 1\r");
  // The other own address is this system in SEEN-BY and PATH of its area.
  EXPECT_EQ(packets[1].file.messages[0].tail,
            "SEEN-BY: 5020/1 2 3 4 100\r\x01PATH: 5020/2 100\r");

  // Squish: the header is marked, text and control information stay; the mark moves on.
  dword hw = 0;
  std::vector<ReadMsg> sq = node.Read("sq/pub", MSGTYPE_SQUISH, &hw);
  ASSERT_EQ(sq.size(), 1u);
  // Masking with both bits and comparing with both proves that each of them is set; a test for
  // nonzero would pass with just one.
  EXPECT_EQ(sq[0].hdr.attr & (MSGSCANNED | MSGSENT), MSGSCANNED | MSGSENT);
  // Only as many characters as were put in are compared, so bytes that the base holds behind the
  // text do not matter here.
  EXPECT_EQ(sq[0].text.substr(0, m.text.size()), m.text);
  EXPECT_EQ(sq[0].ctrl, m.ctrl);
  EXPECT_EQ(hw, 1u);

  // *.MSG: the cut text followed by the full tail is stored.
  std::vector<ReadMsg> sdm = node.Read("msg/pub", MSGTYPE_SDM, &hw);
  ASSERT_EQ(sdm.size(), 1u);
  EXPECT_EQ(sdm[0].text, "Hello\r--- Ed\r * Origin: Far (2:5020/2)\r"
                         "SEEN-BY: 5020/1 2 3 4\r\x01PATH: 5020/2 1\r" + std::string(1, '\0'));
  EXPECT_EQ(sdm[0].ctrl, m.ctrl);
  EXPECT_EQ(sdm[0].hdr.attr & 0xFFFF, 0u);
  // The mark is compared with the number that the base reports, not with a literal 1, because the
  // number of the first *.MSG file is not taken for granted.
  EXPECT_EQ(hw, sdm[0].number);

  // A second run finds nothing new and writes nothing.
  std::string before = ReadFile(node.dir / ("out.sq/" + packets[0].name));
  r = node.Run();
  EXPECT_EQ(r.exitCode, 0);
  const std::string none = "Public: 0, sent 0, Private: 0, sent 0\n";
  EXPECT_EQ(r.out, Done("Processing area PUB.SQ\n" + none + "Processing area PUB.MSG\n" + none +
                            "Processing area OTHER.AKA\n" + none));
  // Comparing the packet byte for byte shows that the second run neither appended a copy nor
  // rewrote the file, which the zero counts on the console alone would not prove.
  EXPECT_EQ(ReadFile(node.dir / ("out.sq/" + packets[0].name)), before);
}

// One message and the links expected to get it. A nonzero attr moves the expected counts from the
// public to the private half of the summary, and killed says that the base must be empty after the
// run.
struct PrivateCase {
  const char* name;
  const char* to;
  dword attr;
  bool killRemapped;
  std::vector<const char*> recipients;  // in list order
  bool killed;
};

// The area has five links and the marker line names two of them, 2:5020/2 and 2:5020/1.5. Private
// mail goes to those two. If the addressee is remapped to point 7, the links 2:5020/1.7 and
// 2:9999/7 join them, the second because PointNet is 9999, which makes four copies. Public mail
// ignores the marker and goes to all five.
TEST(Forward, PrivateMailGoesToMarkedLinksAndTheRemappedPoint) {
  const PrivateCase cases[] = {
      {"private, no Remap: the links of the marker line", "John Doe", MSGPRIVATE, false,
       {"2:5020/1.5", "2:5020/2.0"}, false},
      {"private to a remapped name, case and blanks aside", "  point   SEVEN ", MSGPRIVATE, false,
       {"2:5020/1.5", "2:5020/1.7", "2:5020/2.0", "2:9999/7.0"}, false},
      {"with KillRemapped the remapped message is killed", "Point Seven", MSGPRIVATE, true,
       {"2:5020/1.5", "2:5020/1.7", "2:5020/2.0", "2:9999/7.0"}, true},
      {"KillRemapped leaves other private mail alone", "John Doe", MSGPRIVATE, true,
       {"2:5020/1.5", "2:5020/2.0"}, false},
      {"public mail to a remapped name goes to every link", "Point Seven", 0, true,
       {"2:5020/1.5", "2:5020/1.7", "2:5020/2.0", "2:5020/3.0", "2:9999/7.0"}, false},
  };
  for (const PrivateCase& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardNode node;
    node.own = "LogFile halbo.log\nPointNet 9999\nOrigin Test Node\nSquishCfg squish.cfg\n";
    if (c.killRemapped) node.own += "KillRemapped\n";
    node.kibra = "Remap 7 Point Seven\nRemap 5 Point Five\n";
    // Short addresses take their missing parts from the one before: 1.5 after 2:5020/2 is
    // 2:5020/1.5, and 9999/7 after 2:5020/1.7 is 2:9999/7.
    node.squish += ";Halbo 2:5020/2 1.5\nEchoArea PRIV sq\\priv -$ 2:5020/2 3 1.5 1.7 9999/7\n";
    TestMsg m;
    m.orig = "2:5020/9.0";
    m.to = c.to;
    m.attr = c.attr;
    m.text = "Secret\r";
    node.Add("sq/priv", MSGTYPE_SQUISH, {m});

    RunResult r = node.Run();
    EXPECT_EQ(r.exitCode, 0);
    char summary[80];
    // One message is processed, so one half reads 1 with the number of recipients and the other
    // half reads 0 and 0. For the four recipients of a remapped private message that is "Public:
    // 0, sent 0, Private: 1, sent 4".
    std::snprintf(summary, sizeof summary, "Public: %d, sent %zu, Private: %d, sent %zu\n",
                  c.attr ? 0 : 1, c.attr ? size_t{0} : c.recipients.size(), c.attr ? 1 : 0,
                  c.attr ? c.recipients.size() : size_t{0});
    EXPECT_NE(r.out.find(summary), std::string::npos) << r.out;

    std::vector<Packet> packets = node.Packets();
    // Each recipient has a packet of its own, so a surplus packet for a link outside the list
    // fails here, before the contents are looked at.
    ASSERT_EQ(packets.size(), c.recipients.size());
    for (size_t i = 0; i < c.recipients.size(); ++i) {
      const PktMessage* p = MessageFor(packets, c.recipients[i]);
      ASSERT_NE(p, nullptr) << c.recipients[i];
      EXPECT_EQ(p->attr, c.attr);
      // The message has neither tear line nor origin line, so both are generated behind an empty
      // line, with the Origin text of the configuration and the own address in brackets.
      EXPECT_EQ(p->text, "Secret\r\r--- Halbo 1.04\r * Origin: Test Node (2:5020/1.0)\r");
      // Own points see the point-net address in SEEN-BY; other nodes do not.
      bool ownPoint = std::string(c.recipients[i]).rfind("2:5020/1.", 0) == 0 ||
                      std::string(c.recipients[i]).rfind("2:9999/", 0) == 0;
      // Node 3 is not on the marker line, so it takes part only in public mail and is named only
      // there.
      std::string seen = c.attr == 0 ? "SEEN-BY: 5020/1 2 3" : "SEEN-BY: 5020/1 2";
      // The last recipient tells whether the point-net link takes part in this case at all. In the
      // second case 2:5020/1.5 sees "5020/1 2 9999/7" while 2:5020/2.0 sees "5020/1 2". In the
      // first case nobody sees 9999/7, as it got no copy.
      if (ownPoint && c.recipients.back() == std::string("2:9999/7.0")) seen += " 9999/7";
      EXPECT_EQ(p->tail, seen + "\r\x01PATH: 5020/1\r") << c.recipients[i];
    }
    std::vector<ReadMsg> left = node.Read("sq/priv", MSGTYPE_SQUISH);
    EXPECT_EQ(left.size(), c.killed ? 0u : 1u);
    if (!left.empty()) {
      EXPECT_EQ(left[0].hdr.attr & (MSGSCANNED | MSGSENT), MSGSCANNED | MSGSENT);
    }
  }
}

// The marker line has no addresses, so private mail has no permitted link although the area lists
// two. The message still counts as processed and gets its marks, while no packet is made.
TEST(Forward, PrivateMailWithoutAllowedLinksIsCountedAndMarked) {
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea PRIV sq\\priv -$ 2:5020/2 3\n";
  TestMsg m;
  m.attr = MSGPRIVATE;
  m.orig = "2:5020/9.0";
  node.Add("sq/priv", MSGTYPE_SQUISH, {m});
  RunResult r = node.Run();
  EXPECT_EQ(r.out, Done("Processing area PRIV\nPublic: 0, sent 0, Private: 1, sent 0\n"));
  EXPECT_TRUE(node.Packets().empty());
  std::vector<ReadMsg> left = node.Read("sq/priv", MSGTYPE_SQUISH);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].hdr.attr & (MSGSCANNED | MSGSENT), MSGSCANNED | MSGSENT);
}

// First come areas with the option -0, where processed messages disappear from the base, once for
// each base type. Then an ordinary area shows that a message with MSGKILL disappears alone and its
// neighbours stay.
TEST(Forward, KilledAfterForwarding) {
  struct Case {
    const char* name;
    const char* options;
    word type;
    const char* path;
  };
  const Case cases[] = {
      {"pass-through Squish area", "-$ -0", MSGTYPE_SQUISH, "sq\\pass"},
      {"pass-through *.MSG area", "-0", MSGTYPE_SDM, "msg\\pass\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwardNode node;
    node.squish += std::string(";Halbo\nEchoArea PASS ") + c.path + " " + c.options +
                   " 2:5020/2 3\n";
    std::string hostPath = c.path;
    // The configuration names the area with backslashes, while the test reaches the base through
    // the host's file system and needs slashes.
    for (char& ch : hostPath) ch = ch == '\\' ? '/' : ch;
    TestMsg sent, seenByAll, kill;
    // This SEEN-BY names both links, so the message has nowhere to go. It stands between two that
    // are sent, which gives three processed and two sent.
    seenByAll.text = "x\r * Origin: o (2:5020/2)\rSEEN-BY: 5020/2 3\r";
    node.Add(hostPath, c.type, {sent, seenByAll, sent});
    RunResult r = node.Run();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Public: 3, sent 2, Private: 0, sent 0\n"), std::string::npos) << r.out;
    // Every processed message is killed, also the one that went nowhere.
    EXPECT_TRUE(node.Read(hostPath, c.type).empty());
    EXPECT_EQ(CountFor(node.Packets(), "2:5020/3.0"), 2u);
  }

  // MSGKILL set in the base: forwarded, then killed in an ordinary area.
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea K sq\\k -$ 2:5020/3\n";
  TestMsg keep, kill;
  kill.attr = MSGKILL;
  kill.subj = "kill me";
  node.Add("sq/k", MSGTYPE_SQUISH, {keep, kill, keep});
  EXPECT_EQ(node.Run().exitCode, 0);
  std::vector<ReadMsg> left = node.Read("sq/k", MSGTYPE_SQUISH);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(CountFor(node.Packets(), "2:5020/3.0"), 3u);
  // The count of two does not say which messages survived. The message to be killed has a subject
  // of its own, so finding the ordinary subject in both proves that the right one went.
  for (const ReadMsg& m : left) EXPECT_STREQ(reinterpret_cast<const char*>(m.hdr.subj), "Subject");
}

// With no control information the copy still carries one control line, made of the SOH byte alone.
// Both base types are run, since the control information is stored differently in each.
TEST(Forward, MessageWithoutControlInformationGetsALoneSoh) {
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea A sq\\a -$ 2:5020/3\n;Halbo\nEchoArea M msg\\m\\ 2:5020/3\n";
  TestMsg m;
  m.ctrl = "";
  node.Add("sq/a", MSGTYPE_SQUISH, {m});
  node.Add("msg/m", MSGTYPE_SDM, {m});
  EXPECT_EQ(node.Run().exitCode, 0);
  std::vector<Packet> packets = node.Packets();
  ASSERT_EQ(CountFor(packets, "2:5020/3.0"), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const PktMessage* p = MessageFor(packets, "2:5020/3.0", i);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kludges, std::vector<std::string>{"\x01"});
  }
  std::vector<ReadMsg> sdm = node.Read("msg/m", MSGTYPE_SDM);
  ASSERT_EQ(sdm.size(), 1u);
  // The stored *.MSG text must start with the body at once; the lone SOH belongs to the packet
  // copy and must not turn up in front of it.
  EXPECT_EQ(sdm[0].text.substr(0, 6), "Body\r\r");
}

TEST(Forward, HighWaterMark) {
  // At or above the area's end: nothing is processed and the mark comes down to the end.
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea M msg\\m\\ 2:5020/3\n;Halbo\nEchoArea E msg\\e\\ 2:5020/3\n"
                 ";Halbo\nEchoArea S sq\\s -$ 2:5020/3\n";
  TestMsg m;
  node.Add("msg/m", MSGTYPE_SDM, {m, m});
  node.Add("msg/e", MSGTYPE_SDM, {});
  node.Add("sq/s", MSGTYPE_SQUISH, {});
  dword hw = 0;
  // The first reading learns the real message numbers, because the mark set below has to lie
  // beyond the last of them, whatever it is.
  std::vector<ReadMsg> msgs = node.Read("msg/m", MSGTYPE_SDM, &hw);
  ASSERT_EQ(msgs.size(), 2u);
  dword last = msgs[1].number;
  {
    std::string full = node.dir / "msg/m";
    _minf minf = {};
    MsgOpenApi(&minf);
    HAREA area = MsgOpenArea(full.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
    ASSERT_NE(area, nullptr);
    // Puts the mark ten past the last message. If that message has number 3, the mark is 13, and
    // the run must bring it down to 3 without sending anything. The area and the API are closed
    // again before the run starts.
    ASSERT_EQ(MsgSetHighWater(area, last + 10), 0);
    ASSERT_EQ(MsgCloseArea(area), 0);
    MsgCloseApi();
  }
  RunResult r = node.Run();
  EXPECT_EQ(r.exitCode, 0);
  const std::string none = "Public: 0, sent 0, Private: 0, sent 0\n";
  EXPECT_EQ(r.out, Done("Processing area M\n" + none + "Processing area E\n" + none +
                            "Processing area S\n" + none));
  node.Read("msg/m", MSGTYPE_SDM, &hw);
  EXPECT_EQ(hw, last);
  // An empty *.MSG area gets no high-water message; an empty Squish area its mark 0.
  EXPECT_FALSE(FileExists(node.dir / "msg/e/1.msg"));
  node.Read("sq/s", MSGTYPE_SQUISH, &hw);
  EXPECT_EQ(hw, 0u);
}

// A packet that waits from before the run and is held by another program beyond the retries is
// left to that program: the link's copies go into a new packet, and every message is done.
TEST(Forward, AWaitingPacketHeldByAnotherProgramGivesWayToANewOne) {
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea A sq\\a -$ 2:5020/2 3\n";
  TestMsg first, second;
  first.orig = second.orig = "2:5020/9.0";
  second.subj = "second";
  node.Add("sq/a", MSGTYPE_SQUISH, {first, second});
  // A packet for 2:5020/2 waits in the packet directory, held by another program.
  std::string header(58, '\0');
  // Writes a 16-bit value with its low byte first, as packet headers need. For 5020, which is
  // 0x139C, the bytes are 9C and 13.
  auto put = [&](size_t at, unsigned v) {
    header[at] = static_cast<char>(v & 0xFF);
    header[at + 1] = static_cast<char>(v >> 8);
  };
  // Fills in a packet from 2:5020/1 to 2:5020/2. The word at 40 repeats the one at 44 with its
  // bytes swapped, so 1 there is 0x100 here. The two zero bytes written behind the header end the
  // packet, which therefore holds no message.
  put(0, 1), put(2, 2), put(18, 2), put(20, 5020), put(22, 5020), put(46, 2), put(48, 2);
  put(44, 1), put(40, 0x100);
  WriteFile(node.dir / "out.sq/0000AAAA.OUT", header + std::string(2, '\0'));
  RunResult r;
  {
    // The lock lasts until the end of this block, so the run must stay inside it. If the lock had
    // not been obtained, the run would simply use the waiting packet, hence the check of held().
    LockHolder holder(node.dir / "out.sq/0000AAAA.OUT", false);
    EXPECT_TRUE(holder.held());
    r = node.Run();
  }
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, Done("Processing area A\n"
                        "Packet out.sq/0000AAAA.OUT is held by another program: left to it, a "
                        "new one is started\n"
                        "Public: 2, sent 4, Private: 0, sent 0\n"));
  // The held packet must be the same 60 bytes as before, so both copies for 2:5020/2 that are
  // counted below are in the new packet.
  EXPECT_EQ(ReadFile(node.dir / "out.sq/0000AAAA.OUT"), header + std::string(2, '\0'));
  std::vector<Packet> packets = node.Packets();
  EXPECT_EQ(CountFor(packets, "2:5020/2.0"), 2u);
  EXPECT_EQ(CountFor(packets, "2:5020/3.0"), 2u);
  dword hw = 0;
  std::vector<ReadMsg> left = node.Read("sq/a", MSGTYPE_SQUISH, &hw);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_NE(left[0].hdr.attr & MSGSCANNED, 0u);
  EXPECT_NE(left[1].hdr.attr & MSGSCANNED, 0u);
  EXPECT_EQ(hw, 2u);

  // Nothing is left for the next run to send.
  r = node.Run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("Public: 0, sent 0,"), std::string::npos) << r.out;
  // The count is still two after the lock is gone, so the second run did not send the copies again
  // into the packet it can now use.
  EXPECT_EQ(CountFor(node.Packets(), "2:5020/2.0"), 2u);
}

// The locked area comes first on purpose: its error must not stop the run, so FREE is still
// forwarded and the exit code stays 0. The message in LOCKED must stay unmarked, since no copy of
// it was made.
TEST(Forward, LockedAreaIsReportedAndSkipped) {
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea LOCKED sq\\l -$ 2:5020/3\n;Halbo\nEchoArea FREE sq\\f -$ 2:5020/3\n";
  TestMsg m;
  node.Add("sq/l", MSGTYPE_SQUISH, {m});
  node.Add("sq/f", MSGTYPE_SQUISH, {m});
  RunResult r;
  {
    LockHolder holder(node.dir / "sq/l.sqd", true, 0, 1);
    EXPECT_TRUE(holder.held());
    r = node.Run();
  }
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, Done("Processing area LOCKED\nMSGAPI Error: Unknown !\n"
                        "Processing area FREE\nPublic: 1, sent 1, Private: 0, sent 0\n"));
  std::vector<ReadMsg> locked = node.Read("sq/l", MSGTYPE_SQUISH);
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_EQ(locked[0].hdr.attr & MSGSCANNED, 0u);
}

}  // namespace

namespace {

// Five awkward messages go into a Squish area and a *.MSG area: two long texts, one with far too
// many addresses, one with stray bytes and 511 control lines, and one with a zero byte in its
// text. The same TestMsg is changed and copied each time, so settings such as withNul and the
// emptied names carry over to the later messages.
TEST(Forward, HostileMessagesAreForwardedWithinTheLimits) {
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea BAD sq\\bad -$ 2:5020/3\n;Halbo\nEchoArea BADM msg\\bad\\ 2:5020/3\n";
  std::vector<TestMsg> msgs;
  TestMsg m;
  m.withNul = false;
  m.text = std::string(40000, 'x');  // longer than the text buffer, no CR, no terminator
  msgs.push_back(m);
  m.text = std::string(31998, 'y');
  msgs.push_back(m);
  m.text = " * Origin: o (2:5020/9)\r";
  for (int line = 0; line < 300; ++line) {  // 3000 SEEN-BY addresses, some lines of 1000 chars
    m.text += "SEEN-BY:";
    for (int i = 0; i < 10; ++i) m.text += Cat(" ", std::to_string(line + 1), "/", std::to_string(i));
    if (line % 50 == 0) m.text += std::string(1000, ' ') + "7/7";
    m.text += "\r\x01PATH: " + std::to_string(line + 1) + "/1\r";
  }
  msgs.push_back(m);
  m.text = "garbage \x8d\x8d\r\n\n\x01\x02\xff\xfe body\r";
  m.ctrl.clear();
  // Each control line is just SOH and K, two bytes, so 511 of them make 1022 bytes and must come
  // out as 511 separate lines.
  for (int i = 0; i < 511; ++i) m.ctrl += "\x01K";  // 1022 bytes of control information
  m.from = m.to = m.subj = "";
  msgs.push_back(m);
  m.ctrl = "\x01MSGID: x";
  // The length is given because a plain literal would end at the zero byte. The 12 characters are
  // "before", the zero and "after"; the copy is expected to end at the zero, with a CR added.
  m.text = std::string("before\0after", 12);
  msgs.push_back(m);
  node.Add("sq/bad", MSGTYPE_SQUISH, msgs);
  node.Add("msg/bad", MSGTYPE_SDM, msgs);

  RunResult r = node.Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "\n\nHalbo ver. 1.04 - echomail forwarder for Squish\n\n");
  EXPECT_NE(r.out.find("Error: Too Many nodes in Seen-Bys !\n"), std::string::npos);
  EXPECT_NE(r.out.find("Error: Too Many nodes in Path !\n"), std::string::npos);
  EXPECT_EQ(r.out.find("MSGAPI Error"), std::string::npos) << r.out;

  std::vector<Packet> packets = node.Packets();
  // Exactly ten copies, five from each area, means that the overflow errors above cost no message
  // its copy.
  ASSERT_EQ(CountFor(packets, "2:5020/3.0"), 2 * msgs.size());
  for (size_t area = 0; area < 2; ++area) {
    SCOPED_TRACE(area == 0 ? "Squish" : "*.MSG");
    // The copies for one link are numbered across both areas in the order of the area lines, so
    // the Squish copies are 0 to 4 and the *.MSG copies 5 to 9.
    size_t base = area * msgs.size();
    const PktMessage* big = MessageFor(packets, "2:5020/3.0", base + 0);
    ASSERT_NE(big, nullptr);
    // 31998 bytes are read, a CR closes the text, then the generated tear and origin lines.
    EXPECT_EQ(big->text.substr(0, 31999), std::string(31998, 'x') + "\r");
    EXPECT_EQ(big->text.substr(31999, 15), "--- Halbo 1.04\r");
    const PktMessage* seen = MessageFor(packets, "2:5020/3.0", base + 2);
    ASSERT_NE(seen, nullptr);
    // Only the upper limit of the tail is checked, not which of the addresses were kept.
    EXPECT_LE(seen->tail.size(), 2047u);
    const PktMessage* kludgy = MessageFor(packets, "2:5020/3.0", base + 3);
    ASSERT_NE(kludgy, nullptr);
    EXPECT_EQ(kludgy->to, "");
    EXPECT_EQ(kludgy->kludges.size(), 511u);  // nothing cut
    const PktMessage* nul = MessageFor(packets, "2:5020/3.0", base + 4);
    ASSERT_NE(nul, nullptr);
    EXPECT_EQ(nul->text.substr(0, 7), "before\r");
  }
  // The *.MSG bases still read message by message.
  EXPECT_EQ(node.Read("msg/bad", MSGTYPE_SDM).size(), msgs.size());
}

TEST(Forward, NamesThatFillTheirFieldsAreCutInThePacket) {
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea A sq\\a -$ 2:5020/3\n";
  TestMsg m;
  node.Add("sq/a", MSGTYPE_SQUISH, {m});
  // Fill from, to and subject to the last byte, without terminators, as a broken writer might.
  std::string sqd = ReadFile(node.dir / "sq/a.sqd");
  // In a Squish base the first message header follows the 256-byte base header and a 28-byte frame
  // header. Its names start 4 bytes further on, after the attributes, and run for 36 + 36 + 72 =
  // 144 bytes, which is why the fill ends at 148. With one byte kept for a terminator, the packet
  // may show at most 35, 35 and 71 characters.
  size_t xmsg = 256 + 28;
  std::fill(sqd.begin() + static_cast<long>(xmsg + 4), sqd.begin() + static_cast<long>(xmsg + 148),
            'N');
  WriteFile(node.dir / "sq/a.sqd", sqd);
  RunResult r = node.Run();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<Packet> packets = node.Packets();
  const PktMessage* p = MessageFor(packets, "2:5020/3.0");
  ASSERT_NE(p, nullptr);
  EXPECT_LE(p->from.size(), 35u);
  EXPECT_LE(p->to.size(), 35u);
  EXPECT_LE(p->subj.size(), 71u);
}

}  // namespace

namespace {

// Removing the middle file leaves a gap in the numbers. The run must count only the two messages
// that exist, print no error for the gap, and still move the mark to the last number.
TEST(Forward, MsgFileDeletedBeforeItsTurnIsSkippedSilently) {
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea M msg\\m\\ 2:5020/3\n";
  TestMsg m;
  node.Add("msg/m", MSGTYPE_SDM, {m, m, m});
  std::vector<ReadMsg> msgs = node.Read("msg/m", MSGTYPE_SDM);
  ASSERT_EQ(msgs.size(), 3u);
  std::filesystem::remove(node.dir / ("msg/m/" + std::to_string(msgs[1].number) + ".msg"));
  RunResult r = node.Run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, Done("Processing area M\nPublic: 2, sent 2, Private: 0, sent 0\n"));
  dword hw = 0;
  node.Read("msg/m", MSGTYPE_SDM, &hw);
  EXPECT_EQ(hw, msgs[2].number);
}

}  // namespace

namespace {

// Every copy in the packet directory as "recipient|AREA tag|SEEN-BY and PATH tail", sorted.
std::vector<std::string> Copies(const ForwardNode& node) {
  std::vector<std::string> copies;
  for (const Packet& p : node.Packets()) {
    for (const PktMessage& m : p.file.messages) {
      copies.push_back(Text(p.file.header.dest) + "|" + m.area + "|" + m.tail);
    }
  }
  // Sorting makes the result independent of the order in which packets were made, so the expected
  // lists can be written in sorted order.
  std::sort(copies.begin(), copies.end());
  return copies;
}

// Each area line with a comment or with words that are no address sends the message exactly
// where the same line without them does; the skipped words are reported before the area runs.
TEST(Forward, CommentsAndNamesOnAreaLinesSendNoCopyOfTheirOwn) {
  auto warn = [](const std::string& word, const std::string& tag) {
    return "Warning: '" + word + "' in the line of area " + tag + " is not an address, skipped";
  };
  // Each case has the area lines with the extra words, the same lines without them, and one list
  // of copies that both must produce. The warnings are listed in the order in which they are
  // reported.
  struct Case {
    const char* name;
    std::string lines, clean;
    dword attr;
    std::vector<std::string> copies;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"a comment behind the links",
       ";Halbo\nEchoArea A sq\\a -$ 2:5020/2 ; my uplink\n",
       ";Halbo\nEchoArea A sq\\a -$ 2:5020/2\n",
       0,
       {"2:5020/2.0|A|SEEN-BY: 5020/1 2\r\x01PATH: 5020/1\r"},
       {}},
      {"a comment behind the marker's addresses: private mail only to the marked link",
       ";Halbo 2:5020/3 ; points\nEchoArea P sq\\a -$ 2:5020/0 2 3\n",
       ";Halbo 2:5020/3\nEchoArea P sq\\a -$ 2:5020/0 2 3\n",
       MSGPRIVATE,
       {"2:5020/3.0|P|SEEN-BY: 5020/1 3\r\x01PATH: 5020/1\r"},
       {}},
      {"names among the links: skipped, and the next link completes from the one before them",
       ";Halbo\nEchoArea W sq\\a -$ 2:5020/2 fido:net/node 3 hub\n",
       ";Halbo\nEchoArea W sq\\a -$ 2:5020/2 3\n",
       0,
       {"2:5020/2.0|W|SEEN-BY: 5020/1 2 3\r\x01PATH: 5020/1\r",
        "2:5020/3.0|W|SEEN-BY: 5020/1 2 3\r\x01PATH: 5020/1\r"},
       {warn("fido:net/node", "W"), warn("hub", "W")}},
      {"a name on the marker line",
       ";Halbo points 2:5020/3\nEchoArea M sq\\a -$ 2:5020/0 2 3\n",
       ";Halbo 2:5020/3\nEchoArea M sq\\a -$ 2:5020/0 2 3\n",
       MSGPRIVATE,
       {"2:5020/3.0|M|SEEN-BY: 5020/1 3\r\x01PATH: 5020/1\r"},
       {warn("points", "M")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMsg m;
    m.orig = "2:5020/9.0";
    m.attr = c.attr;
    m.text = "Hello\r";
    // Two separate nodes with the same message: one runs the lines under test, the other the clean
    // ones, whose real output then serves as the expected text.
    ForwardNode node, clean;
    node.squish += c.lines;
    clean.squish += c.clean;
    node.Add("sq/a", MSGTYPE_SQUISH, {m});
    clean.Add("sq/a", MSGTYPE_SQUISH, {m});
    RunResult r = node.Run();
    RunResult rc = clean.Run();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(rc.exitCode, 0);
    EXPECT_EQ(Copies(node), c.copies);
    EXPECT_EQ(Copies(clean), c.copies);

    std::string console;
    std::vector<std::string> log = clean.Log();
    for (size_t i = 0; i < c.warnings.size(); ++i) {
      console += c.warnings[i] + "\n";
      // The warnings belong right after the empty line and the Begin line, hence position 2.
      // Adding i keeps them in order; without it the second warning would land before the first.
      log.insert(log.begin() + 2 + static_cast<long>(i), "  <stamp> HLBO " + c.warnings[i]);
    }
    EXPECT_EQ(r.out, console + rc.out);
    EXPECT_EQ(node.Log(), log);
  }
}

// Returns the permission bits without the file type. If the file cannot be examined the result is
// 07777, which none of the modes expected below equals, so a missing file fails the comparison.
unsigned ModeOf(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Packets carry the links' passwords, the journal the text of messages: the node user's alone,
// as the tosser makes its files, under the usual umask too. A packet that is there keeps the
// mode that the sysop gave it.
TEST(Forward, NewPacketsTheJournalAndTheClockFileAreTheNodeUsersAlone) {
  // With the mask 022 a file created with 0666 would end up as 0644, so finding 0600 shows that
  // the mode was asked for explicitly. The mask belongs to the whole process, so the old value is
  // kept and put back at the end.
  mode_t before = umask(022);
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea M msg\\m\\ 2:5020/3\n";
  node.Add("msg/m", MSGTYPE_SDM, {TestMsg{}});
  ASSERT_EQ(node.Run().exitCode, 0);
  std::vector<Packet> first = node.Packets();
  ASSERT_EQ(first.size(), 1u);
  const std::string packet = node.dir / ("out.sq/" + first[0].name);
  EXPECT_EQ(ModeOf(packet), 0600u);
  EXPECT_EQ(ModeOf(node.dir / "out.sq/halbo.clk"), 0600u);

  // The next run appends to it; the one after that is cut off while its journal is there.
  ASSERT_EQ(chmod(packet.c_str(), 0640), 0);
  node.Add("msg/m", MSGTYPE_SDM, {TestMsg{}});
  ASSERT_EQ(node.Run().exitCode, 0);
  std::vector<Packet> second = node.Packets();
  ASSERT_EQ(second.size(), 1u);
  // The same name and two messages prove that the run appended to the packet. Otherwise the mode
  // 0640 below would say nothing about how an existing packet is treated.
  EXPECT_EQ(second[0].name, first[0].name);
  EXPECT_EQ(second[0].file.messages.size(), 2u);
  EXPECT_EQ(ModeOf(packet), 0640u);
  node.Add("msg/m", MSGTYPE_SDM, {TestMsg{}});
  // The run is broken off on request through its environment. 128 + 9 is the usual way to report
  // an end by signal 9, SIGKILL, which leaves a program no chance to clean up, so the journal is
  // still there to be examined.
  ASSERT_EQ(node.Run({"HALBO_TEST_CRASH=journaled:1"}).exitCode, 128 + 9);
  EXPECT_EQ(ModeOf(node.dir / "out.sq/halbo.jnl"), 0600u);
  umask(before);
}

}  // namespace

// Counts that pass 65,535 are told as they are: 1,200 short messages for 60 links are 68,400
// public and 1,800 private copies (the marker line allows 30 of the links).
TEST(Forward, CountsOfABigAreaAreTrue) {
  ForwardNode node;
  std::string links, marked;
  // Nodes 2 to 61 are the 60 links, and 2 to 31 are also on the marker line, which makes 30.
  for (int i = 2; i < 62; ++i) {
    links += " 2:5020/" + std::to_string(i);
    if (i < 32) marked += " 2:5020/" + std::to_string(i);
  }
  node.squish += ";Halbo" + marked + "\nEchoArea BIG sq\\big -$" + links + "\n";
  std::vector<TestMsg> msgs(1200);
  for (size_t i = 0; i < msgs.size(); ++i) {
    msgs[i].orig = "2:5030/9.0";
    msgs[i].ctrl = "\x01MSGID: 2:5030/9 " + std::to_string(i);
    msgs[i].text = "x\r";
    // Every twentieth of the 1200 messages is private, 60 in all. That leaves 1140 public ones for
    // 60 links, 68400 copies, and 60 private ones for 30 links, 1800 copies. A 16-bit counter
    // would show 2864 instead of 68400.
    if (i % 20 == 0) msgs[i].attr = MSGPRIVATE;
  }
  node.Add("sq/big", MSGTYPE_SQUISH, msgs);
  RunResult r = node.Run();
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const std::string summary = "Public: 1140, sent 68400, Private: 60, sent 1800";
  EXPECT_NE(r.out.find("Processing area BIG\n" + summary + "\n"), std::string::npos) << r.out;
  std::vector<std::string> log = node.Log();
  // Formats the summary as a log line through the helper and takes index 2, the first line after
  // Begin.
  EXPECT_NE(std::find(log.begin(), log.end(), Log({summary})[2]), log.end());
  // Node 61 is not marked and gets the public messages alone. Node 31 is the last marked one and
  // gets the 60 private ones too, 1200 in all.
  EXPECT_EQ(CountFor(node.Packets(), "2:5020/61.0"), 1140u);
  EXPECT_EQ(CountFor(node.Packets(), "2:5020/31.0"), 1200u);
}

// Squish reads its holding folder <outbound>.sq by that lower-case name, whatever case its
// search found: Halbo makes that folder where none of its cases exists, takes one of another
// case where it is the only one, and the lower-case one where both are there.
TEST(Forward, PacketsGoToTheLowerCaseFolderOrTheOneOfAnotherCaseThatIsAlone) {
  struct Case {
    std::vector<std::string> before;  // packet folders there before the run
    std::string used;                 // where the packet goes
    std::vector<std::string> after;   // the packet folders after the run
  } cases[] = {
      {{}, "out.sq", {"out.sq"}},
      {{"out.sq"}, "out.sq", {"out.sq"}},
      {{"out.SQ"}, "out.SQ", {"out.SQ"}},
      {{"out.SQ", "out.sq"}, "out.sq", {"out.SQ", "out.sq"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.empty() ? std::string("no folder") : c.before.front());
    ForwardNode node;
    node.squish += ";Halbo\nEchoArea A sq\\a -$ 2:5020/2\n";
    TestMsg m;
    m.orig = "2:5020/9.0";
    node.Add("sq/a", MSGTYPE_SQUISH, {m});
    for (const std::string& folder : c.before) {
      std::filesystem::create_directories(node.dir / folder);
      // The file makes each earlier folder recognisable: if the run replaced, renamed or emptied
      // the folder, the text could not be read back afterwards.
      WriteFile(node.dir / (folder + "/readme.txt"), "left alone\n");
    }
    RunResult r = node.Run();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    std::vector<std::string> folders;
    for (const auto& e : std::filesystem::directory_iterator(node.dir.path())) {
      std::string name = e.path().filename().string();
      // A search from the back limited to position 0 is a test for the beginning of the name. The
      // dot keeps the outbound directory "out" itself off the list.
      if (name.rfind("out.", 0) == 0) folders.push_back(name);
    }
    // A directory is listed in no fixed order, so the names are sorted before the comparison.
    // Capitals sort before small letters, which puts out.SQ ahead of out.sq as in the table.
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, c.after);
    std::vector<Packet> packets = node.Packets(false, c.used);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(CountFor(packets, "2:5020/2.0"), 1u);
    for (const std::string& folder : c.before) {
      EXPECT_EQ(ReadFile(node.dir / (folder + "/readme.txt")), "left alone\n") << folder;
      // Where both folders exist, the one not chosen must hold no packet, so the copy is not
      // written twice.
      if (folder != c.used) {
        EXPECT_TRUE(node.Packets(false, folder).empty()) << folder;
      }
    }
  }
}
