// SPDX-License-Identifier: GPL-2.0-or-later
// A *.MSG area from fuzzed bytes: a 2-byte little-endian word whose low 15 bits are the length of
// 1.msg (0: none) and whose top bit says that a rewrite journal follows, then (with that bit) a
// 2-byte length of the journal, 1.msg, the journal, and 2.msg. The area is opened (which replays
// or refuses the journal), walked, written back the way the scan does (held, then committed or
// dropped), killed from, given a mark, closed and walked again; the layer must never crash, hang
// or read out of bounds, a damaged journal must change no message and be put aside whole, and no
// temporary file or journal may stay behind.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "msgapi/msgapi.h"
#include "msgapi/sdm_journal.h"
#include "platform/dir.h"
#include "platform/file.h"

namespace {

void Walk(HAREA area, bool writeBack) {
  dword hw = MsgGetHighWater(area), high = area->high_msg;
  if (hw >= high || high - hw > 8) hw = high > 8 ? high - 8 : 0;
  for (dword k = hw + 1; k <= high; ++k) {
    HMSG msg = MsgOpenMsg(area, MOPEN_READ, k == hw + 1 ? k : MSGNUM_NEXT);
    if (msg == nullptr) continue;
    dword number = area->cur_msg;
    std::vector<byte> text(32000), ctrl(1024);
    XMSG x{};
    dword len = MsgReadMsg(msg, &x, 0, 31998, text.data(), 1023, ctrl.data());
    MsgCloseMsg(msg);
    if (len == dword(-1) || !writeBack) continue;
    ctrl[1023] = 0;
    if (ctrl[0] == 0) ctrl[0] = 1;
    byte tail[] = "SEEN-BY: 1/1\r";
    HMSG w = MsgOpenMsg(area, MOPEN_CREATE, number);
    if (w == nullptr) continue;
    dword clen = static_cast<dword>(std::strlen(reinterpret_cast<char*>(ctrl.data())) + 1);
    if (MsgWriteMsg(w, 0, &x, text.data(), len, len + sizeof tail, clen, ctrl.data()) == 0) {
      MsgWriteMsg(w, 1, nullptr, tail, sizeof tail, 0, 0, nullptr);
    }
    MsgCloseMsg(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    _minf minf{};
    minf.def_zone = 2;
    return MsgOpenApi(&minf) == 0;
  }();
  (void)started;
  size_t firstLen = 0, journalLen = 0;
  bool journal = false;
  if (size >= 2) {
    firstLen = (data[0] | data[1] << 8) & 0x7FFF;
    journal = (data[1] & 0x80) != 0;
    data += 2;
    size -= 2;
  }
  if (journal && size >= 2) {
    journalLen = data[0] | data[1] << 8;
    data += 2;
    size -= 2;
  }
  if (firstLen > size) firstLen = size;
  if (journalLen > size - firstLen) journalLen = size - firstLen;
  ClearScratch();
  const std::string& dir = ScratchDir();
  if (firstLen > 0) PutFile(dir + "/1.msg", data, firstLen);
  if (journal) PutFile(dir + "/" + kJournalName, data + firstLen, journalLen);
  PutFile(dir + "/2.msg", data + firstLen + journalLen, size - firstLen - journalLen);

  if (journal) {
    // The journal is replayed or refused by the first open, before anything else.
    std::string bytes(reinterpret_cast<const char*>(data + firstLen), journalLen);
    std::string one = ReadBack(dir + "/1.msg"), two = ReadBack(dir + "/2.msg");
    HAREA area = MsgOpenArea(dir.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
    if (area == nullptr) std::abort();
    RECOVERY r;
    MsgGetRecovery(area, &r);
    MsgCloseArea(area);
    bool damaged = ParseJournal(bytes).verdict == JournalVerdict::Damaged;
    if (damaged != (r.state == RECOVERY_REFUSED)) std::abort();
    if (damaged && (ReadBack(dir + "/1.msg") != one || ReadBack(dir + "/2.msg") != two ||
                    ReadBack(dir + "/" + kDamagedJournalName) != bytes)) {
      std::abort();  // a damaged journal was applied, or not kept as it was
    }
    if (PathExists(dir + "/" + kJournalName)) std::abort();
    RemoveFile(dir + "/" + kDamagedJournalName);
  }

  for (word type : {word{MSGTYPE_SDM}, word{MSGTYPE_SDM | MSGTYPE_ECHO}}) {
    HAREA area = MsgOpenArea(dir.c_str(), MSGAREA_NORMAL, type);
    if (area == nullptr) std::abort();  // the folder exists: opening cannot fail
    for (dword n = 1; n <= area->high_msg && n <= 4; ++n) ReadWhole(area, n);
    // The write-back held: committed in the echo pass, dropped by the close in the other.
    bool echo = (type & MSGTYPE_ECHO) != 0;
    MsgHoldReplacements(area, 1);
    Walk(area, true);
    if (echo) {
      MsgCommitArea(area);
      MsgHoldReplacements(area, 0);
    }
    HMSG n = MsgOpenMsg(area, MOPEN_CREATE, 0);
    if (n != nullptr) {
      XMSG x{};
      x.orig.zone = 3;
      x.orig.point = 7;
      byte text[] = "new\r";
      byte ctrl[] =
          "\x01"
          "AREA:X\x01MSGID: 1";
      MsgWriteMsg(n, 0, &x, text, sizeof text, 0, sizeof ctrl, ctrl);
      MsgCloseMsg(n);
    }
    if (area->high_msg >= 3) MsgKillMsg(area, area->high_msg);
    MsgSetHighWater(area, area->high_msg);
    MsgCloseArea(area);
  }
  for (const std::string& name : FindFiles(dir, "*.$$$")) {
    (void)name;
    std::abort();  // a temporary file stayed behind
  }
  if (PathExists(dir + "/" + kJournalName)) std::abort();  // closed areas keep no journal
  HAREA area = MsgOpenArea(dir.c_str(), MSGAREA_NORMAL, MSGTYPE_SDM);
  if (area != nullptr) {
    Walk(area, false);
    MsgCloseArea(area);
  }
  return 0;
}
