// SPDX-License-Identifier: GPL-2.0-or-later
#include "msgapi/format.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/clock.h"

namespace {

// Translates message-base records between their structs and their bytes on disk, and carries
// dates, addresses and kludges between the Squish and *.MSG forms. The Encode and Decode functions
// are mirror pairs built on literal offsets, so an offset changed in one must change in its
// partner. The *.MSG header has no room for zones and points: DecodeMsgHeader starts from a
// default zone and ApplyZoneKludges then refines it, while ZoneLines produces the matching lines
// for writing. Date text and binary stamps stand in for one another when one is missing or
// implausible. No state is kept between calls, and the clock is read just for the current stamp
// and the century window.
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void PutBytes(byte* out, const byte* in, size_t n) {
  std::memcpy(out, in, n);
}

// A string field copied raw with its last byte forced to NUL, so callers always get a C string.
void GetField(byte* out, const byte* in, size_t size) {
  std::memcpy(out, in, size);
  out[size - 1] = 0;
}

// Encodes text from a caller's field: up to its NUL, at most size-1 bytes, zero-filled.
void PutField(byte* out, const byte* in, size_t size) {
  SetField(out, size, FieldText(in, size));
}

// Eight bytes in the order zone, net, node, point. The *.MSG header scatters nets and nodes over
// separate offsets, so its codec does not use this pair.
void PutAddr(byte* p, const NETADDR& a) {
  PutWord(p, a.zone);
  PutWord(p + 2, a.net);
  PutWord(p + 4, a.node);
  PutWord(p + 6, a.point);
}

NETADDR GetAddr(const byte* p) {
  return NETADDR{GetWord(p), GetWord(p + 2), GetWord(p + 4), GetWord(p + 6)};
}

void PutStamp(byte* p, MsgStamp s) {
  PutWord(p, s.date);
  PutWord(p + 2, s.time);
}

MsgStamp GetStamp(const byte* p) {
  return MsgStamp{GetWord(p), GetWord(p + 2)};
}

// The fallback of 2000 still gives WindowedStamp a usable window, 1950 to 2050.
int CurrentYear() {
  std::tm tm{};
  if (!LocalTime(NowSeconds(), &tm)) return 2000;
  return tm.tm_year + 1900;
}

// Digits only, at most `maxDigits` of them.
bool ParseNumber(std::string_view s, int maxDigits, int* out) {
  // The length limit also keeps `v` within an int; callers ask for 2 or 4 digits.
  if (s.empty() || s.size() > static_cast<size_t>(maxDigits)) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// "hh:mm" or "hh:mm:ss"; seconds are required when `withSeconds`.
bool ParseClock(std::string_view s, bool withSeconds, int* h, int* m, int* sec) {
  size_t c1 = s.find(':');
  if (c1 == std::string_view::npos) return false;
  size_t c2 = s.find(':', c1 + 1);
  // A second colon must be present exactly when seconds are wanted, so "12:30:15" fails without
  // `withSeconds` and "12:30" fails with it. A caller that accepts both forms has to try both.
  if (withSeconds != (c2 != std::string_view::npos)) return false;
  *sec = 0;
  if (!ParseNumber(s.substr(0, c1), 2, h)) return false;
  if (!withSeconds) return ParseNumber(s.substr(c1 + 1), 2, m);
  return ParseNumber(s.substr(c1 + 1, c2 - c1 - 1), 2, m) && ParseNumber(s.substr(c2 + 1), 2, sec);
}

// Month number 1..12 of a three-letter name (any case); unknown names are January.
int MonthOf(std::string_view s) {
  for (int i = 0; i < 12; ++i) {
    if (s.size() == 3) {
      bool same = true;
      for (int k = 0; k < 3; ++k) {
        char a = s[k], b = kMonths[i][k];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        same = same && a == b;
      }
      if (same) return i + 1;
    }
  }
  return 1;
}

// Splits at blanks and tabs, with runs of them counting as one separator, so the double blank in
// "DD Mon YY  HH:MM:SS" gives no empty word. The words are views into `text`, which must outlive
// them.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  // Eight words are enough, since the longest date form read here uses five.
  while (i < text.size() && words.size() < 8) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Moves the year by whole centuries until it lies within 50 years of now. With 2025 as the current
// year, 99 becomes 1999, and 24 becomes 1924 and then 2024. A three-digit year works too: 124
// climbs by hundreds to 2024.
MsgStamp WindowedStamp(int year, int month, int day, int hour, int minute, int second) {
  int now = CurrentYear();
  if (year < 100) year += 1900;
  while (year < now - 50) year += 100;
  while (year > now + 50) year -= 100;
  return StampFromFields(year, month, day, hour, minute, second);
}

// Reads a leading number and ignores what follows it, so a kludge value such as " 5" followed by
// other text gives 5. Values above 65535 are refused because the callers narrow the result to a
// word.
bool ParseNumericUnsigned(std::string_view s, dword* out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  size_t n = 0;
  // 64 bits hold ten decimal digits without wrapping, so the range test below sees the true value.
  uint64_t v = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 10) v = v * 10 + (s[n++] - '0');
  if (n == 0 || v > 0xFFFF) return false;
  *out = static_cast<dword>(v);
  return true;
}

// "zone:net/node" at the start of `s`; `s` moves past it.
bool ParseZnn(std::string_view* s, dword* zone, dword* net, dword* node) {
  while (!s->empty() && s->front() == ' ') s->remove_prefix(1);
  // For "2:5020/100.3 2:5030/200" the colon is at 1, the slash at 6 and the node's digits end at
  // 10. The ".3" is then skipped and `s` stops at the blank, ready for a second call to read the
  // next address.
  size_t colon = s->find(':'), slash = s->find('/');
  if (colon == std::string_view::npos || slash == std::string_view::npos || slash < colon) {
    return false;
  }
  size_t end = slash + 1;
  while (end < s->size() && (*s)[end] >= '0' && (*s)[end] <= '9') ++end;
  if (!ParseNumericUnsigned(s->substr(0, colon), zone) ||
      !ParseNumericUnsigned(s->substr(colon + 1, slash - colon - 1), net) ||
      !ParseNumericUnsigned(s->substr(slash + 1, end - slash - 1), node)) {
    // Some outputs may already be set here, for example the zone when the net is bad, so they mean
    // something only after a true result.
    return false;
  }
  s->remove_prefix(end);
  while (!s->empty() && s->front() != ' ') s->remove_prefix(1);  // a ".point" part is not used
  return true;
}

}  // namespace

// Clearing the buffer first gives bytes 132 to 255, which no field covers, a defined value of
// zero.
void EncodeBase(const SqBase& h, byte out[kBaseHeaderSize]) {
  std::memset(out, 0, kBaseHeaderSize);
  PutWord(out + 0, h.len);
  PutWord(out + 2, h.rsvd1);
  PutDword(out + 4, h.num_msg);
  PutDword(out + 8, h.high_msg);
  PutDword(out + 12, h.skip_msg);
  PutDword(out + 16, h.high_water);
  PutDword(out + 20, h.uid);
  // Copied raw, unlike the XMSG text fields, so bytes after a NUL in `base` survive a decode and
  // encode.
  PutBytes(out + 24, h.base, sizeof h.base);
  PutDword(out + 104, h.begin_frame);
  PutDword(out + 108, h.last_frame);
  PutDword(out + 112, h.free_frame);
  PutDword(out + 116, h.last_free_frame);
  PutDword(out + 120, h.end_frame);
  PutDword(out + 124, h.max_msg);
  PutWord(out + 128, h.keep_days);
  PutWord(out + 130, h.sz_sqhdr);
}

// Takes the fields as they stand without judging them; BaseHeaderValid does the checking.
SqBase DecodeBase(const byte in[kBaseHeaderSize]) {
  SqBase h;
  h.len = GetWord(in + 0);
  h.rsvd1 = GetWord(in + 2);
  h.num_msg = GetDword(in + 4);
  h.high_msg = GetDword(in + 8);
  h.skip_msg = GetDword(in + 12);
  h.high_water = GetDword(in + 16);
  h.uid = GetDword(in + 20);
  std::memcpy(h.base, in + 24, sizeof h.base);
  h.begin_frame = GetDword(in + 104);
  h.last_frame = GetDword(in + 108);
  h.free_frame = GetDword(in + 112);
  h.last_free_frame = GetDword(in + 116);
  h.end_frame = GetDword(in + 120);
  h.max_msg = GetDword(in + 124);
  h.keep_days = GetWord(in + 128);
  h.sz_sqhdr = GetWord(in + 130);
  return h;
}

bool BaseHeaderValid(const SqBase& h, uint64_t sqdSize) {
  // Widened before adding 1, because a uid of 0xFFFFFFFF would otherwise wrap to 0 and reject any
  // base that holds messages.
  uint64_t uidLimit = static_cast<uint64_t>(h.uid) + 1;
  // No fixed cap on the count: the caller checks the .sqi holds that many records before it
  // allocates for them.
  if (h.num_msg != h.high_msg || h.num_msg > uidLimit) return false;
  if (h.len < kBaseHeaderSize || h.len >= 1024 || h.sz_sqhdr != kFrameHeaderSize) return false;
  if (h.end_frame < h.len || h.end_frame > sqdSize) return false;
  // 0 means no frame. Other links are tested for range alone, not for whether a frame really
  // begins there; a link equal to end_frame passes.
  for (dword link : {h.begin_frame, h.last_frame, h.free_frame, h.last_free_frame}) {
    if (link != 0 && (link < h.len || link > h.end_frame)) return false;
  }
  return true;
}

// Six dwords and two words fill all 28 bytes, so the buffer needs no clearing first. A field added
// or removed here would end that.
void EncodeFrame(const SqFrame& f, byte out[kFrameHeaderSize]) {
  PutDword(out + 0, f.id);
  PutDword(out + 4, f.next);
  PutDword(out + 8, f.prev);
  PutDword(out + 12, f.frame_length);
  PutDword(out + 16, f.msg_length);
  PutDword(out + 20, f.clen);
  PutWord(out + 24, f.frame_type);
  PutWord(out + 26, f.rsvd);
}

// The id is returned as found and is not compared with kFrameId here.
SqFrame DecodeFrame(const byte in[kFrameHeaderSize]) {
  SqFrame f;
  f.id = GetDword(in + 0);
  f.next = GetDword(in + 4);
  f.prev = GetDword(in + 8);
  f.frame_length = GetDword(in + 12);
  f.msg_length = GetDword(in + 16);
  f.clen = GetDword(in + 20);
  f.frame_type = GetWord(in + 24);
  f.rsvd = GetWord(in + 26);
  return f;
}

void EncodeIndex(const SqIdx& r, byte out[kIndexRecordSize]) {
  PutDword(out + 0, r.ofs);
  PutDword(out + 4, r.umsgid);
  PutDword(out + 8, r.hash);
}

SqIdx DecodeIndex(const byte in[kIndexRecordSize]) {
  return SqIdx{GetDword(in + 0), GetDword(in + 4), GetDword(in + 8)};
}

// The fields are packed without gaps: `replyto` follows the two-byte `utc_ofs` directly at 174,
// where a struct in memory would normally be padded. That is one reason the bytes cannot be copied
// from XMSG in one piece.
void EncodeXmsg(const XMSG& x, byte out[kXmsgSize]) {
  std::memset(out, 0, kXmsgSize);
  PutDword(out + 0, x.attr);
  PutField(out + 4, x.from, XMSG_FROM_SIZE);
  PutField(out + 40, x.to, XMSG_TO_SIZE);
  PutField(out + 76, x.subj, XMSG_SUBJ_SIZE);
  PutAddr(out + 148, x.orig);
  PutAddr(out + 156, x.dest);
  PutStamp(out + 164, x.date_written);
  PutStamp(out + 168, x.date_arrived);
  // A negative offset keeps its two's complement bits, so -60 is stored as 0xFFC4, and DecodeXmsg
  // casts it back to signed.
  PutWord(out + 172, static_cast<word>(x.utc_ofs));
  PutDword(out + 174, x.replyto);
  for (int i = 0; i < MAX_REPLY; ++i) PutDword(out + 178 + 4 * i, x.replies[i]);
  PutDword(out + 214, x.umsgid);
  PutField(out + 218, x.__ftsc_date, FTSC_DATE_SIZE);
}

XMSG DecodeXmsg(const byte in[kXmsgSize]) {
  XMSG x{};
  x.attr = GetDword(in + 0);
  GetField(x.from, in + 4, XMSG_FROM_SIZE);
  GetField(x.to, in + 40, XMSG_TO_SIZE);
  GetField(x.subj, in + 76, XMSG_SUBJ_SIZE);
  x.orig = GetAddr(in + 148);
  x.dest = GetAddr(in + 156);
  x.date_written = GetStamp(in + 164);
  x.date_arrived = GetStamp(in + 168);
  x.utc_ofs = static_cast<sword>(GetWord(in + 172));
  x.replyto = GetDword(in + 174);
  for (int i = 0; i < MAX_REPLY; ++i) x.replies[i] = GetDword(in + 178 + 4 * i);
  x.umsgid = GetDword(in + 214);
  GetField(x.__ftsc_date, in + 218, FTSC_DATE_SIZE);
  return x;
}

// Folds A to Z to lower case, so "BOB" and "bob" hash alike. Each step shifts the hash by 4 bits
// and adds a byte: "bob" goes 0x62, 0x68F, 0x6952. The values are stored in the index, so any
// change to the arithmetic would stop new hashes from matching those already on disk.
dword SquishHash(const byte* to, size_t maxLen) {
  dword h = 0;
  for (size_t i = 0; i < maxLen && to[i] != 0; ++i) {
    dword c = to[i];
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    h = (h << 4) + c;
    // The top four bits would be lost at the next shift, so they are first merged into bits 4 to
    // 7.
    dword g = h & 0xF0000000u;
    if (g != 0) h |= g >> 24;
  }
  // Bit 31 is cleared to leave it free for the read flag that IndexHash adds.
  return h & 0x7FFFFFFFu;
}

dword IndexHash(const XMSG& x) {
  // Hash the name as it is stored: at most 35 characters.
  dword h = SquishHash(x.to, XMSG_TO_SIZE - 1);
  return (x.attr & MSGREAD) != 0 ? h | 0x80000000u : h;
}

// Stores a reduced message: reply numbers are cut to 16 bits, and only `replies` 0, 6 and 7 are
// kept. Attributes above bit 15, such as MSGSCANNED and MSGUID, are dropped, as are `umsgid` and
// `utc_ofs`.
void EncodeMsgHeader(const XMSG& x, byte out[kMsgHeaderSize]) {
  std::memset(out, 0, kMsgHeaderSize);
  PutField(out + 0, x.from, XMSG_FROM_SIZE);
  PutField(out + 36, x.to, XMSG_TO_SIZE);
  PutField(out + 72, x.subj, XMSG_SUBJ_SIZE);
  // Existing date text is written as it stands, even if it differs from the stamp; text is made
  // from the stamp only when there is none.
  if (x.__ftsc_date[0] != 0) {
    PutField(out + 144, x.__ftsc_date, FTSC_DATE_SIZE);
  } else {
    SetField(out + 144, FTSC_DATE_SIZE, FormatFtscDate(x.date_written));
  }
  PutWord(out + 164, static_cast<word>(x.replies[7]));
  // Destination comes before origin for the nodes, but origin before destination for the nets
  // below. DecodeMsgHeader relies on the same uneven order.
  PutWord(out + 166, x.dest.node);
  PutWord(out + 168, x.orig.node);
  PutWord(out + 170, static_cast<word>(x.replies[6]));
  PutWord(out + 172, x.orig.net);
  PutWord(out + 174, x.dest.net);
  PutStamp(out + 176, x.date_written);
  PutStamp(out + 180, x.date_arrived);
  PutWord(out + 184, static_cast<word>(x.replyto));
  PutWord(out + 186, static_cast<word>(x.attr & 0xFFFF));
  PutWord(out + 188, static_cast<word>(x.replies[0]));
}

XMSG DecodeMsgHeader(const byte in[kMsgHeaderSize], word defZone) {
  // Zeroing matters here, since points, `umsgid`, `utc_ofs` and the other replies have no place in
  // this header and would otherwise be indeterminate.
  XMSG x{};
  auto name = [](byte* out, const byte* field, size_t size) {
    GetField(out, field, size);
    for (size_t i = 0; i < size && out[i] != 0; ++i) {
      if (out[i] < 0x20) out[i] = ' ';
    }
  };
  name(x.from, in + 0, XMSG_FROM_SIZE);
  name(x.to, in + 36, XMSG_TO_SIZE);
  name(x.subj, in + 72, XMSG_SUBJ_SIZE);
  GetField(x.__ftsc_date, in + 144, FTSC_DATE_SIZE);
  x.replies[7] = GetWord(in + 164);
  x.dest.node = GetWord(in + 166);
  x.orig.node = GetWord(in + 168);
  x.replies[6] = GetWord(in + 170);
  x.orig.net = GetWord(in + 172);
  x.dest.net = GetWord(in + 174);
  x.orig.zone = x.dest.zone = defZone;
  // A view into the field just filled, already ended by GetField, and used as the fallback for
  // both stamps. A zero date word has day 0, for instance, so the text is parsed instead.
  std::string_view ascii = FieldText(x.__ftsc_date, FTSC_DATE_SIZE);
  MsgStamp written = GetStamp(in + 176), arrived = GetStamp(in + 180);
  x.date_written = StampPlausible(written) ? written : ParseFtscDate(ascii);
  // Like the other implementation, a bad arrival stamp is taken from the written date text.
  x.date_arrived = StampPlausible(arrived) ? arrived : ParseFtscDate(ascii);
  x.replyto = GetWord(in + 184);
  x.attr = GetWord(in + 186);
  x.replies[0] = GetWord(in + 188);
  return x;
}

// Packs the fields into two words: 2024-03-15 13:45:30 gives date 0x586F and time 0x6DAF. Seconds
// are halved, so an odd second is lost. The year is clamped to 1980 to 2107, the span of its seven
// bits, while the masks keep other oversized values from spilling into neighbouring fields.
MsgStamp StampFromFields(int year, int month, int day, int hour, int minute, int second) {
  int y = year - 1980;
  if (y < 0) y = 0;
  if (y > 127) y = 127;
  MsgStamp s;
  s.date = static_cast<word>((y << 9) | ((month & 15) << 5) | (day & 31));
  s.time = static_cast<word>(((hour & 31) << 11) | ((minute & 63) << 5) | ((second / 2) & 31));
  return s;
}

MsgStamp StampNow() {
  std::tm tm{};
  if (!LocalTime(NowSeconds(), &tm)) return StampFromFields(1980, 1, 1, 0, 0, 0);
  return StampFromFields(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
}

// The month and the seconds are not tested, so a stamp with month 0 can pass; FormatFtscDate shows
// such a month as Jan.
bool StampPlausible(MsgStamp s) {
  int day = s.date & 31, year = s.date >> 9, hour = s.time >> 11, minute = (s.time >> 5) & 63;
  return day >= 1 && year <= 50 && hour <= 23 && minute <= 59;
}

// The result is always 19 characters, for example "15 Mar 24  13:45:30", which with its NUL
// exactly fills the 20-byte date field. Even out-of-range hours, minutes and seconds stay at two
// digits, because their bit fields end at 31, 63 and 62.
std::string FormatFtscDate(MsgStamp s) {
  int day = s.date & 31, month = (s.date >> 5) & 15, year = 1980 + (s.date >> 9);
  if (day == 0) day = 1;
  if (month < 1 || month > 12) month = 1;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d %s %02d  %02d:%02d:%02d", day, kMonths[month - 1],
                year % 100, s.time >> 11, (s.time >> 5) & 63, (s.time & 31) * 2);
  return buf;
}

// Tries the forms in turn, and a form that fails part-way falls through to the next. The variables
// start unset, but each return that uses them comes after the parses that fill them have
// succeeded.
MsgStamp ParseFtscDate(std::string_view text) {
  std::vector<std::string_view> w = Words(text);
  int day, year, month, hour, minute, second;
  // 1 and 2: "DD Mon YY HH:MM:SS" and "DD Mon YY HH:MM".
  if (w.size() >= 4 && ParseNumber(w[0], 2, &day) && ParseNumber(w[2], 4, &year)) {
    // The call without seconds sets `second` to 0, so it is defined whichever of the two succeeds.
    if (ParseClock(w[3], true, &hour, &minute, &second) ||
        ParseClock(w[3], false, &hour, &minute, &second)) {
      return WindowedStamp(year, MonthOf(w[1]), day, hour, minute, second);
    }
  }
  // 3: SEAdog "Www DD Mon YY HH:MM".
  if (w.size() >= 5 && ParseNumber(w[1], 2, &day) && ParseNumber(w[3], 4, &year) &&
      ParseClock(w[4], false, &hour, &minute, &second)) {
    return WindowedStamp(year, MonthOf(w[2]), day, hour, minute, 0);
  }
  // 4: "MM/DD/YY HH:MM:SS".
  if (w.size() >= 2 && w[0].size() == 8 && w[0][2] == '/' && w[0][5] == '/' &&
      ParseNumber(w[0].substr(0, 2), 2, &month) && ParseNumber(w[0].substr(3, 2), 2, &day) &&
      ParseNumber(w[0].substr(6, 2), 2, &year) && ParseClock(w[1], true, &hour, &minute, &second)) {
    return WindowedStamp(year, month, day, hour, minute, second);
  }
  return StampFromFields(1980, 1, 1, 0, 0, 0);
}

// When both dates are missing, the stamp is set first and the text is then formatted from it, so
// the two agree down to the stamp's two-second steps. A stamp counts as missing only when both of
// its words are zero.
void FillDates(XMSG* x) {
  bool haveStamp = x->date_written.date != 0 || x->date_written.time != 0;
  bool haveText = x->__ftsc_date[0] != 0;
  if (!haveStamp && !haveText) {
    x->date_written = StampNow();
    haveStamp = true;
  }
  if (!haveText) {
    SetField(x->__ftsc_date, FTSC_DATE_SIZE, FormatFtscDate(x->date_written));
  } else if (!haveStamp) {
    x->date_written = ParseFtscDate(FieldText(x->__ftsc_date, FTSC_DATE_SIZE));
  }
}

// The result points into `field` and must not outlive it. A field without a NUL is allowed and
// yields all `size` bytes.
std::string_view FieldText(const byte* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n] != 0) ++n;
  return std::string_view(reinterpret_cast<const char*>(field), n);
}

// `size` must be at least 1, since `size - 1` would wrap at 0. `text` must not lie inside `field`,
// because the field is cleared before the copy.
void SetField(byte* field, size_t size, std::string_view text) {
  std::memset(field, 0, size);
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
}

// Collects kludges until a line that is not one. For "^APID: x", CR LF, CR LF, "Hello" the control
// information is "^APID: x" and `textStart` is 9, so the blank line stays with the text. With no
// kludge `textStart` remains 0, and leading blank lines are kept as well.
KludgeBlock SplitKludges(std::string_view body) {
  KludgeBlock block;
  auto isKludge = [&](size_t at) {
    return at < body.size() && (body[at] == '\x01' || body.substr(at, 5) == "AREA:");
  };
  auto isEol = [&](size_t at) {
    return at < body.size() && (body[at] == '\r' || body[at] == '\n');
  };
  size_t scan = 0;
  while (isEol(scan)) ++scan;  // leading line ends are skipped for the scan only
  while (isKludge(scan)) {
    // An AREA: line has no ^A of its own but is given one in the control information;
    // CtrlToMsgLines takes it off again.
    size_t start = body[scan] == '\x01' ? scan + 1 : scan;
    size_t end = start;
    while (end < body.size() && body[end] != '\r' && body[end] != '\n' && body[end] != '\0') ++end;
    block.ctrl.push_back('\x01');
    block.ctrl.append(body.substr(start, end - start));
    size_t after = end;
    if (isEol(after)) {
      // Two equal characters, such as CR CR, are a line end and a blank line, so just one is
      // consumed here.
      char first = body[after++];
      if (isEol(after) && body[after] != first) ++after;  // CR LF or LF CR
    }
    block.textStart = after;
    scan = after;
    while (isEol(scan)) ++scan;  // blank lines go only when another kludge follows
  }
  return block;
}

// Turns "^AAREA:TEST^APID: x" into "AREA:TEST", CR, "^APID: x", CR, the reverse of what
// SplitKludges does to the block.
std::string CtrlToMsgLines(std::string_view ctrl) {
  size_t nul = ctrl.find('\0');
  if (nul != std::string_view::npos) ctrl = ctrl.substr(0, nul);
  std::string lines;
  if (ctrl.empty() || ctrl[0] != '\x01') return lines;
  size_t at = 0;
  // A lone ^A at the very end has no item after it and is dropped.
  while (at < ctrl.size() && ctrl[at] == '\x01' && at + 1 < ctrl.size()) {
    size_t end = ctrl.find('\x01', at + 1);
    if (end == std::string_view::npos) end = ctrl.size();
    std::string_view item = ctrl.substr(at + 1, end - at - 1);
    if (item.substr(0, 5) != "AREA:") lines.push_back('\x01');
    lines.append(item);
    lines.push_back('\r');
    at = end;
  }
  return lines;
}

// The first item that begins with `name` wins. The value keeps the blank after the name, so
// "^AFMPT 5" gives " 5", which the number parsers here skip. It is a view into `ctrl`, and `value`
// is left untouched when nothing is found.
bool FindKludge(std::string_view ctrl, std::string_view name, std::string_view* value) {
  for (size_t at = ctrl.find('\x01'); at != std::string_view::npos;
       at = ctrl.find('\x01', at + 1)) {
    if (ctrl.substr(at + 1, name.size()) != name) continue;
    size_t start = at + 1 + name.size();
    size_t end = ctrl.find('\r', start);
    if (end == std::string_view::npos) end = ctrl.find('\x01', start);
    if (end == std::string_view::npos) end = ctrl.size();
    *value = ctrl.substr(start, end - start);
    return true;
  }
  return false;
}

// Needs the nets and nodes already in `x`, because an INTL line counts only if it names the same
// ones. INTL gives the destination first and the origin second.
void ApplyZoneKludges(std::string_view ctrl, XMSG* x) {
  std::string_view v;
  if (FindKludge(ctrl, "INTL", &v)) {
    dword dz, dn, df, oz, on, of;
    // The order matters: each ParseZnn call moves `v` on, so the second one reads the origin.
    if (ParseZnn(&v, &dz, &dn, &df) && ParseZnn(&v, &oz, &on, &of) && dn == x->dest.net &&
        df == x->dest.node && on == x->orig.net && of == x->orig.node) {
      x->dest.zone = static_cast<word>(dz);
      x->orig.zone = static_cast<word>(oz);
    }
  }
  dword point;
  if (FindKludge(ctrl, "FMPT", &v) && ParseNumericUnsigned(v, &point)) {
    x->orig.point = static_cast<word>(point);
  }
  if (FindKludge(ctrl, "TOPT", &v) && ParseNumericUnsigned(v, &point)) {
    x->dest.point = static_cast<word>(point);
  }
}

// Adds a line only where the address needs it and `ctrl` has no such kludge yet, so nothing is
// written twice. With default zone 2, a message from 2:5020/1.3 to 2:5030/7 gets "FMPT 3" alone.
std::string ZoneLines(const XMSG& x, std::string_view ctrl, word defZone) {
  std::string lines;
  std::string_view unused;
  // The longest line, INTL with six five-digit numbers, takes 42 characters.
  char buf[80];
  if ((x.dest.zone != defZone || x.orig.zone != defZone) && !FindKludge(ctrl, "INTL", &unused)) {
    std::snprintf(buf, sizeof buf, "\x01INTL %u:%u/%u %u:%u/%u\r", unsigned{x.dest.zone},
                  unsigned{x.dest.net}, unsigned{x.dest.node}, unsigned{x.orig.zone},
                  unsigned{x.orig.net}, unsigned{x.orig.node});
    lines += buf;
  }
  if (x.orig.point != 0 && !FindKludge(ctrl, "FMPT", &unused)) {
    // The literal is split because F is a hexadecimal digit: joined up, the escape would run on
    // into "FMPT" and no longer be ^A.
    std::snprintf(buf, sizeof buf,
                  "\x01"
                  "FMPT %u\r",
                  unsigned{x.orig.point});
    lines += buf;
  }
  if (x.dest.point != 0 && !FindKludge(ctrl, "TOPT", &unused)) {
    std::snprintf(buf, sizeof buf, "\x01TOPT %u\r", unsigned{x.dest.point});
    lines += buf;
  }
  return lines;
}
