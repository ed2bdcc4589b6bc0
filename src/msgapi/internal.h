// SPDX-License-Identifier: GPL-2.0-or-later
// What the base types share inside the layer: the private handle states, the calls that api.cpp
// dispatches to, and file I/O with counters (the tests measure the cost of each call with them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"

constexpr dword kAreaId = 0x0201414Du;  // MSGAPI_ID
constexpr dword kMsgId = 0x0302484Du;   // MSGH_ID

struct SquishArea;
struct SdmArea;
struct SquishMsg;
struct SdmMsg;

struct AreaState {
  std::unique_ptr<SquishArea> squish;  // exactly one of the two is set
  std::unique_ptr<SdmArea> sdm;
  int openMessages = 0;
  ~AreaState();
};

struct MessageState {
  std::unique_ptr<SquishMsg> squish;
  std::unique_ptr<SdmMsg> sdm;
  ~MessageState();
};

// Sets msgapierr and returns `result`, so that failures read `return Fail(MERR_BADF, -1);`.
template <typename T>
T Fail(word err, T result) {
  msgapierr = err;
  return result;
}

// The default zone given to MsgOpenApi.
word DefaultZone();

// The test seam of MsgSetTestHooks: each does nothing (or answers false) when no hook is set.
void MsgTestPoint(const char* name);
bool MsgTestTear(const char* name);
void MsgTestDie();
// True when the crash seam wants every in-place write done by itself, one after the other.
bool MsgTestOneByOne();
// The room the test seam leaves a journal (UINT64_MAX: the disk's).
uint64_t MsgTestJournalSpace();

// Counters of the file I/O that the layer does (reads and writes of data, not opens or stats).
struct MsgIoStats {
  uint64_t reads = 0;
  uint64_t readBytes = 0;
  uint64_t writes = 0;
  uint64_t writtenBytes = 0;
};
extern MsgIoStats g_msgIo;

// FileReadAt/FileWriteAt with the counters. IoRead is true only when all n bytes were read.
bool IoRead(int fd, uint64_t offset, void* buf, size_t n);
bool IoReadSome(int fd, uint64_t offset, void* buf, size_t n, size_t* got);
// One read (FileReadOnce) with the counters.
bool IoReadOnce(int fd, uint64_t offset, void* buf, size_t n, size_t* got);
bool IoWrite(int fd, uint64_t offset, const void* buf, size_t n);

// Creates every missing directory of `dir` (host form). False when one cannot be made.
bool MakeDirectoryTree(const std::string& dir);

// Squish base type (squish.cpp, squish_msg.cpp). `area` is filled with the caller-visible fields.
std::unique_ptr<SquishArea> SquishOpenArea(const std::string& base, word mode, bool echo,
                                           HAREA area);
// Flushes the index, releases the lock and closes the files.
sword SquishCloseArea(HAREA area);
// `wait`: about 5 seconds for another process's lock, else none.
sword SquishLock(HAREA area, bool wait);
sword SquishUnlock(HAREA area);
// Under MsgLock: writes the index and header changes and the frees kept since the lock.
sword SquishCommit(HAREA area);
dword SquishGetHighWater(HAREA area);
sword SquishSetHighWaterMark(HAREA area, dword n);
sword SquishSetLimits(HAREA area, dword maxMsg, dword skipMsg, dword keepDays);
std::unique_ptr<SquishMsg> SquishOpenMsg(HAREA area, word mode, dword n);
sword SquishCloseMsg(HAREA area, SquishMsg* msg);
dword SquishReadMsg(HAREA area, SquishMsg* msg, XMSG* xmsg, dword ofs, dword tlen, byte* text,
                    dword clen, byte* ctrl);
sword SquishWriteMsg(HAREA area, SquishMsg* msg, bool append, XMSG* xmsg, const byte* text,
                     dword tlen, dword totlen, dword clen, const byte* ctrl);
sword SquishKillMsg(HAREA area, dword n);
dword SquishTextLen(const SquishMsg* msg);
dword SquishCtrlLen(const SquishMsg* msg);
dword SquishReopened(HAREA area);
bool SquishRemovedSinceRead(HAREA area);
dword SquishUidToMsgn(HAREA area, UMSGID uid, word type);
UMSGID SquishMsgnToUid(HAREA area, dword n);

// *.MSG base type (sdm.cpp, sdm_msg.cpp).
// The window of MsgSetWriterWindow, in seconds (0: off).
int64_t SdmWriterWindow();
std::unique_ptr<SdmArea> SdmOpenArea(const std::string& dir, word mode, bool echo, HAREA area);
// Makes the rewrites durable (the journal goes), then writes a changed high-water mark; the area
// itself is released by the caller.
sword SdmCloseArea(HAREA area);
dword SdmGetHighWater(HAREA area);
sword SdmSetHighWaterMark(HAREA area, dword n);
std::unique_ptr<SdmMsg> SdmOpenMsg(HAREA area, word mode, dword n);
// `abandon` drops a replacement that is still in progress instead of committing it.
sword SdmCloseMsg(HAREA area, SdmMsg* msg, bool abandon);
dword SdmReadMsg(HAREA area, SdmMsg* msg, XMSG* xmsg, dword ofs, dword tlen, byte* text, dword clen,
                 byte* ctrl);
sword SdmWriteMsg(HAREA area, SdmMsg* msg, bool append, XMSG* xmsg, const byte* text, dword tlen,
                  dword clen, const byte* ctrl);
sword SdmKillMsg(HAREA area, dword n);
dword SdmTextLen(const SdmMsg* msg);
dword SdmCtrlLen(const SdmMsg* msg);
dword SdmUidToMsgn(HAREA area, UMSGID uid, word type);
UMSGID SdmMsgnToUid(HAREA area, dword n);
sword SdmHoldReplacements(HAREA area, bool hold);
sword SdmCommitArea(HAREA area);
// Holds the area's own file's new bytes for the next commit (written at once when rewrites are
// not held).
sword SdmHoldAreaFile(HAREA area, const std::string& bytes, const MSGIDENT* names);
void SdmGuardAreaFile(HAREA area, const MSGIDENT& id);
bool SdmRenumbered(HAREA area);
sword SdmReadAreaFile(HAREA area, std::string* bytes, size_t max);
std::string SdmAreaFilePath(HAREA area);
// Commits what every open area holds (only `only`'s, if given): those on the run's journal in
// one block, the others each in its own.
sword SdmCommitAll(SdmArea* only);
sword SdmOpenRunJournal(const std::string& path, RECOVERY* report,
                        bool (*notes)(const std::vector<std::string>&));
sword SdmAddNote(const std::string& bytes);
sword SdmWriteNotes();
uint64_t SdmRunJournalSize();
sword SdmRenewRunJournal();
void SdmKeepRunJournal();
sword SdmCloseRunJournal();
// Forgets the rewrites held and not committed, and the files kept open for them.
void SdmDropHeld(HAREA area);
const RECOVERY& SdmRecovery(HAREA area);

// Resolves MSGNUM_CUR, MSGNUM_PREV and MSGNUM_NEXT against the current message.
inline dword ResolveNumber(const _msgapi* area, dword n) {
  if (n == MSGNUM_CUR) return area->cur_msg;
  if (n == MSGNUM_PREV) return area->cur_msg - 1;
  if (n == MSGNUM_NEXT) return area->cur_msg + 1;
  return n;
}
