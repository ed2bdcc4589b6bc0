// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers for the message-base tests: the reference dumps, and reading and appending messages
// through the layer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"
#include "platform/dir.h"

// One message as the other implementation's dump lists it.
struct DumpMsg {
  // The defaults hold for a key that the dump leaves out, so a missing line reads as zero or as an
  // empty string.
  dword msgnum = 0, umsgid = 0, attr = 0;
  std::string from, to, subj, ftsc;
  NETADDR orig{}, dest{};
  MsgStamp written{}, arrived{};
  int utcOfs = 0;
  dword replyto = 0;
  dword replies[MAX_REPLY] = {};
  dword ctrlLen = 0, textLen = 0, read = 0;
  std::string ctrl, text;
};

struct Dump {
  // Messages keep the order of the dump. The area values stay raw strings, so a test converts
  // those it needs as numbers.
  std::vector<DumpMsg> msgs;
  std::map<std::string, std::string> area;  // the key=value pairs of the "area:" line
};

// The dump's string escapes: \r, \n, \\, \", \xNN.
inline std::string Unescape(const std::string& quoted) {
  // The first and last characters are dropped without a look, so the input must still have its
  // quotes. An empty string makes substr throw std::out_of_range.
  std::string s = quoted.substr(1, quoted.size() - 2), out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it stands.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    if (c == 'r')
      out.push_back('\r');
    else if (c == 'n')
      out.push_back('\n');
    else if (c == 'x') {
      // Exactly two digits are taken, so digits of the text that follow stay text: \x0145 gives
      // the byte 1 and then "45". With i on the x, adding 2 and the loop's own step land behind
      // the escape.
      out.push_back(static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16)));
      i += 2;
    } else
      out.push_back(c);
  }
  return out;
}

// All four parts are needed. "2:5020/1.0" is read, while "2:5020/1" matches only three numbers and
// gives the zero address.
inline NETADDR ParseAddr(const std::string& s) {
  NETADDR a{};
  unsigned z, n, f, p;
  if (std::sscanf(s.c_str(), "%u:%u/%u.%u", &z, &n, &f, &p) == 4) {
    a = NETADDR{static_cast<word>(z), static_cast<word>(n), static_cast<word>(f),
                static_cast<word>(p)};
  }
  return a;
}

// Works line by line: a "msg " line starts a new message, and the key lines after it fill the last
// message started. Keys that match no branch are ignored.
inline Dump ParseDump(const std::string& text) {
  Dump d;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("msg ", 0) == 0) {
      d.msgs.emplace_back();
      continue;
    }
    if (line.rfind("area: ", 0) == 0) {
      // Pairs are split at white space, so a value cannot contain a blank. An item without '='
      // becomes both key and value.
      std::istringstream kv(line.substr(6));
      std::string item;
      while (kv >> item) d.area[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
      continue;
    }
    // This guards back() before the first message, and the substr from position 2 below.
    if (d.msgs.empty() || line.size() < 3) continue;
    DumpMsg& m = d.msgs.back();
    // Two characters of indent come before the key, and a colon and a blank before the value: "
    // attr: 100" has its colon at 6, so the key is the four characters from 2 and the value starts
    // at 8. Attributes are then read as hexadecimal, here 0x100.
    std::string key = line.substr(2, line.find(':') - 2);
    std::string value = line.substr(line.find(':') + 2);
    unsigned a = 0, b = 0;
    if (key == "msgnum")
      m.msgnum = std::stoul(value);
    else if (key == "umsgid")
      m.umsgid = std::stoul(value);
    else if (key == "attr")
      m.attr = std::stoul(value, nullptr, 16);
    else if (key == "from")
      m.from = Unescape(value);
    else if (key == "to")
      m.to = Unescape(value);
    else if (key == "subj")
      m.subj = Unescape(value);
    else if (key == "ftsc_date")
      m.ftsc = Unescape(value);
    else if (key == "orig")
      m.orig = ParseAddr(value);
    else if (key == "dest")
      m.dest = ParseAddr(value);
    else if (key == "date_written" && std::sscanf(value.c_str(), "date=%x time=%x", &a, &b) == 2) {
      // Reached only when both numbers were read; otherwise the stamp stays zero.
      m.written = MsgStamp{static_cast<word>(a), static_cast<word>(b)};
    } else if (key == "date_arrived" &&
               std::sscanf(value.c_str(), "date=%x time=%x", &a, &b) == 2) {
      m.arrived = MsgStamp{static_cast<word>(a), static_cast<word>(b)};
    } else if (key == "utc_ofs") {
      // Three values share this line: the offset, replyto and the list behind "replies:", whose
      // eight characters are skipped below. A list shorter than MAX_REPLY leaves the remaining
      // entries at zero.
      std::sscanf(value.c_str(), "%d replyto: %u", &m.utcOfs, &m.replyto);
      std::istringstream r(value.substr(value.find("replies:") + 8));
      for (dword& x : m.replies) r >> x;
    } else if (key == "ctrl_len")
      m.ctrlLen = std::stoul(value);
    else if (key == "ctrl")
      m.ctrl = Unescape(value);
    else if (key == "text_len") {
      std::sscanf(value.c_str(), "%u read: %u", &m.textLen, &m.read);
    } else if (key == "text")
      m.text = Unescape(value);
  }
  return d;
}

// Copies at most size - 1 characters into the zeroed field, so the result has a terminator: a
// field of 20 bytes takes 19 characters. The size must not be 0, as size - 1 would wrap around.
inline void SetText(byte* field, size_t size, const std::string& s) {
  std::memset(field, 0, size);
  std::memcpy(field, s.data(), std::min(s.size(), size - 1));
}

// Turns a dump entry into a header that can be written again. The message number, umsgid and
// lengths are not carried over, and strings too long for their fields are cut by SetText.
inline XMSG XmsgOf(const DumpMsg& m) {
  XMSG x{};
  x.attr = m.attr;
  SetText(x.from, sizeof x.from, m.from);
  SetText(x.to, sizeof x.to, m.to);
  SetText(x.subj, sizeof x.subj, m.subj);
  SetText(x.__ftsc_date, sizeof x.__ftsc_date, m.ftsc);
  x.orig = m.orig;
  x.dest = m.dest;
  x.date_written = m.written;
  x.date_arrived = m.arrived;
  x.utc_ofs = static_cast<sword>(m.utcOfs);
  x.replyto = m.replyto;
  for (int i = 0; i < MAX_REPLY; ++i) x.replies[i] = m.replies[i];
  return x;
}

inline XMSG SimpleXmsg(const std::string& from, const std::string& to, const std::string& subj) {
  XMSG x{};
  SetText(x.from, sizeof x.from, from);
  SetText(x.to, sizeof x.to, to);
  SetText(x.subj, sizeof x.subj, subj);
  x.orig = NETADDR{2, 5020, 2, 0};
  x.dest = NETADDR{2, 5020, 1, 0};
  SetText(x.__ftsc_date, sizeof x.__ftsc_date, "05 Mar 24  14:03:06");
  // The two words pack the same moment as the text date above: 0x5865 is 44 << 9 | 3 << 5 | 5,
  // with years counted from 1980, and 0x7063 is 14 << 11 | 3 << 5 | 3, with the seconds halved.
  x.date_written = MsgStamp{0x5865, 0x7063};
  x.date_arrived = MsgStamp{0x5865, 0x7063};
  return x;
}

// A message as read back through the layer.
struct ReadBack {
  bool opened = false;
  // Set only when the open fails.
  word err = 0;
  dword number = 0;  // cur_msg after the open
  XMSG x{};
  dword textLen = 0, ctrlLen = 0, got = 0;
  std::string text, ctrl;
};

// Opens message n for reading, reads all of it, closes it.
inline ReadBack ReadMessage(HAREA area, dword n) {
  ReadBack r;
  HMSG msg = MsgOpenMsg(area, MOPEN_READ, n);
  // Taken before the check for failure, so a test can also see where a failed open leaves cur_msg.
  r.number = area->cur_msg;
  if (msg == nullptr) {
    r.err = msgapierr;
    return r;
  }
  r.opened = true;
  r.textLen = MsgGetTextLen(msg);
  r.ctrlLen = MsgGetCtrlLen(msg);
  // One byte more than needed, so that data() points to real storage even when a length is 0.
  std::vector<byte> text(r.textLen + 1), ctrl(r.ctrlLen + 1);
  r.got = MsgReadMsg(msg, &r.x, 0, r.textLen, text.data(), r.ctrlLen, ctrl.data());
  // A failed read returns dword(-1), which must not be used as a length; text then stays empty.
  // The control information has no count of its own and is taken at ctrlLen.
  if (r.got != dword(-1)) r.text.assign(reinterpret_cast<char*>(text.data()), r.got);
  r.ctrl.assign(reinterpret_cast<char*>(ctrl.data()), r.ctrlLen);
  MsgCloseMsg(msg);
  return r;
}

// Appends a message: create, one write of header, text and control information, close.
// Returns the area's message count afterwards, or 0 on failure.
inline dword AppendMessage(HAREA area, XMSG x, const std::string& text, const std::string& ctrl,
                           dword totlen = 0) {
  HMSG msg = MsgOpenMsg(area, MOPEN_CREATE, 0);
  if (msg == nullptr) return 0;
  // The write takes pointers to writable bytes, so it gets copies and the caller's strings stay
  // out of its reach.
  std::string t = text, c = ctrl;
  // A totlen of 0 stands for the size of the text; another value announces a total that differs
  // from what is written here.
  sword rc =
      MsgWriteMsg(msg, 0, &x, reinterpret_cast<byte*>(t.data()), static_cast<dword>(t.size()),
                  totlen != 0 ? totlen : static_cast<dword>(t.size()), static_cast<dword>(c.size()),
                  reinterpret_cast<byte*>(c.data()));
  // Closed before rc is looked at, so a failed write does not leave the message open.
  MsgCloseMsg(msg);
  return rc == 0 ? area->num_msg : 0;
}

// Reads up to the first zero byte or the end of the field, so a field filled without a terminator
// is not overrun.
inline std::string FieldString(const byte* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

// The names of the files in a folder, sorted.
inline std::vector<std::string> FindFilesIn(const std::string& dir) {
  std::vector<std::string> names = FindFiles(dir, "*");
  std::sort(names.begin(), names.end());
  return names;
}

// Starts the library with zone 2 once per test.
class MsgApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _minf minf{};
    minf.def_zone = 2;
    // A failure here skips the test body, but TearDown still runs and calls MsgCloseApi.
    ASSERT_EQ(MsgOpenApi(&minf), 0);
  }
  void TearDown() override { EXPECT_EQ(MsgCloseApi(), 0); }
};
