// SPDX-License-Identifier: GPL-2.0-or-later
// Library start-up and shutdown, handle checks and the dispatch to the two base types
// (squish*.cpp, sdm*.cpp).
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "msgapi/internal.h"
#include "msgapi/msgapi.h"
#include "msgapi/sdm.h"
#include "msgapi/squish.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/path.h"

// Hands out area and message handles and forwards each call on them to one of two base types,
// Squish or *.MSG, chosen by which pointer in the handle's private state is set. Calls that take a
// handle look it up in the lists of open handles first and touch its fields only afterwards. The
// lists, the per-area count of open messages and the handle objects must change together, which is
// why opening registers last and one helper per handle kind does the closing. Run-wide settings,
// test hooks and I/O counters are globals without locking here.
word msgapierr = MERR_NONE;
MsgIoStats g_msgIo;

// The destructors are defined here, not in internal.h, because unique_ptr needs the complete base
// types to delete them and that header only forward-declares them.
AreaState::~AreaState() = default;
MessageState::~MessageState() = default;

namespace {

word g_defZone = 0;
dword g_writerWindow = 0;
MsgTestHooks g_hooks;
// Every handle handed out and not yet closed: a handle is checked against these lists before it
// is used, so a stale or foreign pointer is refused instead of followed.
std::vector<HAREA> g_areas;
std::vector<HMSG> g_msgs;
std::unordered_set<HAREA> g_areaSet;  // the same as g_areas: a run holds hundreds open

// Compares the pointer value only and never dereferences it, so a handle already freed can be
// tested. Any read of area->state has to come after this check.
bool ValidArea(HAREA area) {
  return area != nullptr && g_areaSet.count(area) != 0;
}

bool ValidMsg(HMSG msg) {
  return msg != nullptr && std::find(g_msgs.begin(), g_msgs.end(), msg) != g_msgs.end();
}

bool IsSquish(HAREA area) {
  return area->state->squish != nullptr;
}

// Closes a message; `abandon` drops what it has not committed yet (a rewrite in progress).
sword CloseMessage(HMSG msg, bool abandon) {
  // The area pointer is copied out first because msg is deleted below, while the area's count
  // still has to be lowered. The handle goes away whatever rc says: after a failed close the
  // caller holds a dead pointer, and a second close gets MERR_BADH.
  HAREA area = msg->area;
  sword rc = msg->state->squish != nullptr ? SquishCloseMsg(area, msg->state->squish.get())
                                           : SdmCloseMsg(area, msg->state->sdm.get(), abandon);
  g_msgs.erase(std::find(g_msgs.begin(), g_msgs.end(), msg));
  --area->state->openMessages;
  delete msg->state;
  delete msg;
  return rc;
}

void CloseMessagesOf(HAREA area, bool abandon) {
  // Collects the handles before closing them, because CloseMessage erases from g_msgs and would
  // invalidate an iterator running over it.
  std::vector<HMSG> mine;
  for (HMSG m : g_msgs) {
    if (m->area == area) mine.push_back(m);
  }
  for (HMSG m : mine) CloseMessage(m, abandon);
}

// Needs an area that is still registered: erase on the end iterator would be undefined. The vector
// and the set are updated together so that they keep holding the same handles.
void ReleaseArea(HAREA area) {
  g_areas.erase(std::find(g_areas.begin(), g_areas.end(), area));
  g_areaSet.erase(area);
  area->id = 0;
  delete area->state;
  delete area;
}

}  // namespace

word DefaultZone() {
  return g_defZone;
}

int64_t SdmWriterWindow() {
  return g_writerWindow;
}

void MsgSetWriterWindow(dword seconds) {
  g_writerWindow = seconds;
}

void MsgSetTestHooks(const MsgTestHooks& hooks) {
  g_hooks = hooks;
}

void MsgTestPoint(const char* name) {
  if (g_hooks.point != nullptr) g_hooks.point(name);
}

bool MsgTestTear(const char* name) {
  // The tear hook is asked only when a die hook is set too, so a true answer means that MsgTestDie
  // has something to call.
  return g_hooks.tear != nullptr && g_hooks.die != nullptr && g_hooks.tear(name);
}

bool MsgTestOneByOne() {
  return g_hooks.oneByOne;
}

uint64_t MsgTestJournalSpace() {
  return g_hooks.journalSpace;
}

void MsgTestDie() {
  if (g_hooks.die != nullptr) g_hooks.die();
}

// A short read counts as a failure: asking for 28 bytes and getting 20 returns false, though the
// 20 bytes are in the buffer and in the counters.
bool IoRead(int fd, uint64_t offset, void* buf, size_t n) {
  size_t got = 0;
  return IoReadSome(fd, offset, buf, n, &got) && got == n;
}

bool IoReadSome(int fd, uint64_t offset, void* buf, size_t n, size_t* got) {
  ++g_msgIo.reads;
  bool ok = FileReadAt(fd, offset, buf, n, got);
  g_msgIo.readBytes += *got;
  return ok;
}

bool IoReadOnce(int fd, uint64_t offset, void* buf, size_t n, size_t* got) {
  ++g_msgIo.reads;
  bool ok = FileReadOnce(fd, offset, buf, n, got);
  g_msgIo.readBytes += *got;
  return ok;
}

bool IoWrite(int fd, uint64_t offset, const void* buf, size_t n) {
  // Counted before the write and with the requested size, so a failed write is included. Reads
  // instead add the bytes that the call reported.
  ++g_msgIo.writes;
  g_msgIo.writtenBytes += n;
  return FileWriteAt(fd, offset, buf, n);
}

bool MakeDirectoryTree(const std::string& dir) {
  if (dir.empty() || IsDirectory(dir)) return true;
  // Parents are made first by recursion: for "a/b/c" with only "a" present, the calls go down to
  // "a", then create "a/b" and then "a/b/c". The slash > 0 test ends the descent below the root,
  // so "/x" does not recurse on an empty name.
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectoryTree(dir.substr(0, slash))) {
    return false;
  }
  // The second IsDirectory accepts a directory that appeared after the first test, for instance
  // one made by another process.
  return MakeDirectory(dir) || IsDirectory(dir);
}

sword MsgOpenApi(_minf* minf) {
  if (minf != nullptr) {
    g_defZone = minf->def_zone;
    minf->haveshare = 1;
    // Only callers asking for versions 2 to 49 get the version fields filled in; for others they
    // stay as passed.
    if (minf->req_version > 1 && minf->req_version < 50) {
      minf->smapi_version = 2;
      minf->smapi_subversion = 0x252;
    }
  }
  return 0;
}

sword MsgCloseApi() {
  sword rc = 0;
  // Works on a copy, since MsgCloseArea removes each area from g_areas during the loop.
  std::vector<HAREA> open = g_areas;
  for (HAREA area : open) {
    // At shutdown a message still open is given up: a rewrite in progress is dropped.
    CloseMessagesOf(area, true);
    // Runs after the messages are gone, because a *.MSG area with open messages would be refused.
    // A failure is remembered in rc but does not stop the remaining areas or the journal from
    // being closed.
    if (MsgCloseArea(area) != 0) rc = -1;
  }
  if (SdmCloseRunJournal() != 0) rc = -1;
  return rc;
}

HAREA MsgOpenArea(const char* name, word mode, word type) {
  word storage = type & MSGTYPE_STORAGES;
  // A passthrough area has no base to open, so the result is null with msgapierr at MERR_NONE.
  // Callers must look at msgapierr to tell this from a failure.
  if (storage == MSGTYPE_PASSTHROUGH) return Fail(MERR_NONE, HAREA{nullptr});
  if ((storage != MSGTYPE_SDM && storage != MSGTYPE_SQUISH) || mode > MSGAREA_CRIFNEC) {
    return Fail(MERR_BADA, HAREA{nullptr});
  }
  if (name == nullptr || name[0] == '\0') {
    return Fail(storage == MSGTYPE_SDM ? MERR_BADNAME : MERR_BADA, HAREA{nullptr});
  }
  bool echo = (type & MSGTYPE_ECHO) != 0;
  std::string path = HostPath(name);
  auto* area = new _msgapi{};
  area->id = kAreaId;
  area->isecho = echo ? 1 : 0;
  // The state is attached before the base type is called, since that call receives the half-built
  // handle and fills in its visible fields.
  area->state = new AreaState;
  if (storage == MSGTYPE_SQUISH) {
    area->state->squish = SquishOpenArea(path, mode, echo, area);
  } else {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    area->state->sdm = SdmOpenArea(path, mode, echo, area);
  }
  // Neither pointer set means that the open failed. The handle was not registered yet, so deleting
  // both objects is the whole cleanup.
  if (area->state->squish == nullptr && area->state->sdm == nullptr) {
    delete area->state;
    delete area;
    return nullptr;
  }
  g_areas.push_back(area);
  g_areaSet.insert(area);
  return area;
}

sword MsgCloseArea(HAREA area) {
  if (!ValidArea(area)) return Fail(MERR_BADH, sword{-1});
  sword rc;
  if (IsSquish(area)) {
    CloseMessagesOf(area, false);
    rc = SquishCloseArea(area);
  } else {
    if (area->state->openMessages > 0) return Fail(MERR_EOPEN, sword{-1});
    SdmDropHeld(area);  // an area closed without a commit writes none of them
    rc = SdmCloseArea(area);
  }
  ReleaseArea(area);
  return rc;
}

sword MsgLock(HAREA area) {
  if (!ValidArea(area)) return Fail(MERR_BADH, sword{-1});
  // Locking applies to Squish bases only; for a *.MSG area the call succeeds without doing
  // anything, so callers need not distinguish the types.
  return IsSquish(area) ? SquishLock(area, true) : 0;
}

sword MsgTryLock(HAREA area) {
  if (!ValidArea(area)) return Fail(MERR_BADH, sword{-1});
  return IsSquish(area) ? SquishLock(area, false) : 0;
}

sword MsgUnlock(HAREA area) {
  if (!ValidArea(area)) return Fail(MERR_BADH, sword{-1});
  return IsSquish(area) ? SquishUnlock(area) : 0;
}

dword MsgGetHighWater(HAREA area) {
  // Failure is the largest dword value, not 0.
  if (!ValidArea(area)) return Fail(MERR_BADH, dword(-1));
  return IsSquish(area) ? SquishGetHighWater(area) : SdmGetHighWater(area);
}

sword MsgSetHighWater(HAREA area, dword n) {
  if (!ValidArea(area)) return Fail(MERR_BADH, sword{-1});
  return IsSquish(area) ? SquishSetHighWaterMark(area, n) : SdmSetHighWaterMark(area, n);
}

sword SquishSetMaxMsg(HAREA area, dword max_msg, dword skip_msg, dword keep_days) {
  if (!ValidArea(area)) return Fail(MERR_BADH, sword{-1});
  if (!IsSquish(area)) return Fail(MERR_BADA, sword{-1});
  return SquishSetLimits(area, max_msg, skip_msg, keep_days);
}

HMSG MsgOpenMsg(HAREA area, word mode, dword n) {
  if (!ValidArea(area)) return Fail(MERR_BADH, HMSG{nullptr});
  if (mode > MOPEN_RW) return Fail(MERR_BADA, HMSG{nullptr});
  auto* state = new MessageState;
  if (IsSquish(area)) {
    state->squish = SquishOpenMsg(area, mode, n);
  } else {
    state->sdm = SdmOpenMsg(area, mode, n);
  }
  // When the base type gives no message, the state is freed and nothing is registered or counted.
  if (state->squish == nullptr && state->sdm == nullptr) {
    delete state;
    return nullptr;
  }
  auto* msg = new _msgh{kMsgId, area, state};
  g_msgs.push_back(msg);
  // This count is what makes MsgCloseArea refuse a *.MSG area; CloseMessage lowers it again.
  ++area->state->openMessages;
  return msg;
}

sword MsgCloseMsg(HMSG msg) {
  if (!ValidMsg(msg)) return Fail(MERR_BADH, sword{-1});
  return CloseMessage(msg, false);
}

dword MsgReadMsg(HMSG msg, XMSG* xmsg, dword offset, dword bytes, byte* text, dword clen,
                 byte* ctxt) {
  if (!ValidMsg(msg)) return Fail(MERR_BADH, dword(-1));
  MessageState* s = msg->state;
  return s->squish != nullptr
             ? SquishReadMsg(msg->area, s->squish.get(), xmsg, offset, bytes, text, clen, ctxt)
             : SdmReadMsg(msg->area, s->sdm.get(), xmsg, offset, bytes, text, clen, ctxt);
}

sword MsgWriteMsg(HMSG msg, word append, XMSG* xmsg, byte* text, dword textlen, dword totlen,
                  dword clen, byte* ctxt) {
  if (!ValidMsg(msg)) return Fail(MERR_BADH, sword{-1});
  MessageState* s = msg->state;
  // A null buffer forces its length to 0, so the base types are not handed a length without data
  // behind it. Only Squish is given totlen.
  if (text == nullptr) textlen = 0;
  if (ctxt == nullptr) clen = 0;
  return s->squish != nullptr
             ? SquishWriteMsg(msg->area, s->squish.get(), append != 0, xmsg, text, textlen, totlen,
                              clen, ctxt)
             : SdmWriteMsg(msg->area, s->sdm.get(), append != 0, xmsg, text, textlen, clen, ctxt);
}

sword MsgKillMsg(HAREA area, dword n) {
  if (!ValidArea(area)) return Fail(MERR_BADH, sword{-1});
  return IsSquish(area) ? SquishKillMsg(area, n) : SdmKillMsg(area, n);
}

dword MsgGetTextLen(HMSG msg) {
  if (!ValidMsg(msg)) return Fail(MERR_BADH, dword(-1));
  return msg->state->squish != nullptr ? SquishTextLen(msg->state->squish.get())
                                       : SdmTextLen(msg->state->sdm.get());
}

dword MsgGetCtrlLen(HMSG msg) {
  if (!ValidMsg(msg)) return Fail(MERR_BADH, dword(-1));
  return msg->state->squish != nullptr ? SquishCtrlLen(msg->state->squish.get())
                                       : SdmCtrlLen(msg->state->sdm.get());
}

dword MsgBaseReplaced(HAREA area) {
  // Answers 0 for an invalid handle or a *.MSG area without setting msgapierr, so 0 does not prove
  // that the handle was good.
  if (!ValidArea(area) || !IsSquish(area)) return 0;
  return SquishReopened(area);
}

bool MsgRemovedSinceRead(HAREA area) {
  return ValidArea(area) && IsSquish(area) && SquishRemovedSinceRead(area);
}

dword MsgUidToMsgn(HAREA area, UMSGID uid, word type) {
  if (!ValidArea(area)) return Fail(MERR_BADH, dword{0});
  if (type > UID_PREV) return Fail(MERR_BADA, dword{0});
  return IsSquish(area) ? SquishUidToMsgn(area, uid, type) : SdmUidToMsgn(area, uid, type);
}

UMSGID MsgMsgnToUid(HAREA area, dword n) {
  if (!ValidArea(area)) return Fail(MERR_BADH, UMSGID{0});
  return IsSquish(area) ? SquishMsgnToUid(area, n) : SdmMsgnToUid(area, n);
}

sword MsgHoldReplacements(HAREA area, word hold) {
  if (!ValidArea(area)) return Fail(MERR_BADH, sword{-1});
  return IsSquish(area) ? 0 : SdmHoldReplacements(area, hold != 0);
}

sword MsgCommitArea(HAREA area) {
  if (!ValidArea(area)) return Fail(MERR_BADH, sword{-1});
  return IsSquish(area) ? SquishCommit(area) : SdmCommitArea(area);
}

sword MsgHoldAreaFile(HAREA area, const byte* bytes, dword len, const MSGIDENT* names) {
  if (!ValidArea(area)) return Fail(MERR_BADH, sword{-1});
  // Null bytes are accepted with len 0 and stand for empty contents; null with a length is refused
  // before the string is built from it.
  if (IsSquish(area) || (bytes == nullptr && len > 0)) return Fail(MERR_BADA, sword{-1});
  return SdmHoldAreaFile(area, std::string(reinterpret_cast<const char*>(bytes), len), names);
}

sword MsgGuardAreaFile(HAREA area, const MSGIDENT* id) {
  if (!ValidArea(area)) return Fail(MERR_BADH, sword{-1});
  if (IsSquish(area) || id == nullptr) return Fail(MERR_BADA, sword{-1});
  SdmGuardAreaFile(area, *id);
  return 0;
}

bool MsgAreaRenumbered(HAREA area) {
  return ValidArea(area) && !IsSquish(area) && SdmRenumbered(area);
}

sword MsgReadAreaFile(HAREA area, std::string* bytes, dword max) {
  if (!ValidArea(area)) return Fail(MERR_BADH, sword{-1});
  if (IsSquish(area) || bytes == nullptr) return Fail(MERR_BADA, sword{-1});
  return SdmReadAreaFile(area, bytes, max);
}

std::string MsgAreaFilePath(HAREA area) {
  // An empty string is the only sign of a bad handle or a Squish area; msgapierr is left alone.
  if (!ValidArea(area) || IsSquish(area)) return std::string();
  return SdmAreaFilePath(area);
}

sword MsgOpenRunJournal(const char* path, RECOVERY* report,
                        bool (*notes)(const std::vector<std::string>&)) {
  if (path == nullptr || path[0] == '\0' || report == nullptr) return Fail(MERR_BADA, sword{-1});
  return SdmOpenRunJournal(HostPath(path), report, notes);
}

sword MsgAddNote(const std::string& bytes) {
  return SdmAddNote(bytes);
}

sword MsgWriteNotes() {
  return SdmWriteNotes();
}

uint64_t MsgRunJournalSize() {
  return SdmRunJournalSize();
}

sword MsgRenewRunJournal() {
  return SdmRenewRunJournal();
}

void MsgKeepRunJournal() {
  SdmKeepRunJournal();
}

sword MsgCommitAll() {
  // Squish areas are committed one by one, then all *.MSG areas in a single call, where nullptr
  // means no restriction to one area. A failing area does not keep the others from being
  // committed; the result is -1 if anything failed.
  sword rc = 0;
  for (HAREA area : g_areas) {
    if (IsSquish(area) && SquishCommit(area) != 0) rc = -1;
  }
  return SdmCommitAll(nullptr) == 0 ? rc : sword{-1};
}

sword MsgCloseRunJournal() {
  return SdmCloseRunJournal();
}

sword MsgGetRecovery(HAREA area, RECOVERY* out) {
  // A null `out` is also reported as MERR_BADH. Squish areas have no recovery record, so they get
  // a default one.
  if (!ValidArea(area) || out == nullptr) return Fail(MERR_BADH, sword{-1});
  *out = IsSquish(area) ? RECOVERY{} : SdmRecovery(area);
  return 0;
}
