// SPDX-License-Identifier: GPL-2.0-or-later
// End-to-end runs of halbo on a *.MSG area as a tosser leaves a fresh one, its first message in
// 1.MSG: the mark lives in Halbo's own file, so no run sends old mail again, not to a point
// either; in a renumbered area the mark's message is found again, and where it is gone the mark
// is untrusted, and then no new message is skipped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "addrtext.h"
#include "forwardnode.h"

namespace {

const char kNode[] = "2:5020/3.0";
const char kPoint[] = "2:5020/1.5";

TestMsg Numbered(int i) {
  TestMsg m;
  m.orig = "2:5020/9.0";
  m.subj = "message " + std::to_string(i);
  m.ctrl = "\x01MSGID: 2:5020/9 m" + std::to_string(i);
  m.text = "Text " + std::to_string(i) + "\r * Origin: Far (2:5020/9)\rSEEN-BY: 5020/9\r";
  return m;
}

// What a file is now: its bytes, its inode and its modification time.
struct FileState {
  std::string bytes;
  ino_t inode = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FileState&) const = default;
};

std::map<std::string, FileState> Files(const std::string& dir) {
  std::map<std::string, FileState> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    files[e.path().filename().string()] =
        FileState{ReadFile(e.path().string()), st.st_ino,
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return files;
}

// The subjects that `dest` has received, in all packets, in order.
std::vector<std::string> Received(const ForwardNode& node, const char* dest) {
  std::vector<std::string> got;
  for (const Packet& p : node.Packets()) {
    if (Text(p.file.header.dest) != dest) continue;
    for (const PktMessage& m : p.file.messages) got.push_back(m.subj);
  }
  return got;
}

bool Logged(const ForwardNode& node, const std::string& text) {
  for (const std::string& line : node.Log()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Renames the area's message files so that they are numbered 1, 2, ... in their order, as a
// tosser's toss or a packer leaves them.
void NumberFromOne(const ForwardNode& node) {
  std::map<int, std::string> byNumber;
  for (const auto& e : std::filesystem::directory_iterator(node.dir / "msg")) {
    std::string name = e.path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".msg") {
      byNumber[std::stoi(name)] = name;
    }
  }
  int next = 1;
  for (const auto& [number, name] : byNumber) {
    std::filesystem::rename(node.dir / ("msg/" + name),
                            node.dir / ("msg/" + std::to_string(next++) + ".msg"));
  }
}

TEST(OwnMark, AnAreaWhoseFirstMessageIs1MsgSendsNothingTwiceAndSkipsNoNewMessage) {
  ForwardNode node;
  node.squish += std::string(";Halbo\nEchoArea TOSSED msg\\ ") + kNode + " " + kPoint + "\n";
  node.Add("msg", MSGTYPE_SDM, {Numbered(1), Numbered(2), Numbered(3)});
  NumberFromOne(node);
  ASSERT_TRUE(FileExists(node.dir / "msg/1.msg"));
  const std::string markFile = node.dir / "msg/halbo.hwm";
  // Named as the area's path names it, relative to where halbo runs.
  const std::string where =
      "Area TOSSED: 1.MSG is a message, so Halbo keeps the area's "
      "high-water mark in msg/halbo.hwm";

  // The first run sends everything and leaves 1.MSG as it is, a message among the others.
  RunResult first = node.Run();
  ASSERT_EQ(first.exitCode, 0) << first.out;
  EXPECT_NE(first.out.find(where), std::string::npos) << first.out;
  EXPECT_TRUE(Logged(node, where));
  EXPECT_TRUE(Logged(node, "Public: 3, sent 6"));
  EXPECT_EQ(Received(node, kPoint),
            (std::vector<std::string>{"message 1", "message 2", "message 3"}));
  EXPECT_EQ(node.Read("msg", MSGTYPE_SDM).size(), 3u);
  EXPECT_TRUE(FileExists(markFile));

  // A new message: only it goes out, and no old message file is touched.
  node.Add("msg", MSGTYPE_SDM, {Numbered(4)});
  std::map<std::string, FileState> before = Files(node.dir / "msg");
  RunResult second = node.Run();
  ASSERT_EQ(second.exitCode, 0) << second.out;
  EXPECT_TRUE(Logged(node, "Public: 1, sent 2"));
  EXPECT_EQ(Received(node, kPoint),
            (std::vector<std::string>{"message 1", "message 2", "message 3", "message 4"}));
  EXPECT_EQ(Received(node, kNode),
            (std::vector<std::string>{"message 1", "message 2", "message 3", "message 4"}));
  std::map<std::string, FileState> after = Files(node.dir / "msg");
  for (const char* name : {"1.msg", "2.msg", "3.msg"}) {
    EXPECT_TRUE(after[name] == before[name]) << name << " was written";
  }
  EXPECT_FALSE(after["4.msg"] == before["4.msg"]);  // the new one got its SEEN-BY and PATH

  // A packer renumbers the area and a new message comes: the message that the mark names has
  // moved down. It is found again by what the file keeps of it, and only the new message goes
  // out, to the point too, which no SEEN-BY spares.
  std::filesystem::remove(node.dir / "msg/1.msg");
  NumberFromOne(node);
  node.Add("msg", MSGTYPE_SDM, {Numbered(5)});
  before = Files(node.dir / "msg");
  RunResult third = node.Run();
  ASSERT_EQ(third.exitCode, 0) << third.out;
  const std::string moved =
      "Area TOSSED: message 4 that the mark names is message 3 now: another program renumbered "
      "the area, and the walk goes on after it";
  EXPECT_NE(third.out.find(moved), std::string::npos) << third.out;
  EXPECT_TRUE(Logged(node, moved));
  const std::vector<std::string> all = {"message 1", "message 2", "message 3", "message 4",
                                        "message 5"};
  EXPECT_EQ(Received(node, kNode), all);
  EXPECT_EQ(Received(node, kPoint), all);
  after = Files(node.dir / "msg");
  for (const char* name : {"1.msg", "2.msg", "3.msg"}) {
    EXPECT_TRUE(after[name] == before[name]) << name << " was written";
  }

  // The mark names the new last message now: a further run sends nothing.
  RunResult fourth = node.Run();
  ASSERT_EQ(fourth.exitCode, 0) << fourth.out;
  EXPECT_EQ(Received(node, kPoint), all);
  EXPECT_EQ(fourth.out.find("the mark names"), std::string::npos) << fourth.out;

  // The message that the mark names is gone, and a new one has its number: the mark is not
  // trusted. Every message is scanned; SEEN-BY spares the node, the point gets the old ones
  // again (a duplicate its tosser drops), and the new one reaches both.
  std::filesystem::remove(node.dir / "msg/4.msg");
  node.Add("msg", MSGTYPE_SDM, {Numbered(6)});
  before = Files(node.dir / "msg");
  RunResult gone = node.Run();
  ASSERT_EQ(gone.exitCode, 0) << gone.out;
  const std::string untrusted =
      "Area TOSSED: message 4 is no longer the message that the mark names: all its messages are "
      "scanned, and their SEEN-BY lines decide who gets them";
  EXPECT_NE(gone.out.find(untrusted), std::string::npos) << gone.out;
  EXPECT_TRUE(Logged(node, untrusted));
  std::vector<std::string> toNode = all;
  toNode.push_back("message 6");
  EXPECT_EQ(Received(node, kNode), toNode);
  std::vector<std::string> point = Received(node, kPoint);
  EXPECT_EQ(std::count(point.begin(), point.end(), "message 6"), 1);
  EXPECT_EQ(std::count(point.begin(), point.end(), "message 1"), 1);  // gone before the run
  // Messages already rewritten stay as they are: a rewrite that changes nothing writes nothing.
  after = Files(node.dir / "msg");
  for (const char* name : {"1.msg", "2.msg", "3.msg"}) {
    EXPECT_TRUE(after[name] == before[name]) << name << " was written";
  }

  // A mark file that is not one: said so, and every message is scanned.
  WriteFile(markFile, "garbage\n");
  RunResult fifth = node.Run();
  ASSERT_EQ(fifth.exitCode, 0) << fifth.out;
  EXPECT_NE(fifth.out.find("Area TOSSED: msg/halbo.hwm cannot be read: all its messages are "
                           "scanned"),
            std::string::npos)
      << fifth.out;
  EXPECT_EQ(Received(node, kNode).size(), 6u);
}

// When 1.MSG goes (a pass-through area kills it), the area holds the high-water message again
// and Halbo's own file goes.
TEST(OwnMark, WhenThereIsNothingLeftToRememberTheFileGoes) {
  ForwardNode node;
  node.squish += std::string(";Halbo\nEchoArea TOSSED msg\\ -0 ") + kNode + "\n";
  node.Add("msg", MSGTYPE_SDM, {Numbered(1), Numbered(2)});
  NumberFromOne(node);
  WriteFile(node.dir / "msg/halbo.hwm", "left from an earlier run\n");
  RunResult r = node.Run();
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(Received(node, kNode), (std::vector<std::string>{"message 1", "message 2"}));
  EXPECT_FALSE(FileExists(node.dir / "msg/halbo.hwm"));
  EXPECT_TRUE(node.Read("msg", MSGTYPE_SDM).empty());
}

}  // namespace
