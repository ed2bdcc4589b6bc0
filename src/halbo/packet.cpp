// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/packet.h"

#include <cstring>
#include <ctime>

#include "common/report.h"
#include "halbo/config.h"
#include "platform/clock.h"
#include "platform/file.h"

namespace {

// The low byte goes first whatever the host's byte order, and `at` needs no alignment: 1995
// (0x07CB) is stored as CB 07.
void PutWord(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value & 0xFF);
  at[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t GetWord(const uint8_t* at) {
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// Length of a name field: up to its terminator, but never more than the field leaves room for
// with one, so an unterminated field is cut instead of read past.
size_t FieldLength(const byte* field, size_t size) {
  // The search leaves out the field's last byte, so a result is at most size - 1 and the caller
  // can add a zero within the field's size. An unterminated field of 36 bytes gives 35.
  const void* zero = std::memchr(field, 0, size - 1);
  return zero != nullptr ? static_cast<size_t>(static_cast<const byte*>(zero) - field) : size - 1;
}

// The bytes of one message are assembled here and written at once; kept between calls so that
// a run does not allocate per copy.
std::string& MessageBuffer() {
  // One buffer serves all calls of AppendToPacket, which clears it but keeps its capacity. Two
  // appends must therefore not run at the same time.
  static std::string buffer;
  return buffer;
}

}  // namespace

std::array<char, 8> PasswordFor(const NodeAddr& dest) {
  for (const PasswordEntry& entry : Settings.Password) {
    if (SameAddress(entry.addr, dest)) return entry.password;
  }
  return {};
}

PacketHeader MakePacketHeader(const NodeAddr& orig, const NodeAddr& dest, int64_t now) {
  PacketHeader header;
  header.orig = orig;
  header.dest = dest;
  std::tm tm = {};
  // When the local time cannot be had, the date fields stay zero and the header is still made.
  if (LocalTime(now, &tm)) {
    // tm_year counts from 1900, so 95 becomes 1995. tm_mon already runs from 0 to 11 as the packet
    // wants it, so nothing is added to the month.
    header.year = static_cast<uint16_t>(tm.tm_year + 1900);
    header.month = static_cast<uint16_t>(tm.tm_mon);
    header.day = static_cast<uint16_t>(tm.tm_mday);
    header.hour = static_cast<uint16_t>(tm.tm_hour);
    header.minute = static_cast<uint16_t>(tm.tm_min);
    header.second = static_cast<uint16_t>(tm.tm_sec);
  }
  header.password = PasswordFor(dest);
  return header;
}

void EncodePacketHeader(const PacketHeader& h, uint8_t* out) {
  std::memset(out, 0, kPacketHeaderSize);
  PutWord(out + 0, h.orig.node);
  PutWord(out + 2, h.dest.node);
  PutWord(out + 4, h.year);
  PutWord(out + 6, h.month);
  PutWord(out + 8, h.day);
  PutWord(out + 10, h.hour);
  PutWord(out + 12, h.minute);
  PutWord(out + 14, h.second);
  PutWord(out + 16, 0);  // baud
  PutWord(out + 18, 2);  // packet type
  PutWord(out + 20, h.orig.net);
  PutWord(out + 22, h.dest.net);
  out[24] = 0;  // product code, low byte
  out[25] = static_cast<uint8_t>(kHalboInfo.major);
  // All 8 bytes are copied, zeros included, and fill offsets 26 to 33. No terminator follows,
  // because the next field starts at 34.
  std::memcpy(out + 26, h.password.data(), h.password.size());
  PutWord(out + 34, h.orig.zone);  // where type 2 readers look
  PutWord(out + 36, h.dest.zone);
  PutWord(out + 38, h.orig.net);  // auxiliary net
  PutWord(out + 40, 0x0100);      // capability word, byte-swapped copy
  out[42] = 0;                    // product code, high byte
  out[43] = static_cast<uint8_t>(kHalboInfo.minor);
  // Stored low byte first this gives 01 00, while the copy at offset 40 gives 00 01. The two must
  // change together.
  PutWord(out + 44, 0x0001);  // capability word: type 2+
  PutWord(out + 46, h.orig.zone);
  PutWord(out + 48, h.dest.zone);
  PutWord(out + 50, h.orig.point);
  PutWord(out + 52, h.dest.point);
  // The length of 4 leaves out the literal's terminator, which would land at offset 58, past the
  // end of the header.
  std::memcpy(out + 54, "XPKT", 4);
}

// Reads the zones from 46 and 48, not from their copies at 34 and 36, and the nets from 20 and 22.
// Neither the packet type nor the length is checked here, so the caller must supply a whole
// header.
void DecodePacketAddresses(const uint8_t* bytes, NodeAddr* orig, NodeAddr* dest) {
  orig->zone = GetWord(bytes + 46);
  orig->net = GetWord(bytes + 20);
  orig->node = GetWord(bytes + 0);
  orig->point = GetWord(bytes + 50);
  dest->zone = GetWord(bytes + 48);
  dest->net = GetWord(bytes + 22);
  dest->node = GetWord(bytes + 2);
  dest->point = GetWord(bytes + 52);
}

// Only net and node of each address are stored; zone and point have no place in this layout.
// `buffer` needs room for kPackedHeaderMax bytes, and the returned length is what PackedMessage
// takes as msgHeaderLen.
uint16_t BuildPackedHeader(uint8_t* buffer, const XMSG& xmsg) {
  PutWord(buffer + 0, 2);  // message type
  PutWord(buffer + 2, xmsg.orig.node);
  PutWord(buffer + 4, xmsg.dest.node);
  PutWord(buffer + 6, xmsg.orig.net);
  PutWord(buffer + 8, xmsg.dest.net);
  // Bits outside the mask are dropped: 0x0181 goes out as 0x0001.
  PutWord(buffer + 10, static_cast<uint16_t>(xmsg.attr & kPackedAttrMask));
  PutWord(buffer + 12, 0);  // cost

  size_t dateLen = FieldLength(xmsg.__ftsc_date, FTSC_DATE_SIZE);
  std::memcpy(buffer + 14, xmsg.__ftsc_date, dateLen);
  // The date has a fixed width, unlike the names, so a short one is filled with spaces up to the
  // closing zero. Without that, the names after it would not begin at offset 34.
  std::memset(buffer + 14 + dateLen, ' ', FTSC_DATE_SIZE - 1 - dateLen);
  buffer[14 + FTSC_DATE_SIZE - 1] = 0;

  size_t at = 34;
  // The names are packed without gaps, each at its real length and one zero: with "All" as the
  // first, the second starts at 38. The order to, from, subject is part of the layout. Full fields
  // end at 34 + 36 + 36 + 72 = 178.
  for (auto [field, size] : {std::pair{xmsg.to, XMSG_TO_SIZE}, std::pair{xmsg.from, XMSG_FROM_SIZE},
                             std::pair{xmsg.subj, XMSG_SUBJ_SIZE}}) {
    size_t len = FieldLength(field, static_cast<size_t>(size));
    std::memcpy(buffer + at, field, len);
    buffer[at + len] = 0;
    at += len + 1;
  }
  return static_cast<uint16_t>(at);
}

// Overwrites the offsets that BuildPackedHeader used and leaves the length alone, so one built
// header can be readdressed without building it again.
void SetPackedOrig(uint8_t* packedHeader, const NodeAddr& orig) {
  PutWord(packedHeader + 2, orig.node);
  PutWord(packedHeader + 6, orig.net);
}

void SetPackedDest(uint8_t* packedHeader, const NodeAddr& dest) {
  PutWord(packedHeader + 4, dest.node);
  PutWord(packedHeader + 8, dest.net);
}

void CtrlToLines(std::string* out, const char* ctrl) {
  out->clear();
  if (ctrl == nullptr || ctrl[0] != '\x01') return;
  size_t len = std::strlen(ctrl);
  // Half as much again covers the added CRs when items have two bytes or more; denser input just
  // makes the string grow.
  out->reserve(len + len / 2 + 1);
  for (size_t i = 0; i < len; ++i) {
    // A 0x01 ends the item before it, so the CR goes in front. The first item has none before it,
    // and the last gets its CR after the loop. Items A and B come out as 0x01 A CR 0x01 B CR.
    if (ctrl[i] == '\x01' && i > 0) out->push_back('\r');
    out->push_back(ctrl[i]);
  }
  out->push_back('\r');
}

bool CanExtendPacket(uint64_t length) {
  // A file of 58 bytes, a header alone, is refused: writing from length - 2 = 56 would destroy the
  // end of the header.
  return length == 0 || length >= kPacketHeaderSize + 2;
}

uint32_t TextBeforeZero(const char* text, uint32_t textLen) {
  const void* zero = std::memchr(text, 0, textLen);
  return zero != nullptr ? static_cast<uint32_t>(static_cast<const char*>(zero) - text) : textLen;
}

// The result holds views, not copies, so the header and strings passed in must outlive it.
PackedPieces PackedMessage(const uint8_t* msgHeader, uint16_t msgHeaderLen,
                           std::string_view areaLine, std::string_view ctrlLines,
                           std::string_view text, std::string_view tail) {
  PackedPieces p;
  if (msgHeader != nullptr) {
    p.part[0] = std::string_view(reinterpret_cast<const char*>(msgHeader), msgHeaderLen);
  }
  p.part[1] = areaLine;
  p.part[2] = ctrlLines;
  p.part[3] = text;
  p.part[4] = tail;
  // The length is given because the wanted byte is the literal's own terminator; without it the
  // view would be empty and the message would have no end.
  p.part[5] = std::string_view("", 1);  // the end of the packed message
  return p;
}

int AppendToPacket(int file, const NodeAddr& orig, const NodeAddr& dest, const uint8_t* msgHeader,
                   uint16_t msgHeaderLen, const char* areaLine, const char* ctrlLines,
                   const char* text, uint32_t textLen, const char* tail) {
  uint64_t length = 0;
  if (!FileLength(file, &length)) return 1;
  if (!CanExtendPacket(length)) return 1;

  std::string& bytes = MessageBuffer();
  bytes.clear();
  // `orig` and `dest` matter only for a new file. An existing packet keeps its header, and the
  // addresses are not compared with it, so the caller must have chosen the right packet.
  if (length == 0) {
    uint8_t header[kPacketHeaderSize];
    EncodePacketHeader(MakePacketHeader(orig, dest, NowSeconds()), header);
    bytes.append(reinterpret_cast<const char*>(header), sizeof header);
  }
  if (text != nullptr) textLen = TextBeforeZero(text, textLen);
  std::string_view body = text != nullptr ? std::string_view(text, textLen) : std::string_view();
  for (std::string_view piece : PackedMessage(msgHeader, msgHeaderLen, PieceOf(areaLine),
                                              PieceOf(ctrlLines), body, PieceOf(tail))
                                    .part) {
    bytes.append(piece);
  }
  // With the message's own zero, the file now ends in three zero bytes.
  bytes.append(2, '\0');  // the end of the packet

  // The new message starts where the old end marker stood, since a reader would stop at that
  // marker. In a packet of 1000 bytes writing begins at 998.
  uint64_t at = length == 0 ? 0 : length - 2;
  if (FileWriteAt(file, at, bytes.data(), bytes.size())) return 0;
  // Put the file back as it stood, so that the packet stays complete and readable.
  if (FileResize(file, length) && length > 0) FileWriteAt(file, at, "\0\0", 2);
  return 1;
}

bool CutPacketBack(int fd, uint64_t length) {
  // A length of 0 means the packet was new, so it is left empty without a marker; the test also
  // keeps length - 2 from wrapping.
  return FileResize(fd, length) && (length < 2 || FileWriteAt(fd, length - 2, "\0\0", 2));
}
