// SPDX-License-Identifier: GPL-2.0-or-later
#include "pktread.h"

#include <cstring>

#include "testutil.h"

namespace {

// Parses a packet held in memory into a PktFile and turns a parsed message back into bytes. The
// public readers all end in Read, which takes the fixed header by offset and then walks the
// messages one after another until a zero type word. Each message's body is handed to SplitBody,
// which sorts it into area, kludges, text and tail. PackedBytes goes the other way for one
// message. Words are low byte first, and Word checks no bounds, so callers must check the length
// before using it.
uint16_t Word(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

void PutWord(std::string* b, uint16_t v) {
  b->push_back(static_cast<char>(v & 0xFF));
  b->push_back(static_cast<char>(v >> 8));
}

// A zero-terminated string of at most `size` bytes with its terminator, starting at *at.
bool TakeString(const std::string& b, size_t* at, size_t size, std::string* out) {
  size_t end = b.find('\0', *at);
  // The limit counts the terminator: with size 36, 35 characters pass and 36 fail. On failure
  // neither *at nor *out changes.
  if (end == std::string::npos || end - *at >= size) return false;
  *out = b.substr(*at, end - *at);
  *at = end + 1;
  return true;
}

bool StartsWith(const std::string& s, size_t at, const char* prefix) {
  return s.compare(at, std::strlen(prefix), prefix) == 0;
}

// Works front to back on m->body, which stays intact. Without a tail, text runs to the end of the
// body.
void SplitBody(PktMessage* m) {
  const std::string& body = m->body;
  size_t at = 0;
  auto lineEnd = [&](size_t from) {
    size_t cr = body.find('\r', from);
    return cr == std::string::npos ? body.size() : cr + 1;
  };
  if (StartsWith(body, 0, "AREA:")) {
    size_t end = lineEnd(0);
    m->hasArea = true;
    // The CR is dropped only if present, since lineEnd returns the body size for an unterminated
    // last line. "AREA:TEST\r" gives end 10, so 10 - 5 - 1 = 4 characters are kept.
    m->area = body.substr(5, end - 5 - (body[end - 1] == '\r' ? 1 : 0));
    at = end;
  }
  // This takes any leading 0x01 line, so a PATH line directly after the kludges counts as a
  // kludge, not as tail.
  while (at < body.size() && body[at] == '\x01') {
    size_t end = lineEnd(at);
    m->kludges.push_back(body.substr(at, end - at - (body[end - 1] == '\r' ? 1 : 0)));
    at = end;
  }
  // The tail: the longest run of SEEN-BY and PATH lines that reaches the end of the body.
  size_t tailStart = body.size();
  size_t line = at;
  while (line < body.size()) {
    size_t end = lineEnd(line);
    bool control = StartsWith(body, line, "SEEN-BY:") || StartsWith(body, line, "\x01PATH:");
    if (!control) {
      // An ordinary line cancels the run found so far, so a SEEN-BY line quoted in mid-text stays
      // in the text.
      tailStart = body.size();
    } else if (tailStart == body.size()) {
      tailStart = line;
    }
    line = end;
  }
  m->text = body.substr(at, tailStart - at);
  m->tail = body.substr(tailStart);
}

}  // namespace

namespace {

// On failure *out keeps what was parsed before the error.
bool Read(const std::string& b, bool toMarker, PktFile* out, std::string* error) {
  *out = PktFile{};
  // 58 header bytes plus the two-byte marker; this also covers every fixed offset read below.
  if (b.size() < 60) {
    *error = "shorter than a header and an end marker";
    return false;
  }
  PktHeaderFields& h = out->header;
  h.orig = {Word(b, 46), Word(b, 20), Word(b, 0), Word(b, 50)};
  h.dest = {Word(b, 48), Word(b, 22), Word(b, 2), Word(b, 52)};
  h.year = Word(b, 4);
  h.month = Word(b, 6);
  h.day = Word(b, 8);
  h.hour = Word(b, 10);
  h.minute = Word(b, 12);
  h.second = Word(b, 14);
  h.baud = Word(b, 16);
  h.type = Word(b, 18);
  h.productLow = static_cast<uint8_t>(b[24]);
  h.revMajor = static_cast<uint8_t>(b[25]);
  h.passwordBytes = b.substr(26, 8);
  // With no zero byte, find gives npos and substr keeps all 8 bytes.
  h.password = h.passwordBytes.substr(0, h.passwordBytes.find('\0'));
  h.origZoneQ = Word(b, 34);
  h.destZoneQ = Word(b, 36);
  h.auxNet = Word(b, 38);
  h.capWordCopy = Word(b, 40);
  h.productHigh = static_cast<uint8_t>(b[42]);
  h.revMinor = static_cast<uint8_t>(b[43]);
  h.capWord = Word(b, 44);
  h.productData = b.substr(54, 4);
  if (h.type != 2) {
    *error = "packet type is not 2";
    return false;
  }

  size_t at = 58;
  for (;;) {
    if (at + 2 > b.size()) {
      *error = "no end marker";
      return false;
    }
    uint16_t type = Word(b, at);
    if (type == 0) {
      if (at + 2 != b.size() && !toMarker) {
        *error = "bytes after the end marker at " + std::to_string(at);
        return false;
      }
      return true;
    }
    std::string where = "message " + std::to_string(out->messages.size() + 1);
    // The fixed part is seven words and the 20-byte date: 14 + 20 = 34.
    if (type != 2 || at + 34 > b.size()) {
      *error = where + ": bad type or cut header at " + std::to_string(at);
      return false;
    }
    PktMessage m;
    m.type = type;
    m.origNode = Word(b, at + 2);
    m.destNode = Word(b, at + 4);
    m.origNet = Word(b, at + 6);
    m.destNet = Word(b, at + 8);
    m.attr = Word(b, at + 10);
    m.cost = Word(b, at + 12);
    m.date = b.substr(at + 14, 20);
    at += 34;
    if (!TakeString(b, &at, 36, &m.to) || !TakeString(b, &at, 36, &m.from) ||
        !TakeString(b, &at, 72, &m.subj)) {
      *error = where + ": bad name fields";
      return false;
    }
    size_t end = b.find('\0', at);
    if (end == std::string::npos) {
      *error = where + ": body not terminated";
      return false;
    }
    m.body = b.substr(at, end - at);
    at = end + 1;
    SplitBody(&m);
    out->messages.push_back(std::move(m));
  }
}

}  // namespace

bool ReadPacket(const std::string& bytes, PktFile* out, std::string* error) {
  return Read(bytes, false, out, error);
}

bool ReadPacketToMarker(const std::string& bytes, PktFile* out, std::string* error) {
  return Read(bytes, true, out, error);
}

bool ReadPacketFile(const std::string& path, PktFile* out, std::string* error) {
  return ReadPacket(ReadFile(path), out, error);
}

// Built from body alone, so changes to area, kludges, text or tail do not show here.
std::string PackedBytes(const PktMessage& m) {
  std::string b;
  for (uint16_t v : {m.type, m.origNode, m.destNode, m.origNet, m.destNet, m.attr, m.cost}) {
    PutWord(&b, v);
  }
  b += m.date;
  // Pads a short date with zeros, or cuts a long one, so the names start at offset 34.
  b.resize(34, '\0');
  for (const std::string* s : {&m.to, &m.from, &m.subj}) {
    b += *s;
    b.push_back('\0');
  }
  b += m.body;
  b.push_back('\0');
  return b;
}
