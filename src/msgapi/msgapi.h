// SPDX-License-Identifier: GPL-2.0-or-later
// The message-base interface (MSGAPI) for Squish and *.MSG areas, with the library's own names,
// values and observable behaviour. Our own implementation on real files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using byte = uint8_t;
using word = uint16_t;
using sword = int16_t;
using dword = uint32_t;
using UMSGID = dword;

// Error codes in msgapierr.
enum : word {
  MERR_NONE = 0,
  MERR_BADH = 1,
  MERR_BADF = 2,
  MERR_NOMEM = 3,
  MERR_NODS = 4,
  MERR_NOENT = 5,
  MERR_BADA = 6,
  MERR_EOPEN = 7,
  MERR_NOLOCK = 8,
  MERR_SHARE = 9,
  MERR_EACCES = 10,
  MERR_BADMSG = 11,
  MERR_TOOBIG = 12,
  MERR_BADNAME = 13,
  MERR_LIMIT = 14,
  MERR_INTERN = 15,
};

// Area open modes.
enum : word { MSGAREA_NORMAL = 0, MSGAREA_CREATE = 1, MSGAREA_CRIFNEC = 2 };

// Area types and flags.
enum : word {
  MSGTYPE_SDM = 0x01,
  MSGTYPE_SQUISH = 0x02,
  MSGTYPE_PASSTHROUGH = 0x04,
  MSGTYPE_JAM = 0x08,
  MSGTYPE_STORAGES = 0x0F,
  MSGTYPE_ECHO = 0x80,
};

// Message open modes.
enum : word { MOPEN_CREATE = 0, MOPEN_READ = 1, MOPEN_WRITE = 2, MOPEN_RW = 3 };

// Lookup types of MsgUidToMsgn.
enum : word { UID_EXACT = 0, UID_NEXT = 1, UID_PREV = 2 };

// Special message numbers.
constexpr dword MSGNUM_CUR = 0xFFFFFFFFu;
constexpr dword MSGNUM_PREV = 0xFFFFFFFEu;
constexpr dword MSGNUM_NEXT = 0xFFFFFFFDu;

// Attribute bits of XMSG.attr.
constexpr dword MSGPRIVATE = 0x0001;
constexpr dword MSGCRASH = 0x0002;
constexpr dword MSGREAD = 0x0004;
constexpr dword MSGSENT = 0x0008;
constexpr dword MSGFILE = 0x0010;
constexpr dword MSGFWD = 0x0020;
constexpr dword MSGORPHAN = 0x0040;
constexpr dword MSGKILL = 0x0080;
constexpr dword MSGLOCAL = 0x0100;
constexpr dword MSGHOLD = 0x0200;
constexpr dword MSGXX2 = 0x0400;
constexpr dword MSGFRQ = 0x0800;
constexpr dword MSGRRQ = 0x1000;
constexpr dword MSGCPT = 0x2000;
constexpr dword MSGARQ = 0x4000;
constexpr dword MSGURQ = 0x8000;
constexpr dword MSGSCANNED = 0x00010000;
constexpr dword MSGUID = 0x00020000;

constexpr int XMSG_FROM_SIZE = 36;
constexpr int XMSG_TO_SIZE = 36;
constexpr int XMSG_SUBJ_SIZE = 72;
constexpr int FTSC_DATE_SIZE = 20;
constexpr int MAX_REPLY = 9;

struct NETADDR {
  word zone;
  word net;
  word node;
  word point;
};

// A DOS date/time stamp: date word (day 0-4, month 5-8, years since 1980 9-15), then time
// word (seconds/2 0-4, minutes 5-10, hours 11-15).
struct MsgStamp {
  word date;
  word time;
};

// The message header in memory. It is never written as it stands: the formats are encoded
// field by field.
struct XMSG {
  dword attr;
  byte from[XMSG_FROM_SIZE];
  byte to[XMSG_TO_SIZE];
  byte subj[XMSG_SUBJ_SIZE];
  NETADDR orig;
  NETADDR dest;
  MsgStamp date_written;
  MsgStamp date_arrived;
  sword utc_ofs;
  UMSGID replyto;
  UMSGID replies[MAX_REPLY];
  UMSGID umsgid;
  byte __ftsc_date[FTSC_DATE_SIZE];
};

// Start-up record of MsgOpenApi.
struct _minf {
  word req_version;
  word def_zone;
  word haveshare;
  word smapi_version;
  word smapi_subversion;
};

struct AreaState;     // the base type's own state, private to the layer
struct MessageState;  // likewise for an open message

// An open area. The caller reads num_msg, cur_msg and high_msg; the rest is the layer's.
struct _msgapi {
  dword id;
  word type;
  dword num_msg;
  dword cur_msg;
  dword high_msg;
  dword high_water;
  word sz_xmsg;
  byte locked;
  byte isecho;
  AreaState* state;
};
using HAREA = _msgapi*;

// An open message.
struct _msgh {
  dword id;
  HAREA area;
  MessageState* state;
};
using HMSG = _msgh*;

// The last error of a failed call. Read it only after a call reported failure.
extern word msgapierr;

// Starts the library with the default zone for *.MSG addresses. Returns 0.
sword MsgOpenApi(_minf* minf);
// Closes every area still open (a *.MSG rewrite still in progress or held is dropped, the
// rewrites written are made durable, a changed high-water mark written), then the run's journal.
// Returns 0, or -1 if one could not be closed.
sword MsgCloseApi();

// Opens an area: `name` is the Squish base path without extension, or the *.MSG directory, in
// the DOS form of the configuration (backslashes, a trailing one for *.MSG); names are found
// regardless of case. Opening reads the Squish header and index once. Returns nullptr on failure
// (msgapierr tells why: MERR_NOENT missing, MERR_BADF damaged).
HAREA MsgOpenArea(const char* name, word mode, word type);
// Closes an area: Squish closes its open messages and flushes the index; *.MSG fails with
// MERR_EOPEN (the area stays open) while a message is open, else drops the rewrites held and not
// committed, waits for those the host is writing, makes the written ones durable with one sync
// and removes the journal, and writes a changed high-water mark to 1.MSG (in place when it is
// there). Returns 0 or -1 (MERR_NODS: a rewrite could not be written or made durable; the
// journal then stays for the next open).
sword MsgCloseArea(HAREA area);

// Locks the area against other writers (Squish: byte 0 of the .sqd, waited for about 5 seconds
// through the clock seam, then MERR_SHARE; *.MSG: nothing). Nests. Returns 0 or -1. Before a
// Squish commit under the lock writes, it checks the header on disk again when the lock has been
// held for longer than a second since the header was read: a change by another writer is read
// and this handle's changes are made on it.
sword MsgLock(HAREA area);
// MsgLock without the wait: MERR_SHARE at once while another process holds the lock.
sword MsgTryLock(HAREA area);
// Ends a MsgLock (Squish: writes the index and header changes kept since, as MsgCommitArea
// does). Returns 0 or -1 (MERR_NOLOCK).
sword MsgUnlock(HAREA area);

// The high-water mark as a message number; MsgSetHighWater stores a message number (Squish: as
// that message's UMSGID, at once; *.MSG: in 1.MSG when the area is closed, MERR_BADA when 1.MSG
// is a real message or n is above 65535).
dword MsgGetHighWater(HAREA area);
sword MsgSetHighWater(HAREA area, dword n);

// Opens message n (or MSGNUM_CUR/PREV/NEXT; 0 with MOPEN_CREATE for a new message). Squish
// numbers are dense (renumbered by kills); *.MSG numbers are file numbers, and an open of a
// number without a file fails with MERR_NOENT but still moves cur_msg there.
HMSG MsgOpenMsg(HAREA area, word mode, dword n);
// *.MSG: from now on a read (MOPEN_READ) of a message file that is shorter than a header or does
// not end with its NUL, and was written less than `seconds` ago (the clock seam's time against
// the file's), fails with MERR_SHARE: another program is still writing it. 0, the default, reads
// such files as they stand.
void MsgSetWriterWindow(dword seconds);

// Closes a message; a *.MSG rewrite (MOPEN_CREATE of an existing message) is compared with the
// message as it stands here and, where its bytes differ, written as MsgCommitArea says: at once,
// or at the commit while rewrites are held. Check the result.
sword MsgCloseMsg(HMSG msg);

// Reads the header (if xmsg), `bytes` text bytes from `offset` (if text) and up to `clen`
// control bytes (if ctxt). Returns the true number of text bytes read, or (dword)-1. Text and
// control information get a NUL after what was read where the given length leaves room; nothing
// is written past `bytes` or `clen`.
dword MsgReadMsg(HMSG msg, XMSG* xmsg, dword offset, dword bytes, byte* text, dword clen,
                 byte* ctxt);

// Writes the header (if xmsg), `textlen` text bytes (appended when `append`), the control
// information on the first write; `totlen` fixes a new Squish message's text size (never below
// `textlen`). Text is stored exactly as given. A write that does not fit fails (MERR_TOOBIG)
// instead of dropping bytes (a *.MSG replacement is kept in memory until MsgCloseMsg, up to the
// 16 MiB that a read accepts). A Squish write sets MSGUID and umsgid in the caller's header.
// Returns 0 or -1.
sword MsgWriteMsg(HMSG msg, word append, XMSG* xmsg, byte* text, dword textlen, dword totlen,
                  dword clen, byte* ctxt);

// Deletes message n (a real number, not MSGNUM_*). Squish: later messages move down by one and
// cur_msg follows; fails with MERR_SHARE when the lock cannot be had. *.MSG: a message read
// while rewrites are held is deleted only while its file still holds it; another message there
// now is left alone (0, and the area counts as renumbered: MsgAreaRenumbered). Returns 0 or -1.
sword MsgKillMsg(HAREA area, dword n);

// The text length of an open message (Squish: the capacity fixed when it was written; *.MSG:
// the bytes after the leading kludge block), or (dword)-1.
dword MsgGetTextLen(HMSG msg);
// The control-information length (Squish: as stored; *.MSG: with its NUL), or (dword)-1.
dword MsgGetCtrlLen(HMSG msg);

// Squish only: keep at most `max_msg` messages (0: no limit), the first `skip_msg` of them
// protected, when new messages are appended; `keep_days` is stored for packers. Returns 0 or -1.
sword SquishSetMaxMsg(HAREA area, dword max_msg, dword skip_msg, dword keep_days);

// Squish: the times that the area's files were found replaced by another program (a base packer
// renames a new .sqd over the old one and rewrites the .sqi in place) and opened again, whenever
// the header is checked (MsgLock, a commit); what the handle had settled since it was opened
// (attribute bits its header writes added, kills, the high-water mark) is made once more on the
// new base, by UMSGID, and nothing more is written to the old files. *.MSG: 0.
dword MsgBaseReplaced(HAREA area);
// Squish: true when the last MsgOpenMsg of the area, or the MsgReadMsg after it, failed because
// another writer removed the message since the index was read (read again under the lock, its
// UMSGID is gone): it is gone, not damaged. *.MSG: false.
bool MsgRemovedSinceRead(HAREA area);

// The number of the message with UMSGID `uid` (UID_EXACT), of the first one at or above it
// (UID_NEXT) or of the last one at or below it (UID_PREV); 0 when there is none (MERR_NOENT) or
// `type` is unknown (MERR_BADA). *.MSG: the UMSGID is the file number, so it is the number.
dword MsgUidToMsgn(HAREA area, UMSGID uid, word type);
// The UMSGID of message n; 0 (Squish) or 0xFFFFFFFF (*.MSG) with MERR_NOENT when there is none.
UMSGID MsgMsgnToUid(HAREA area, dword n);

// *.MSG: while held, a rewrite that MsgCloseMsg completes is only kept (a read still gives the
// old message, a kill drops it); MsgCommitArea writes them, and so does turning hold off (its
// result is the commit's). Squish: no effect. Returns 0 or -1.
sword MsgHoldReplacements(HAREA area, word hold);
// *.MSG: writes the rewrites kept so far, all or nothing each: their new tails go into the
// journal, which is synced, and then only the bytes that change are written in place (a rewrite
// that changes nothing writes nothing), by the host in the background where it can; the layer
// waits for a message's write before anything touches that message again, and for all of them
// when the area is closed. The journal is the area's own (halbo.jnl in its folder), or the run's
// (MsgOpenRunJournal). An area's own journal goes, its rewrites made durable, when the area is
// closed (or once the journal has grown large); the run's goes at MsgCloseRunJournal. A crash
// before that is completed from the journal by the next open of the area, or of the run's
// journal. Returns 0; or -1 with MERR_NODS when the journal could not be written (none of them
// is written then) or an in-place write failed (that message stays as it was; the others are
// done; a failure in the background shows in the area's close). Squish: under MsgLock, writes
// the index and header changes kept since the lock, then puts the frames of the messages killed
// since onto the free chain; 0, or -1 (MERR_NODS).
sword MsgCommitArea(HAREA area);

// The file that an area may keep of the caller's own in its folder, written through the journal
// (no reader of *.MSG areas takes it for a message).
constexpr char kMsgAreaFile[] = "halbo.hwm";

// *.MSG: what identifies a message: its number, the DOS date and time it was written (the date
// word, then the time word), its author and its MSGID line (without its ^A), as read.
struct MSGIDENT {
  dword number = 0;
  dword date = 0;
  std::string from;
  std::string msgid;
  bool operator==(const MSGIDENT&) const = default;
};

// *.MSG: the area's own file kMsgAreaFile is to hold `len` bytes: written whole at the next
// commit, in the same journal block as the rewrites (at once when rewrites are not held).
// `names`, if given, is the message that those bytes name: from then on it guards the file (see
// MsgGuardAreaFile). Squish: MERR_BADA. Returns 0 or -1.
sword MsgHoldAreaFile(HAREA area, const byte* bytes, dword len, const MSGIDENT* names = nullptr);

// *.MSG: the area's own file names message `id` now: before a commit writes the file anew, the
// message at id.number is read again, and where it is no longer that message (another program
// renumbered the area), the file is left as it is and the area counts as renumbered
// (MsgAreaRenumbered). Squish: MERR_BADA. Returns 0 or -1.
sword MsgGuardAreaFile(HAREA area, const MSGIDENT* id);

// *.MSG: true once this handle has found that another program renumbered the area while it was
// open: the high-water 1.MSG held another mark than the one this handle read or wrote, the
// message that guards the area's own file was no longer at its number (with no such message, a
// message file of the folder's listing was gone when it was opened), or a message file to be
// rewritten was no longer the message read. Before a commit writes a mark, it reads the mark
// (or the guarding message) again for that. From then on the handle writes no mark, neither
// into 1.MSG nor into the area's own file, and MsgGetHighWater gives the mark that the other
// program left; a rewrite whose file is no longer the message read is left out. Squish: false.
bool MsgAreaRenumbered(HAREA area);

// *.MSG: reads the area's own file kMsgAreaFile, at most `max` bytes, into *bytes (the listing
// of the folder at the open already tells whether there is one). Returns 0; or -1 with
// MERR_NOENT when there is none, MERR_BADF when it cannot be read or is larger. Squish: MERR_BADA.
sword MsgReadAreaFile(HAREA area, std::string* bytes, dword max);

// *.MSG: the host path of the area's own file, whether it is there or not; Squish: "".
std::string MsgAreaFilePath(HAREA area);

// What the opening of a *.MSG area found of the journal of an interrupted run: its rewrites
// completed, or the journal refused as damaged and put aside. Squish: always RECOVERY_NONE.
enum : word { RECOVERY_NONE = 0, RECOVERY_REPLAYED = 1, RECOVERY_REFUSED = 2 };
struct RECOVERY {
  word state = RECOVERY_NONE;
  dword applied = 0;       // REPLAYED: rewrites completed
  dword skipped = 0;       // REPLAYED: rewrites whose message is gone or no longer the same
  uint64_t tornBytes = 0;  // REPLAYED: the remains of a batch that the crash cut short, dropped
  uint64_t damagedAt = 0;  // REFUSED: the offset of the first damaged byte
  std::string journal;     // the journal's path
  std::string keptAs;      // REFUSED: where it was put aside
};
sword MsgGetRecovery(HAREA area, RECOVERY* out);

// *.MSG: from now on the areas opened take the run's journal at `path` (a folder of the
// caller's choosing, found by every run before it opens an area): MsgCommitAll commits what all
// of them hold in one journal block with one sync, their marks (a high-water 1.MSG) go into the
// same block, and their closes no longer sync. A journal that an interrupted run left at `path`
// is completed first, or refused as damaged and put aside (*report says which). The journal is
// locked while it lives. Returns 0; or -1 (msgapierr) when that journal cannot be read or
// completed, or is another run's (MERR_SHARE: it is locked): it stays, and the areas keep
// journals of their own.
sword MsgOpenRunJournal(const char* path, RECOVERY* report,
                        bool (*notes)(const std::vector<std::string>& notes) = nullptr);

// The run's journal carries the caller's notes too: MsgAddNote keeps `bytes` for the next block
// the journal writes (MsgCommitAll, or MsgWriteNotes), and the next run's MsgOpenRunJournal hands
// the notes of the whole blocks that an interrupted run left to its `notes`, in order, once their
// rewrites are done and durable and before the journal goes (it stays when `notes` returns
// false). MsgAddNote fails with MERR_BADA when no run's journal is open.
sword MsgAddNote(const std::string& bytes);
// Writes the notes kept as a block of their own, synced; 0 when there are none. 0 or -1
// (MERR_NODS: the notes are dropped).
sword MsgWriteNotes();
// The bytes of the run's journal now (0 when it holds nothing or is not on).
uint64_t MsgRunJournalSize();
// Makes what the run's journal covers durable, as its close does, and begins it anew at its next
// block (not when it must stay for the next run). 0 or -1.
sword MsgRenewRunJournal();
// The run's journal stays at its close, for the next run to complete: something it holds could
// not be done in this run.
void MsgKeepRunJournal();

// Commits what every open area holds (MsgCommitArea of each; *.MSG areas on the run's journal
// together in one block). Returns 0 or -1 (MERR_NODS).
sword MsgCommitAll();

// *.MSG: waits for every write in the background, makes the in-place writes of the run durable
// with one sync of each file system written, and removes the run's journal (kept when a rewrite
// could not be written: the next run completes it). MsgCloseApi does it too. Returns 0 or -1.
sword MsgCloseRunJournal();

// Test seam, never set in a real run: `point` is called at each step of a commit ("journaled"
// after the journal's sync, "inplace" after each in-place write, "rewritten" after a batch's
// in-place writes, "areasynced" after they are made durable (an area's, or the run's), before
// the journal goes); `tear`
// is asked before each journal write ("journal") whether to write half of it and then call `die`.
// With `oneByOne` every in-place write is done by the program itself and its step reported, where
// it would otherwise go to the host's background writes.
// `journalSpace` is the room a journal has: a block that would take it past that many bytes
// fails as on a full disk.
struct MsgTestHooks {
  void (*point)(const char* name) = nullptr;
  bool (*tear)(const char* name) = nullptr;
  void (*die)() = nullptr;
  bool oneByOne = false;
  uint64_t journalSpace = UINT64_MAX;
};
void MsgSetTestHooks(const MsgTestHooks& hooks);
