// SPDX-License-Identifier: GPL-2.0-or-later
// Fills the message bases of the example node with new mail, as a tosser would have left it.
#include <cstdio>
#include <cstring>
#include <string>

#include "msgapi/msgapi.h"

namespace {

// One row of the tables below, which Fill turns into a message header, a text and a control block.
// The pointers refer to string literals, so a row owns nothing. A hex escape swallows all hex
// digits after it, so a kludge whose name begins with A to F needs its \x01 in a separate literal.
struct Msg {
  const char* from;
  const char* to;
  const char* subj;
  const char* orig;  // zone:net/node.point
  dword attr;
  const char* ctrl;  // \x01-separated kludges
  const char* text;  // CR line ends
};

// "2:5020/1.0" becomes {2, 5020, 1, 0}. sscanf stops at the first part that does not match and the
// rest stay 0, so "2:5020/1" would give the same address.
NETADDR Addr(const char* text) {
  unsigned z = 0, n = 0, f = 0, p = 0;
  std::sscanf(text, "%u:%u/%u.%u", &z, &n, &f, &p);
  return NETADDR{static_cast<word>(z), static_cast<word>(n), static_cast<word>(f),
                 static_cast<word>(p)};
}

// Cuts the text to size - 1 bytes. strncpy writes no terminator when the text reaches that limit,
// so the last byte cleared by memset is what ends the field.
void Copy(byte* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  std::strncpy(reinterpret_cast<char*>(field), text, size - 1);
}

// Creates the base if it is missing and stores the rows in table order; the first failure is
// printed and ends the run for this area.
bool Fill(const std::string& path, word type, const Msg* msgs, size_t count) {
  HAREA area = MsgOpenArea(path.c_str(), MSGAREA_CRIFNEC, type);
  if (area == nullptr) {
    std::fprintf(stderr, "cannot create %s (error %u)\n", path.c_str(), unsigned{msgapierr});
    return false;
  }
  for (size_t i = 0; i < count; ++i) {
    const Msg& m = msgs[i];
    XMSG x = {};
    x.attr = m.attr;
    Copy(x.from, sizeof x.from, m.from);
    Copy(x.to, sizeof x.to, m.to);
    Copy(x.subj, sizeof x.subj, m.subj);
    x.orig = Addr(m.orig);
    x.dest = Addr("2:5020/1.0");
    // Packed DOS date and time: years since 1980 from bit 9, month from bit 5, day below. Row 0
    // gives 46, 12, 20, which is 20 December 2026, at 10:30:00. The day moves on by one per row,
    // so a table longer than 12 rows would run past the 31st.
    x.date_written = MsgStamp{static_cast<word>((46 << 9) | (12 << 5) | (20 + i)),
                              static_cast<word>((10 << 11) | (30 << 5))};
    x.date_arrived = x.date_written;
    // The same moment as date_written, in text form; the two must be changed together. It takes 19
    // characters and a terminator.
    std::snprintf(reinterpret_cast<char*>(x.__ftsc_date), sizeof x.__ftsc_date,
                  "%02zu Dec 26  10:30:00", 20 + i);
    HMSG h = MsgOpenMsg(area, MOPEN_CREATE, 0);
    // Both lengths count the terminating zero, so an empty ctrl is passed as one byte. tlen is
    // given twice, as the length of this piece and of the whole text, because the text is written
    // in one call.
    dword tlen = static_cast<dword>(std::strlen(m.text)) + 1;
    dword clen = static_cast<dword>(std::strlen(m.ctrl)) + 1;
    if (h == nullptr ||
        MsgWriteMsg(h, 0, &x, reinterpret_cast<byte*>(const_cast<char*>(m.text)), tlen, tlen,
                    clen, reinterpret_cast<byte*>(const_cast<char*>(m.ctrl))) != 0) {
      std::fprintf(stderr, "cannot write to %s (error %u)\n", path.c_str(), unsigned{msgapierr});
      return false;
    }
    MsgCloseMsg(h);
  }
  return MsgCloseArea(area) == 0;
}

const Msg kFidoTest[] = {
    {"Remote User", "All", "Hello from 5020/2", "2:5020/2.0", 0,
     "\x01MSGID: 2:5020/2 6a1b0001\x01PID: SomeEditor 1.0",
     "Hello everybody,\rthis came in from 2:5020/2 and goes on to 2:5020/3 and the points.\r\r"
     "--- SomeEditor 1.0\r * Origin: The Remote Node (2:5020/2)\rSEEN-BY: 5020/1 2\r"
     "\x01PATH: 5020/2\r"},
    {"Remote User", "Point Seven", "Just for you", "2:5020/2.0", MSGPRIVATE,
     "\x01MSGID: 2:5020/2 6a1b0002",
     "A private message for Point Seven: it goes to the point 9999/7 by its Remap line.\r"},
    {"Remote User", "John Doe", "Private, marker links only", "2:5020/2.0", MSGPRIVATE,
     "\x01MSGID: 2:5020/2 6a1b0003",
     "Private mail goes only to the links on the ;Halbo line.\r"
     " * Origin: The Remote Node (2:5020/2)\rSEEN-BY: 5020/1 2\r\x01PATH: 5020/2\r"},
    {"Sysop", "All", "Written here", "2:5020/1.0", MSGLOCAL, "",
     "Written on this system, no tear or origin line yet.\r"},
};

const Msg kLocalMsg[] = {
    {"Sysop", "All", "A *.MSG area", "2:5020/1.0", MSGLOCAL, "\x01MSGID: 2:5020/1 6a1b0101",
     "Messages in *.MSG areas are written back with their new SEEN-BY and PATH lines.\r"
     "--- MsgEd\r"},
};

const Msg kPassThru[] = {
    {"Far Away", "All", "Passing through", "2:5020/3.0", 0, "\x01MSGID: 2:5020/3 6a1b0201",
     "Forwarded to 2:5020/4, then deleted from this base.\r * Origin: Far (2:5020/3)\r"
     "SEEN-BY: 5020/1 3\r\x01PATH: 5020/3\r"},
};

const Msg kOther[] = {
    {"Remote User", "All", "Not flagged", "2:5020/2.0", 0, "",
     "This area has no ;Halbo line: Halbo does not touch it.\r"},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mkexample <node directory>\n");
    return 1;
  }
  std::string base = std::string(argv[1]) + "/msgbase/";
  _minf minf = {};
  minf.def_zone = 2;
  MsgOpenApi(&minf);
  // The && chain stops at the first area that fails, while MsgCloseApi still runs afterwards. The
  // *.MSG area is a folder of files, hence its trailing slash; a Squish base takes a path without
  // extension.
  bool ok = Fill(base + "fidotest", MSGTYPE_SQUISH, kFidoTest, std::size(kFidoTest)) &&
            Fill(base + "localmsg/", MSGTYPE_SDM, kLocalMsg, std::size(kLocalMsg)) &&
            Fill(base + "passthru", MSGTYPE_SQUISH, kPassThru, std::size(kPassThru)) &&
            Fill(base + "other", MSGTYPE_SQUISH, kOther, std::size(kOther));
  MsgCloseApi();
  return ok ? 0 : 1;
}
