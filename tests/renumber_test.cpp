// SPDX-License-Identifier: GPL-2.0-or-later
// A maintenance tool renumbers a *.MSG area, which has no lock, while Halbo walks it: it deletes
// the oldest messages, renames the later files down to close the gap and lowers the mark in a
// high-water 1.MSG to match. Halbo is stopped at chosen moments of a run (its pause seam), the
// tool's double acts, and Halbo goes on. Over this run and the next, every message reaches each
// of its links once, to a point too (which no SEEN-BY spares), and no message file holds another
// message's bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "addrtext.h"
#include "forwardnode.h"

namespace {

namespace fs = std::filesystem;

constexpr char kMarkName[] = "-=|smapi internal|=-";
constexpr size_t kMarkOffset = 184;

const std::vector<std::string> kLinks = {"2:5020/2.0", "2:5020/3.0", "2:5020/1.7"};
// Private mail goes to the links of the marker line only.
const std::vector<std::string> kPrivateLinks = {"2:5020/2.0", "2:5020/1.7"};

std::string MsgId(int i, char kind = 'm') {
  return "2:5020/9 " + std::string(1, kind) + std::to_string(i);
}

std::string Body(int i) {
  return "Message " + std::to_string(i) + "\r--- Ed\r * Origin: Far away (2:5020/9)\r";
}

std::vector<TestMsg> Messages(int from, int to, dword attr, char kind = 'm') {
  std::vector<TestMsg> msgs;
  for (int i = from; i <= to; ++i) {
    TestMsg m;
    m.orig = "2:5020/9.0";
    m.attr = attr;
    m.subj = std::string(1, kind) + std::to_string(i);
    m.ctrl = "\x01MSGID: " + MsgId(i, kind);
    m.text = Body(i) + "SEEN-BY: 5020/9\r\x01PATH: 5020/9\r";
    msgs.push_back(m);
  }
  return msgs;
}

// The message files of the area by number, the high-water message aside.
std::map<int, std::string> MessageFiles(const std::string& dir, bool* markMessage) {
  std::map<int, std::string> files;
  *markMessage = false;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.size() < 5 || name.substr(name.size() - 4) != ".msg") continue;
    int n = std::stoi(name);
    if (n == 1 && ReadFile(e.path().string()).rfind(kMarkName, 0) == 0) {
      *markMessage = true;
      continue;
    }
    files[n] = name;
  }
  return files;
}

// The mark in the high-water 1.MSG, and another program's write of it.
int MarkIn(const std::string& dir) {
  std::string mark = ReadFile(dir + "/1.msg");
  return static_cast<unsigned char>(mark[kMarkOffset]) |
         static_cast<unsigned char>(mark[kMarkOffset + 1]) << 8;
}

void SetMark(const std::string& dir, int value) {
  std::string mark = ReadFile(dir + "/1.msg");
  mark[kMarkOffset] = static_cast<char>(value & 0xFF);
  mark[kMarkOffset + 1] = static_cast<char>(value >> 8);
  WriteFile(dir + "/1.msg", mark);
}

// The maintenance tool: deletes the `count` oldest messages, renames the later ones down to
// close the gap (numbered from where the first one was) and lowers the mark in a high-water
// 1.MSG by as much.
void Renumber(const std::string& dir, int count) {
  bool markMessage = false;
  std::map<int, std::string> files = MessageFiles(dir, &markMessage);
  ASSERT_GT(static_cast<int>(files.size()), count);
  int next = files.begin()->first;
  int i = 0;
  for (const auto& [n, name] : files) {
    if (i++ < count) {
      fs::remove(dir + "/" + name);
    } else {
      fs::rename(dir + "/" + name, dir + "/" + std::to_string(next++) + ".msg");
    }
  }
  if (markMessage) {
    int value = MarkIn(dir);
    SetMark(dir, value > count ? value - count : 0);
  }
}

// Renames the area's message files so that they are numbered 1, 2, ... as a tosser leaves a
// fresh area: 1.MSG is a message, and Halbo keeps the mark in its own file.
void NumberFromOne(const std::string& dir) {
  bool markMessage = false;
  int next = 1;
  for (const auto& [n, name] : MessageFiles(dir, &markMessage)) {
    fs::rename(dir + "/" + name, dir + "/" + std::to_string(next++) + ".msg");
  }
}

// Each message file still holds its own message: its text is the one its subject and MSGID
// name, with one tail.
void ExpectEachFileItsOwn(const ForwardNode& node) {
  for (const ReadMsg& m : node.Read("area", MSGTYPE_SDM)) {
    std::string subj(reinterpret_cast<const char*>(m.hdr.subj));
    ASSERT_EQ(subj[0], 'm') << m.number;
    int i = std::stoi(subj.substr(1));
    EXPECT_EQ(m.text.rfind(Body(i), 0), 0u) << m.number << ": " << m.text;
    EXPECT_EQ(m.text.find(" * Origin"), m.text.rfind(" * Origin")) << m.number;
    EXPECT_NE(m.ctrl.find("MSGID: " + MsgId(i)), std::string::npos) << m.number;
  }
}

TEST(Renumber, AnAreaRenumberedAtAnyPointOfARunLosesNothingAndSendsNothingTwice) {
  struct When {
    const char* what;
    std::vector<std::string> env;  // of the run during which the tool renumbers
    bool walkGoesOn;               // the walk reads on after it
  } whens[] = {
      {"during the walk", {"HALBO_TEST_BATCH=4", "HALBO_TEST_PAUSE=walking:6"}, true},
      {"between the write of copies and their commit",
       {"HALBO_TEST_BATCH=4", "HALBO_TEST_PAUSE=written:2"},
       true},
      {"right before the last mark", {"HALBO_TEST_PAUSE=synced:2"}, false},
      {"between runs", {}, false},
  };
  struct Layout {
    const char* what;
    bool ownMark;  // 1.MSG is a message: the mark is in halbo.hwm
    bool earlier;  // a run before forwarded the first messages and left its mark
  } layouts[] = {
      {"1.MSG", false, true},
      {"mark in halbo.hwm", true, true},
      {"halbo.hwm not yet written", true, false},
  };
  constexpr int kOld = 12, kNew = 12, kRemoved = 5;
  for (const Layout& layout : layouts) {
    for (dword attr : {dword{0}, MSGPRIVATE}) {
      for (const When& when : whens) {
        SCOPED_TRACE(std::string(when.what) + ", " + layout.what +
                     (attr ? ", private" : ", public"));
        ForwardNode node;
        // The area after it, which no other program touches, is walked once the renumbered one
        // has been walked again.
        node.squish +=
            ";Halbo 2:5020/2 1.7\nEchoArea AREA area\\ 2:5020/2 3 2:5020/1.7\n"
            ";Halbo 2:5020/2 1.7\nEchoArea OTHER other\\ 2:5020/2 3 2:5020/1.7\n";
        const std::string dir = node.dir / "area";
        node.Add("area", MSGTYPE_SDM, Messages(1, kOld, attr));
        if (layout.ownMark) NumberFromOne(dir);
        if (layout.earlier) {
          RunResult earlier = node.Run();
          ASSERT_EQ(earlier.exitCode, 0) << earlier.out;
        }
        node.Add("area", MSGTYPE_SDM, Messages(kOld + 1, kOld + kNew, attr));
        node.Add("other", MSGTYPE_SDM, Messages(1, 6, attr, 'o'));

        bool paused = false;
        RunResult during;
        if (when.env.empty()) {
          during = node.Run();
          Renumber(dir, kRemoved);
        } else {
          during = node.RunPaused(when.env, [&] {
            paused = true;
            Renumber(dir, kRemoved);
            return true;
          });
          EXPECT_TRUE(paused);
        }
        ASSERT_EQ(during.exitCode, 0) << during.out;
        EXPECT_EQ(during.out.find("MSGAPI Error"), std::string::npos) << during.out;
        if (layout.ownMark) {  // said once, not again by the walk again
          const std::string where = "1.MSG is a message, so Halbo keeps";
          EXPECT_EQ(during.out.find(where), during.out.rfind(where)) << during.out;
        }
        // A walk that read every message before the renumbering has nothing to walk again; with
        // no mark to check yet, the mark it leaves names its message, which the next run finds.
        if (paused && (layout.earlier || when.walkGoesOn)) {
          EXPECT_NE(during.out.find("Area AREA was renumbered by another program while Halbo "
                                    "walked it: its mark stays as that program left it, and "
                                    "the area is walked again\n"),
                    std::string::npos)
              << during.out;
        }
        RunResult next = node.Run();
        ASSERT_EQ(next.exitCode, 0) << next.out;
        EXPECT_EQ(next.out.find("no longer the message"), std::string::npos) << next.out;

        auto got = CopiesByLink(node);
        for (const std::string& link : kLinks) {
          bool gets = !attr || std::count(kPrivateLinks.begin(), kPrivateLinks.end(), link) > 0;
          std::map<std::string, int> want;
          for (int i = 1; gets && i <= kOld + kNew; ++i) want[MsgId(i)] = 1;
          for (int i = 1; gets && i <= 6; ++i) want[MsgId(i, 'o')] = 1;
          EXPECT_EQ(got[link], want) << link << "\n" << during.out << next.out;
        }
        ExpectEachFileItsOwn(node);
        EXPECT_EQ(node.Read("area", MSGTYPE_SDM).size(), size_t{kOld + kNew - kRemoved});

        // The mark is where the area's new numbering has it: a further run sends nothing.
        auto copies = CopiesByLink(node);
        RunResult after = node.Run();
        ASSERT_EQ(after.exitCode, 0) << after.out;
        const std::string none = "Public: 0, sent 0, Private: 0, sent 0\n";
        size_t at = after.out.find(none);
        ASSERT_NE(at, std::string::npos) << after.out;
        EXPECT_NE(after.out.find(none, at + 1), std::string::npos) << after.out;  // both areas
        EXPECT_EQ(CopiesByLink(node), copies);
      }
    }
  }
}

// A second scanner (a misconfigured node) raises the mark in 1.MSG while Halbo walks the area:
// that is no renumbering, and Halbo, which does not write over it either, walks the area again
// from where its walk began, so that its links lose none of the messages the other passed.
TEST(Renumber, AMarkThatAnotherProgramRaisedCostsNoMessage) {
  ForwardNode node;
  node.squish += ";Halbo\nEchoArea AREA area\\ 2:5020/2 3 2:5020/1.7\n";
  const std::string dir = node.dir / "area";
  node.Add("area", MSGTYPE_SDM, Messages(1, 12, 0));
  ASSERT_EQ(node.Run().exitCode, 0);
  node.Add("area", MSGTYPE_SDM, Messages(13, 24, 0));
  RunResult during = node.RunPaused({"HALBO_TEST_BATCH=4", "HALBO_TEST_PAUSE=walking:6"}, [&] {
    SetMark(dir, 25);
    return true;
  });
  ASSERT_EQ(during.exitCode, 0) << during.out;
  EXPECT_NE(during.out.find("Area AREA was renumbered by another program while Halbo walked it"),
            std::string::npos)
      << during.out;
  RunResult next = node.Run();
  ASSERT_EQ(next.exitCode, 0) << next.out;
  EXPECT_NE(next.out.find("Public: 0, sent 0"), std::string::npos) << next.out;
  auto got = CopiesByLink(node);
  for (const std::string& link : kLinks) {
    std::map<std::string, int> want;
    for (int i = 1; i <= 24; ++i) want[MsgId(i)] = 1;
    EXPECT_EQ(got[link], want) << link << "\n" << during.out;
  }
  EXPECT_EQ(MarkIn(dir), 25);
  ExpectEachFileItsOwn(node);
}

}  // namespace
