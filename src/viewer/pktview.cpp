// SPDX-License-Identifier: GPL-2.0-or-later
#include "viewer/pktview.h"

#include <cstdio>
#include <ctime>

#include "common/report.h"
#include "halbo/packet.h"
#include "platform/clock.h"

namespace {

// Decodes a packet held in memory, formats the result as a listing, and builds the bytes of a test
// packet. ReadViewPacket moves one offset from the header over the messages to the end marker and
// checks the remaining length before it reads a fixed part. The first fault goes through Fail and
// ends the walk, with the complete messages before it kept in the ViewPacket. FormatViewPacket
// works from that result alone and sends the strings taken from the packet through Shown.
// MakeTestPacket writes the layout that the reader expects, so a change to one side needs the
// other.
constexpr size_t kHeader = 58;
// Seven 16-bit words (14 bytes) and the 20-byte date; the variable fields start behind them.
constexpr size_t kMsgHeader = 34;

// Low byte first on any machine: bytes 34 12 (hex) give 0x1234. The casts keep a byte from 0x80 up
// from spreading its sign over the high byte. The caller must have checked that at + 1 lies inside
// `b`.
uint16_t Word(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}

void PutWord(std::string* b, uint16_t v) {
  b->push_back(static_cast<char>(v & 0xFF));
  b->push_back(static_cast<char>(v >> 8));
}

std::string Address(const NodeAddr& a) {
  // The longest address, 65535:65535/65535.65535, takes 23 characters and a zero byte.
  char text[32];
  if (a.point != 0) {
    std::snprintf(text, sizeof text, "%u:%u/%u.%u", unsigned{a.zone}, unsigned{a.net},
                  unsigned{a.node}, unsigned{a.point});
  } else {
    std::snprintf(text, sizeof text, "%u:%u/%u", unsigned{a.zone}, unsigned{a.net},
                  unsigned{a.node});
  }
  return text;
}

// Control characters as ^A, ^J ..., so that a damaged name cannot move the terminal's cursor.
std::string Shown(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out.push_back('^');
      // Adding '@' (64) turns 0x01 into 'A'; for 0x7F the sum would leave ASCII, so it gets the
      // customary ^?. Bytes from 0x80 up pass unchanged.
      out.push_back(static_cast<char>(u == 0x7F ? '?' : u + '@'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Holds one fault only; callers return right after it, so the first one is never overwritten.
void Fail(ViewPacket* p, size_t offset, std::string text) {
  p->problemOffset = offset;
  p->problem = std::move(text);
}

// A zero-terminated field of at most `limit` bytes (terminator included) at *at; moves *at
// behind it. False, with the problem noted, when the file ends first or the limit is passed.
bool Field(std::string_view b, size_t* at, size_t limit, const char* what, const std::string& msg,
           ViewPacket* p, std::string* out) {
  size_t start = *at;
  size_t end = b.find('\0', start);
  // The strict comparison counts the zero byte: with a limit of 36, a name of 35 characters passes
  // and one of 36 does not.
  if (end != std::string_view::npos && end - start < limit) {
    *out = std::string(b.substr(start, end - start));
    *at = end + 1;
    return true;
  }
  // Separates a cut file from an overlong field. With a limit of 36, 10 remaining bytes without a
  // zero mean that the file ended; 40 remaining bytes with no zero in the first 36 put the blame
  // on the field, at its start.
  if (b.size() - start < limit && end == std::string_view::npos) {
    Fail(p, b.size(), msg + ": the file ends inside its " + what);
  } else {
    Fail(p, start,
         msg + ": its " + what + " has no zero byte within " + std::to_string(limit) + " bytes");
  }
  return false;
}

}  // namespace

ViewPacket ReadViewPacket(std::string_view b) {
  ViewPacket p;
  p.size = b.size();
  if (b.size() < kHeader) {
    Fail(&p, b.size(),
         "the file ends inside the packet header, which takes " + std::to_string(kHeader) +
             " bytes");
    return p;
  }
  // Set before the type is judged, so a packet of another type is still listed with its addresses
  // and date.
  p.headerRead = true;
  p.type = Word(b, 18);
  uint16_t cap = Word(b, 44);
  // The capability word counts only if bit 0 is set and the word at 40 is the same value with its
  // bytes swapped. For 0x0001, offset 44 holds 01 00 and offset 40 holds 00 01, which Word reads
  // as 0x0100.
  p.typePlus = (cap & 1) != 0 && Word(b, 40) == static_cast<uint16_t>((cap >> 8) | (cap << 8));
  p.orig = {p.typePlus ? Word(b, 46) : Word(b, 34), Word(b, 20), Word(b, 0),
            p.typePlus ? Word(b, 50) : uint16_t{0}};
  p.dest = {p.typePlus ? Word(b, 48) : Word(b, 36), Word(b, 22), Word(b, 2),
            p.typePlus ? Word(b, 52) : uint16_t{0}};
  p.year = Word(b, 4);
  p.month = Word(b, 6);
  p.day = Word(b, 8);
  p.hour = Word(b, 10);
  p.minute = Word(b, 12);
  p.second = Word(b, 14);
  std::string_view pw = b.substr(26, 8);
  // A password of all eight characters has no zero byte; find then gives npos and substr keeps the
  // whole field.
  p.password = std::string(pw.substr(0, pw.find('\0')));
  if (p.type != 2) {
    Fail(
        &p, 18,
        "the packet type is " + std::to_string(p.type) + ", not 2: this is no type 2 or 2+ packet");
    return p;
  }
  size_t at = kHeader;
  for (;;) {
    // `at` never passes the end: it starts at 58 after the size check and later stands one behind
    // a zero byte that was found. So this subtraction cannot wrap around.
    if (b.size() - at < 2) {
      Fail(&p, b.size(), "the file ends without the end-of-packet marker (two zero bytes)");
      return p;
    }
    uint16_t type = Word(b, at);
    if (type == 0) {
      p.ended = true;
      p.endOffset = at;
      // The packet stays marked as ended and gets a problem too. With the marker at 100 in a file
      // of 105 bytes, 3 bytes are left over and the fault is at 102.
      if (b.size() - at > 2) {
        Fail(&p, at + 2,
             std::to_string(b.size() - at - 2) +
                 " bytes follow the end-of-packet marker, which ends the packet: they are not "
                 "read");
      }
      return p;
    }
    std::string msg = "message " + std::to_string(p.messages.size() + 1) + " (at offset " +
                      std::to_string(at) + ")";
    if (type != 2) {
      Fail(&p, at,
           msg + ": its type is " + std::to_string(type) + ", not 2: the packet is damaged here");
      return p;
    }
    if (b.size() - at < kMsgHeader) {
      Fail(&p, b.size(), msg + ": the file ends inside its 34-byte header");
      return p;
    }
    ViewMessage m;
    m.offset = at;
    // The file stores both node words before both net words, unlike the order in which addresses
    // are written.
    m.origNode = Word(b, at + 2);
    m.destNode = Word(b, at + 4);
    m.origNet = Word(b, at + 6);
    m.destNet = Word(b, at + 8);
    m.attr = Word(b, at + 10);
    std::string_view date = b.substr(at + 14, 20);
    m.date = std::string(date.substr(0, date.find('\0')));
    size_t p2 = at + kMsgHeader;
    // The || stops at the first bad field, and the unfinished message is dropped, as it joins
    // p.messages only at the end of the round. Each call leaves p2 at the start of the next field.
    if (!Field(b, &p2, 36, "to-name", msg, &p, &m.to) ||
        !Field(b, &p2, 36, "from-name", msg, &p, &m.from) ||
        !Field(b, &p2, 72, "subject", msg, &p, &m.subj)) {
      return p;
    }
    // The text has no limit of its own; only the end of the file bounds the search.
    size_t end = b.find('\0', p2);
    if (end == std::string_view::npos) {
      Fail(&p, b.size(), msg + ": the file ends inside its text, before the text's zero byte");
      return p;
    }
    m.text = std::string(b.substr(p2, end - p2));
    // Counts only at the very start of the text. In "AREA:TEST\rHello" the carriage return is at
    // 9, so 9 - 5 = 4 characters give "TEST".
    if (m.text.compare(0, 5, "AREA:") == 0) {
      size_t cr = m.text.find('\r');
      m.area = m.text.substr(5, (cr == std::string::npos ? m.text.size() : cr) - 5);
    }
    p.messages.push_back(std::move(m));
    at = end + 1;
  }
}

std::string FormatViewPacket(const std::string& name, const ViewPacket& p,
                             const ViewOptions& options) {
  std::string out = name + ": ";
  // Even if every header word has five digits, the line takes at most 112 characters, so nothing
  // is cut.
  char line[160];
  if (p.headerRead) {
    std::snprintf(line, sizeof line, "%s packet from %s to %s, made %04u-%02u-%02u %02u:%02u:%02u",
                  p.typePlus ? "type 2+" : "type 2", Address(p.orig).c_str(),
                  Address(p.dest).c_str(), unsigned{p.year}, p.month + 1u, unsigned{p.day},
                  unsigned{p.hour}, unsigned{p.minute}, unsigned{p.second});
    out += line;
    if (p.password.empty()) {
      out += ", no password";
    } else {
      out += options.password ? ", password \"" + Shown(p.password) + "\"" : ", password set";
    }
    out += ", " + std::to_string(p.size) + " bytes\n";
  } else {
    out += std::to_string(p.size) + " bytes\n";
  }
  size_t n = 0;
  for (const ViewMessage& m : p.messages) {
    out += "  " + std::to_string(++n) + " at " + std::to_string(m.offset) + ": " +
           (m.area.empty() ? "netmail" : Shown(m.area)) + ((m.attr & 1) ? ", private" : "") +
           ", \"" + Shown(m.from) + "\" to \"" + Shown(m.to) + "\", subject \"" + Shown(m.subj) +
           "\", " + Shown(m.date) + "\n";
    if (!options.text) continue;
    size_t start = 0;
    while (start < m.text.size()) {
      size_t cr = m.text.find('\r', start);
      // A last line without a carriage return runs to the end of the text, and start then passes
      // the size and ends the loop. A text that ends in a carriage return gets no extra empty
      // line, but two in a row show one.
      if (cr == std::string::npos) cr = m.text.size();
      out += "      | " + Shown(std::string_view(m.text).substr(start, cr - start)) + "\n";
      start = cr + 1;
    }
  }
  if (p.ended) {
    out += "  end of packet at offset " + std::to_string(p.endOffset) + ": " + std::to_string(n) +
           (n == 1 ? " message\n" : " messages\n");
  }
  if (!p.problem.empty()) {
    out += "  error at offset " + std::to_string(p.problemOffset) + ": " + p.problem + "\n";
  }
  return out;
}

bool ParseFullAddress(std::string_view text, NodeAddr* out) {
  uint16_t parts[4] = {0, 0, 0, 0};
  const char seps[4] = {':', '/', '.', '\0'};
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t start = at;
    uint32_t v = 0;
    // Five digits keep v below 100000, so it cannot overflow; a sixth digit stands where a
    // separator is due and is refused there.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 5) {
      v = v * 10 + static_cast<uint32_t>(text[at] - '0');
      ++at;
    }
    if (at == start || v > 0xFFFF) return false;
    parts[i] = static_cast<uint16_t>(v);
    // "2:5020" ends at i = 1 and is refused; "2:5020/1" ends at i = 2 and leaves the point at 0.
    // *out is written only on success.
    if (at == text.size()) {
      if (i < 2) return false;  // zone, net and node are needed
      *out = {parts[0], parts[1], parts[2], parts[3]};
      return true;
    }
    if (text[at] != seps[i]) return false;
    ++at;
  }
  return false;
}

std::string MakeTestPacket(const TestPacketOrder& s) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = {};
  // Without a local time the same moment is given in UTC, so the date fields are still filled.
  if (!LocalTime(s.now, &tm)) {
    time_t t = static_cast<time_t>(s.now);
    gmtime_r(&t, &tm);
  }
  PacketHeader h;
  h.orig = s.from;
  h.dest = s.to;
  h.year = static_cast<uint16_t>(tm.tm_year + 1900);
  h.month = static_cast<uint16_t>(tm.tm_mon);
  h.day = static_cast<uint16_t>(tm.tm_mday);
  h.hour = static_cast<uint16_t>(tm.tm_hour);
  h.minute = static_cast<uint16_t>(tm.tm_min);
  h.second = static_cast<uint16_t>(tm.tm_sec);
  // Stops at the shorter of the two lengths; a password that fills the field is stored without a
  // zero byte.
  for (size_t i = 0; i < s.password.size() && i < h.password.size(); ++i) {
    h.password[i] = s.password[i];
  }
  uint8_t header[kPacketHeaderSize];
  EncodePacketHeader(h, header);
  std::string b(reinterpret_cast<const char*>(header), sizeof header);

  // The order that ReadViewPacket expects: type, nodes, nets, then attribute 0, which makes the
  // message public, and one more zero word.
  for (uint16_t v :
       {uint16_t{2}, s.from.node, s.to.node, s.from.net, s.to.net, uint16_t{0}, uint16_t{0}}) {
    PutWord(&b, v);
  }
  char date[32];
  // The remainders keep each number at two digits, so the text is exactly 19 characters, as in "05
  // Mar 24  13:07:09", and fills the 20-byte field with its zero byte.
  std::snprintf(date, sizeof date, "%02u %s %02u  %02u:%02u:%02u", unsigned(tm.tm_mday) % 100,
                kMonths[unsigned(tm.tm_mon) % 12], unsigned(tm.tm_year) % 100,
                unsigned(tm.tm_hour) % 100, unsigned(tm.tm_min) % 100, unsigned(tm.tm_sec) % 100);
  b.append(date, 19);
  b.push_back('\0');
  char version[16];
  std::snprintf(version, sizeof version, "%01d.%02d", kHalboInfo.major, kHalboInfo.minor);
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08x", static_cast<unsigned>(s.now & 0xFFFFFFFF));
  const std::string from = Address(s.from);
  const std::string twoD = std::to_string(s.from.net) + "/" + std::to_string(s.from.node);
  // To-name, from-name and subject, in the order in which Field reads them.
  for (const char* name : {"All", "Halbo test", "Test packet of halbo-pktview"}) {
    b += name;
    b.push_back('\0');
  }
  b += "AREA:" + s.area + "\r";
  // A hex escape takes in every hex digit that follows, so a word beginning with A to F right
  // behind \x01 would change the byte; M and P are no hex digits.
  b += "\x01MSGID: " + from + " " + serial + "\r";
  b += std::string("\x01PID: halbo-pktview ") + version + "\r";
  b += "A test message for a first run of Halbo, made by halbo-pktview --make-test.\r";
  b += "Nothing needs to be done with it.\r\r";
  b += std::string("--- halbo-pktview ") + version + "\r";
  b += " * Origin: A test packet (" + from + ")\r";
  b += "SEEN-BY: " + twoD + "\r";
  b += "\x01PATH: " + twoD + "\r";
  b.push_back('\0');
  b.append(2, '\0');  // end of packet
  return b;
}
