// SPDX-License-Identifier: GPL-2.0-or-later
// The bytes of a FidoNet type 2+ packet: its 58-byte header, the packed message and its pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "halbo/address.h"
#include "msgapi/msgapi.h"

constexpr size_t kPacketHeaderSize = 58;
// 34 fixed bytes and the three names with their terminators (36 + 36 + 72).
constexpr size_t kPackedHeaderMax = 178;
// Attribute bits that travel: Private, Crash, FileAttached, Hold, bit 10, RRQ, IsRR, ARQ.
constexpr uint16_t kPackedAttrMask = 0x7613;

// The fields of a packet header that vary; the rest are constants of the layout.
struct PacketHeader {
  NodeAddr orig;
  NodeAddr dest;
  uint16_t year = 0;   // in full, e.g. 1995
  uint16_t month = 0;  // 0 to 11
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  std::array<char, 8> password{};  // zero-filled; no terminator when all 8 are used
};

// The password of the first entry of Settings.Password whose address equals `dest`; zeros if none.
std::array<char, 8> PasswordFor(const NodeAddr& dest);

// The header of a new packet from `orig` to `dest`, dated with the local time of `now`.
PacketHeader MakePacketHeader(const NodeAddr& orig, const NodeAddr& dest, int64_t now);

// The 58 bytes of `header`, little-endian, field by field.
void EncodePacketHeader(const PacketHeader& header, uint8_t* out /*58 bytes*/);

// The origin and destination addresses stored in the 58 header bytes (type 2+ places).
void DecodePacketAddresses(const uint8_t* bytes /*58*/, NodeAddr* orig, NodeAddr* dest);

// Fills `buffer` (178 bytes) with the packed-message header of `xmsg`; returns its length.
uint16_t BuildPackedHeader(uint8_t* buffer, const XMSG& xmsg);

// Puts the origin net and node into a header built by BuildPackedHeader.
void SetPackedOrig(uint8_t* packedHeader, const NodeAddr& orig);

// Puts the destination net and node into a header built by BuildPackedHeader.
void SetPackedDest(uint8_t* packedHeader, const NodeAddr& dest);

// The control lines of control information `ctrl` (items each beginning with 0x01), each item
// followed by a CR. Input that does not begin with 0x01 gives "". Never cut: *out grows to fit.
void CtrlToLines(std::string* out, const char* ctrl);

// True when a packet file of `length` bytes can be appended to: it is new (0 bytes) or holds at
// least a header and an end marker. Two bytes before the end of a shorter file lie where its
// header should be.
bool CanExtendPacket(uint64_t length);

// Cuts the packet open in `fd` back to `length` bytes, the length it had before an append, and
// ends it with the end marker again (the append wrote over the old one). False on failure.
bool CutPacketBack(int fd, uint64_t length);

// The length of `text` up to its first zero byte (at most textLen): a zero byte inside the text
// would end the packed message early and turn the rest into garbage for the reader.
uint32_t TextBeforeZero(const char* text, uint32_t textLen);

// The pieces of one packed message in the order a packet holds them, its terminating zero byte
// last; an absent piece is empty. The text is taken whole (see TextBeforeZero).
struct PackedPieces {
  std::string_view part[6];
};
PackedPieces PackedMessage(const uint8_t* msgHeader, uint16_t msgHeaderLen,
                           std::string_view areaLine, std::string_view ctrlLines,
                           std::string_view text, std::string_view tail);

// A piece given as a C string, which may be null: empty then.
inline std::string_view PieceOf(const char* s) {
  return s != nullptr ? std::string_view(s) : std::string_view();
}

// Appends one packed message to the packet open for writing in `file` (a new packet gets its
// header first) and ends the file with the end-of-packet marker again. The pieces may be null;
// the text is written up to textLen bytes or its first zero byte. Returns 0, or 1 when the
// write failed (the file is then put back as it was) or the file is too short to be a packet.
int AppendToPacket(int file, const NodeAddr& orig, const NodeAddr& dest, const uint8_t* msgHeader,
                   uint16_t msgHeaderLen, const char* areaLine, const char* ctrlLines,
                   const char* text, uint32_t textLen, const char* tail);
