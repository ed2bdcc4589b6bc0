// SPDX-License-Identifier: GPL-2.0-or-later
// On-disk encodings shared by both base types: little-endian fields, the Squish records, the
// 190-byte *.MSG header, DOS date stamps and FTS-0001 date strings, the control-information
// conversions and the Squish to-name hash. Every field is encoded explicitly; no in-memory struct
// is ever written as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "msgapi/msgapi.h"

// Record sizes on disk.
constexpr size_t kXmsgSize = 238;
constexpr size_t kFrameHeaderSize = 28;
constexpr size_t kIndexRecordSize = 12;
constexpr size_t kBaseHeaderSize = 256;
constexpr size_t kMsgHeaderSize = 190;

constexpr dword kFrameId = 0xAFAE4453u;
enum : word { kFrameNormal = 0, kFrameFree = 1, kFrameLzss = 2, kFrameUpdate = 3 };

// Little-endian access to a byte buffer; the caller guarantees the bounds.
inline word GetWord(const byte* p) {
  return static_cast<word>(p[0] | (p[1] << 8));
}
inline dword GetDword(const byte* p) {
  return static_cast<dword>(p[0]) | static_cast<dword>(p[1]) << 8 | static_cast<dword>(p[2]) << 16 |
         static_cast<dword>(p[3]) << 24;
}
inline void PutWord(byte* p, word v) {
  p[0] = static_cast<byte>(v);
  p[1] = static_cast<byte>(v >> 8);
}
inline void PutDword(byte* p, dword v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<byte>(v >> (8 * i));
}

// The .sqd header (256 bytes at offset 0).
struct SqBase {
  word len = kBaseHeaderSize;
  word rsvd1 = 0;
  dword num_msg = 0;
  dword high_msg = 0;
  dword skip_msg = 0;
  dword high_water = 0;
  dword uid = 1;
  byte base[80] = {};
  dword begin_frame = 0;
  dword last_frame = 0;
  dword free_frame = 0;
  dword last_free_frame = 0;
  dword end_frame = kBaseHeaderSize;
  dword max_msg = 0;
  word keep_days = 0;
  word sz_sqhdr = kFrameHeaderSize;
};

// The 28-byte header in front of every frame.
struct SqFrame {
  dword id = kFrameId;
  dword next = 0;
  dword prev = 0;
  dword frame_length = 0;
  dword msg_length = 0;
  dword clen = 0;
  word frame_type = kFrameNormal;
  word rsvd = 0;
};

// One 12-byte .sqi record.
struct SqIdx {
  dword ofs = 0;
  UMSGID umsgid = 0;
  dword hash = 0;
};

void EncodeBase(const SqBase& h, byte out[kBaseHeaderSize]);
SqBase DecodeBase(const byte in[kBaseHeaderSize]);
// True when the header keeps the rules a base must keep to be opened (num_msg = high_msg, the
// counts within the uid, the length 256..1023, every frame pointer within end_frame, end_frame
// within the file, the frame header size 28).
bool BaseHeaderValid(const SqBase& h, uint64_t sqdSize);

void EncodeFrame(const SqFrame& f, byte out[kFrameHeaderSize]);
SqFrame DecodeFrame(const byte in[kFrameHeaderSize]);

void EncodeIndex(const SqIdx& r, byte out[kIndexRecordSize]);
SqIdx DecodeIndex(const byte in[kIndexRecordSize]);

// The Squish XMSG (238 bytes). Names are written with at most 35/35/71/19 characters and zero
// fill; on reading, the last byte of every string field is forced to NUL.
void EncodeXmsg(const XMSG& x, byte out[kXmsgSize]);
XMSG DecodeXmsg(const byte in[kXmsgSize]);

// The .sqi hash of a to-name (up to its NUL, at most 36 bytes), with bit 31 for MSGREAD.
dword SquishHash(const byte* to, size_t maxLen);
dword IndexHash(const XMSG& x);

// The *.MSG stored-message header. Decoding takes the zones from `defZone` (the control
// information may change them later) and replaces control characters in the names by blanks.
void EncodeMsgHeader(const XMSG& x, byte out[kMsgHeaderSize]);
XMSG DecodeMsgHeader(const byte in[kMsgHeaderSize], word defZone);

// A DOS stamp from local calendar fields, and the stamp of the current local time (clock seam).
MsgStamp StampFromFields(int year, int month, int day, int hour, int minute, int second);
MsgStamp StampNow();
// True for a stamp that *.MSG readers take as it stands (day 1..31, year up to 2030, hour up to
// 23, minute up to 59).
bool StampPlausible(MsgStamp s);
// "DD Mon YY  HH:MM:SS" for a stamp (day 0 becomes 1, a bad month becomes Jan).
std::string FormatFtscDate(MsgStamp s);
// The stamp of an FTS-0001 style date string: "DD Mon YY  HH:MM:SS", without seconds, the
// SEAdog form "Www DD Mon YY HH:MM", or "MM/DD/YY HH:MM:SS"; the year is taken within 50 years
// of the current year. Anything else gives 1980-01-01 00:00:00.
MsgStamp ParseFtscDate(std::string_view text);
// Fills an empty __ftsc_date from date_written, or an empty date_written from __ftsc_date; when
// both are empty both get the current local time. Two set fields are kept as given.
void FillDates(XMSG* x);

// A fixed-size string field as text: up to the first NUL, at most `size` bytes.
std::string_view FieldText(const byte* field, size_t size);
// Copies text into a fixed-size field: at most size-1 bytes, the rest zeros.
void SetField(byte* field, size_t size, std::string_view text);

// The leading kludge block of a *.MSG body as control information ("\x01K1\x01K2", no NUL)
// and the offset where the text after the block begins.
struct KludgeBlock {
  std::string ctrl;
  size_t textStart = 0;
};
KludgeBlock SplitKludges(std::string_view body);

// Control information as *.MSG lines: each ^A item becomes "^A" + item + CR, AREA: items have no
// ^A; nothing when the control information does not begin with ^A. `ctrl` ends at its NUL.
std::string CtrlToMsgLines(std::string_view ctrl);

// The value of the kludge `name` in control information (prefix match after ^A), up to the next
// CR, else the next ^A or the end. False when it is not there.
bool FindKludge(std::string_view ctrl, std::string_view name, std::string_view* value);

// Applies INTL (when both net/node pairs match), FMPT and TOPT from the control information.
void ApplyZoneKludges(std::string_view ctrl, XMSG* x);
// The INTL/FMPT/TOPT lines a non-echo *.MSG writer puts in front of the control lines.
std::string ZoneLines(const XMSG& x, std::string_view ctrl, word defZone);
