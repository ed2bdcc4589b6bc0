// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/areamark.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/report.h"
#include "halbo/batchlog.h"
#include "msgapi/crc32c.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

// Keeps an area's high-water mark in a small text file of its own, for areas where message 1 is an
// ordinary message. The mark holds the last handled message's number, date, sender and MSGID, so a
// number that now belongs to another message is noticed. ReadOwnMark decodes the file, reads that
// message again and returns its number only when both identities match, otherwise 0. WriteOwnMark
// later compares against the OwnMark that ReadOwnMark filled, so the same OwnMark must be passed
// from one to the other.
constexpr char kHeading[] = "Halbo high-water mark 1";
constexpr dword kCtrlMax = 1023;

using Identity = MarkedMessage;

// The host path of the file in the area's folder.
std::string MarkPath(HAREA area) {
  return MsgAreaFilePath(area);
}

// Reads the identity of message n; false when it cannot be read.
bool IdentityOf(HAREA area, dword n, Identity* id) {
  // The control buffer is zeroed and one byte longer than the read limit, so it stays terminated
  // even when the control text fills it. The message is closed before the result is tested, so a
  // failed read leaves no handle open.
  HMSG msg = MsgOpenMsg(area, MOPEN_READ, n);
  if (msg == nullptr) return false;
  XMSG x{};
  char ctrl[kCtrlMax + 1] = {};
  dword got = MsgReadMsg(msg, &x, 0, 0, nullptr, kCtrlMax, reinterpret_cast<byte*>(ctrl));
  MsgCloseMsg(msg);
  if (got == static_cast<dword>(-1)) return false;
  *id = MarkedMessageOf(n, x, ctrl);
  return true;
}

std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, because a negative char would index before the table; byte 0xE9 gives "e9".
  for (unsigned char ch : s) {
    out += kDigits[ch >> 4];
    out += kDigits[ch & 15];
  }
  return out;
}

// Accepts just what Hex produces: "416c" gives "Al", while "416C" or an odd length is refused. On
// failure *out may hold the bytes converted so far.
bool Unhex(std::string_view s, std::string* out) {
  auto value = [](char ch) {
    return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
  };
  if (s.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = value(s[i]), lo = value(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Sender and MSGID are written in hex so that a newline or control byte in them cannot break the
// line structure Decode relies on.
std::string Encode(const Identity& id) {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "number %lu\ndate %08lx\n",
                static_cast<unsigned long>(id.number), static_cast<unsigned long>(id.date));
  return std::string(kHeading) + "\n" + numbers + "from " + Hex(id.from) + "\nmsgid " +
         Hex(id.msgid) + "\n";
}

// The value of the line that begins with `key` and a blank; false when the next line is another.
bool Field(std::string_view* rest, std::string_view key, std::string_view* value) {
  size_t end = rest->find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = rest->substr(0, end);
  *rest = rest->substr(end + 1);
  // A key followed by a blank and nothing else passes with an empty value, which is how a message
  // without MSGID is stored.
  if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ') {
    return false;
  }
  *value = line.substr(key.size() + 1);
  return true;
}

bool Number(std::string_view text, int base, dword* out) {
  // Ten characters are enough for 4294967295 and keep the sum far below 64-bit overflow, so the
  // range test after the loop is reliable.
  if (text.empty() || text.size() > 10) return false;
  unsigned long long v = 0;
  for (char ch : text) {
    int d = ch >= '0' && ch <= '9'                 ? ch - '0'
            : base == 16 && ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                                                   : -1;
    if (d < 0) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<dword>(v);
  return true;
}

bool Decode(std::string_view text, Identity* id) {
  std::string_view value;
  // sizeof counts the terminating zero, which here stands for the newline after the heading.
  if (text.substr(0, sizeof kHeading) != std::string(kHeading) + "\n") return false;
  text = text.substr(sizeof kHeading);
  // The fields must come in the order Encode writes them, with nothing after the last. Number 0 is
  // refused because ReadOwnMark returns 0 for "no mark".
  return Field(&text, "number", &value) && Number(value, 10, &id->number) && id->number != 0 &&
         Field(&text, "date", &value) && Number(value, 16, &id->date) &&
         Field(&text, "from", &value) && Unhex(value, &id->from) && Field(&text, "msgid", &value) &&
         Unhex(value, &id->msgid) && text.empty();
}

// None is an absent file and passes without a warning; Unreadable covers both a failed read and
// contents that Decode refuses.
enum class Stored { None, Read, Unreadable };

Stored ReadStored(HAREA area, Identity* id) {
  constexpr dword kMax = 4095;
  std::string bytes;
  if (MsgReadAreaFile(area, &bytes, kMax) != 0) {
    return msgapierr == MERR_NOENT ? Stored::None : Stored::Unreadable;
  }
  return Decode(bytes, id) ? Stored::Read : Stored::Unreadable;
}

// The message that now has the identity of `id` (its number aside), looked for below id.number:
// a renumbering tool moves messages down. 0 when none has.
dword FindMoved(HAREA area, const Identity& id) {
  for (dword n = id.number > 1 ? MsgUidToMsgn(area, id.number - 1, UID_PREV) : 0; n != 0;
       n = n == 1 ? 0 : MsgUidToMsgn(area, n - 1, UID_PREV)) {
    Identity now;
    if (!IdentityOf(area, n, &now)) continue;
    now.number = id.number;
    if (now == id) return n;
  }
  return 0;
}

void SayScannedBySeenBy(const AreaRec& rec, const std::string& why) {
  ConsoleAndLog(
      "Area %s: %s: all its messages are scanned, and their SEEN-BY lines decide who "
      "gets them\n",
      rec.tag.c_str(), why.c_str());
}

}  // namespace

MarkedMessage MarkedMessageOf(dword n, const XMSG& hdr, const char* ctrl) {
  MarkedMessage id;
  id.number = n;
  // The date goes in the high half and the time in the low half: 0x5A21 and 0x6000 give
  // 0x5A216000.
  id.date = (dword{hdr.date_written.date} << 16) | hdr.date_written.time;
  // The length is bounded because a name that fills the field has no terminating zero.
  id.from.assign(reinterpret_cast<const char*>(hdr.from),
                 strnlen(reinterpret_cast<const char*>(hdr.from), sizeof hdr.from));
  std::string_view c(ctrl);
  size_t at = c.find("\x01MSGID:");
  if (at != std::string_view::npos) {
    // The stored text keeps the "MSGID:" prefix and runs to the next \x01, or to the end when this
    // is the last control line.
    std::string_view v = c.substr(at + 1);
    id.msgid.assign(v.substr(0, v.find('\x01')));
  }
  return id;
}

bool KeepsOwnMark(const AreaRec& rec, HAREA area) {
  return rec.baseType == MSGTYPE_SDM && MsgUidToMsgn(area, 1, UID_EXACT) == 1;
}

dword ReadOwnMark(const AreaRec& rec, HAREA area, OwnMark* mark, bool again) {
  *mark = OwnMark{};
  std::string path = MarkPath(area);
  // Said once a run: a walk again of the area has said it already.
  if (!again)
    ConsoleAndLog("Area %s: 1.MSG is a message, so Halbo keeps the area's high-water mark in %s\n",
                  rec.tag.c_str(), path.c_str());
  Identity stored;
  switch (ReadStored(area, &stored)) {
    case Stored::None:
      return 0;
    case Stored::Unreadable:
      SayScannedBySeenBy(rec, path + " cannot be read");
      return 0;
    case Stored::Read:
      mark->stored = true;
      mark->last = stored;
      break;
  }
  // A walk after it shows a renumbering to the layer, which reads the message again before the
  // mark is written: read now only where nothing would.
  bool listed = MsgUidToMsgn(area, stored.number, UID_EXACT) == stored.number;
  if (!again && listed && stored.number < area->high_msg) {
    MsgGuardAreaFile(area, &stored);
    return stored.number;
  }
  Identity now;
  if (listed && IdentityOf(area, stored.number, &now) && now == stored) {
    MsgGuardAreaFile(area, &stored);
    return stored.number;
  }
  mark->last = MarkedMessage{};  // what the file says is written anew
  dword moved = FindMoved(area, stored);
  if (moved != 0) {
    ConsoleAndLog(
        "Area %s: message %lu that the mark names is message %lu now: another program renumbered "
        "the area, and the walk goes on after it\n",
        rec.tag.c_str(), static_cast<unsigned long>(stored.number),
        static_cast<unsigned long>(moved));
    stored.number = moved;
    MsgGuardAreaFile(area, &stored);
    return moved;
  }
  char why[80];
  std::snprintf(why, sizeof why, "message %lu is no longer the message that the mark names",
                static_cast<unsigned long>(stored.number));
  SayScannedBySeenBy(rec, why);
  return 0;
}

bool WriteOwnMark(const AreaRec& rec, HAREA area, dword n, OwnMark* was,
                  const MarkedMessage& known) {
  dword last = n == 0 ? 0 : MsgUidToMsgn(area, n, UID_PREV);
  // The file names that message already, as the run found it or stored it since.
  if (last != 0 && was->stored && was->last.number == last) return true;
  std::string path = MarkPath(area);
  bool ok = true;
  if (last == 0) {
    // Nothing forwarded to remember: the next run begins at the first message.
    ok = !PathExistsExact(path) || RemoveExact(path);
    if (ok) *was = OwnMark{};
  } else {
    Identity id = known;
    // A message that cannot be read now (another program removed or renamed it) gives the mark
    // to the last one below it that can: older, never ahead; and the layer's check of the mark
    // before it is written sees what that program did.
    while (last != 0 && known.number != last && !IdentityOf(area, last, &id)) {
      last = last == 1 ? 0 : MsgUidToMsgn(area, last - 1, UID_PREV);
    }
    if (last == 0 || (was->stored && was->last.number == last)) return true;
    if (was->stored && was->last == id) return true;
    std::string text = Encode(id);
    ok = MsgHoldAreaFile(area, reinterpret_cast<const byte*>(text.data()),
                         static_cast<dword>(text.size()), &id) == 0;
    if (ok) {
      was->stored = true;
      was->last = id;
    }
  }
  if (!ok) {
    ConsoleAndLog("Error: cannot write the high-water mark of area %s to %s\n", rec.tag.c_str(),
                  path.c_str());
  }
  return ok;
}

bool ForwardedSet::Has(uint64_t id) const {
  return std::binary_search(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(sealed), id);
}

void ForwardedSet::Seal() {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  sealed = ids.size();
}

uint64_t ForwardedIdOf(const XMSG& hdr, const char* ctrl) {
  std::string_view c(ctrl);
  size_t at = c.find("\x01MSGID:");
  std::string_view msgid;
  if (at != std::string_view::npos) {
    msgid = c.substr(at + 1);
    msgid = msgid.substr(0, msgid.find('\x01'));
  }
  return uint64_t{SdmIdentity(hdr)} << 32 | Crc32c(0, msgid.data(), msgid.size());
}
