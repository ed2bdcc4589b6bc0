// SPDX-License-Identifier: GPL-2.0-or-later
// Squish bases: opening and creating, the header and the index in memory, the byte-0 lock,
// high-water mark and limits, and the frame-level helpers shared with squish_msg.cpp.
#include "msgapi/squish.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

// The lock is polled through the clock seam: 50 tries 100 ms apart, about 5 seconds.
constexpr int kLockTries = 50;
constexpr uint32_t kLockPollMillis = 100;

// The walk reads the .sqd ahead in blocks of this size; a larger read goes to the file directly.
constexpr size_t kReadAheadBlock = size_t{1} << 20;
// The index is read and decoded this many records at a time (96 KiB).
constexpr size_t kIndexChunkRecords = 8192;

bool AcquireLock(SquishArea& a, int tries = kLockTries) {
  if (!a.writable) return Fail(MERR_EACCES, false);
  for (int attempt = 0;; ++attempt) {
    LockResult r = FileLockRange(a.sqd, 0, 1, true);
    if (r == LockResult::Ok) {
      a.lockHeld = true;
      return true;
    }
    if (r == LockResult::Error || attempt + 1 >= tries) return Fail(MERR_SHARE, false);
    SleepMillis(kLockPollMillis);
  }
}

// A header read or written less than this long ago is the one on disk still, as far as a tosser
// goes: it writes without the lock only once it has tried the lock for about 5 seconds.
constexpr int64_t kHeaderFreshMillis = 1000;

void ReleaseLock(SquishArea& a) {
  if (a.lockHeld) FileUnlockRange(a.sqd, 0, 1);
  a.lockHeld = false;
  // Once the lock is gone another process may write: nothing read ahead can be trusted.
  SqDropReadAhead(a);
}

// Records of a loaded index must agree with the header: UMSGIDs ascending and below the next
// one to give out, frames inside the data area and no two messages in one place.
bool IndexValid(const std::vector<SqIdx>& records, const SqBase& h) {
  std::vector<dword> offsets;
  offsets.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const SqIdx& r = records[i];
    if (r.umsgid >= h.uid || (i > 0 && r.umsgid <= records[i - 1].umsgid)) return false;
    if (r.ofs == 0) continue;  // a message another writer is creating
    if (r.ofs < h.len || uint64_t{r.ofs} + kFrameHeaderSize + kXmsgSize > h.end_frame) {
      return false;
    }
    offsets.push_back(r.ofs);
  }
  // A base written in order has its frames in order: only one that is not needs the sort.
  if (!std::is_sorted(offsets.begin(), offsets.end())) std::sort(offsets.begin(), offsets.end());
  for (size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] - offsets[i - 1] < kFrameHeaderSize + kXmsgSize) return false;
  }
  return true;
}

// Reads `count` index records in chunks, decoded straight into *records: the file's bytes are
// never held whole, so a large index costs its records and one chunk, and a file shorter than
// the count (a damaged header) costs no more than what it holds before the read fails.
bool LoadIndex(int sqi, dword count, std::vector<SqIdx>* records) {
  records->clear();
  records->reserve(std::min<size_t>(count, kIndexChunkRecords));
  std::vector<byte> chunk(std::min<size_t>(count, kIndexChunkRecords) * kIndexRecordSize);
  for (size_t done = 0; done < count;) {
    size_t n = std::min<size_t>(count - done, kIndexChunkRecords);
    if (!IoRead(sqi, uint64_t{done} * kIndexRecordSize, chunk.data(), n * kIndexRecordSize)) {
      return false;
    }
    for (size_t i = 0; i < n; ++i) records->push_back(DecodeIndex(&chunk[i * kIndexRecordSize]));
    done += n;
  }
  return true;
}

// A record that a kill leaves where the header still counts one more message: no message.
bool IsBlankRecord(const SqIdx& r) {
  return r.ofs == 0 && r.umsgid == 0xFFFFFFFFu && r.hash == 0xFFFFFFFFu;
}

// Reads the header from disk; reloads the index when the header changed. `force` loads both.
bool LoadBase(SquishArea& a, bool force) {
  byte raw[kBaseHeaderSize];
  // The header first: unchanged since it was last read or written, nothing else is asked.
  if (!IoRead(a.sqd, 0, raw, sizeof raw)) return Fail(MERR_BADF, false);
  a.headerAt = NowMillis();
  if (!force && std::memcmp(raw, a.rawHdr, sizeof raw) == 0) return true;
  FileInfo sqdInfo;
  if (!FileLookAt(a.sqd, &sqdInfo)) return Fail(MERR_BADF, false);
  a.sqdDevice = sqdInfo.device;
  a.sqdInode = sqdInfo.inode;
  SqDropReadAhead(a);  // another writer was here
  SqBase h = DecodeBase(raw);
  if (!BaseHeaderValid(h, sqdInfo.size)) return Fail(MERR_BADF, false);
  std::vector<SqIdx> records;
  if (!LoadIndex(a.sqi, h.num_msg, &records)) return Fail(MERR_BADF, false);
  // Blank fillers that an interrupted kill left counted are no messages: they are counted out,
  // and the next commit writes the header that says so.
  size_t counted = records.size();
  records.erase(std::remove_if(records.begin(), records.end(), IsBlankRecord), records.end());
  bool blanks = records.size() != counted;
  if (blanks) h.num_msg = h.high_msg = static_cast<dword>(records.size());
  if (!IndexValid(records, h)) return Fail(MERR_BADF, false);
  a.hdr = h;
  a.committed = h;
  std::memcpy(a.rawHdr, raw, sizeof raw);
  IndexAssign(&a.index, std::move(records));
  a.indexDirty = blanks;
  a.dirtyLo = 0;
  a.dirtyHi = IndexSize(a.index);
  a.headerDirty = blanks;
  a.pendingFree.clear();
  return true;
}

bool WriteHeader(SquishArea& a) {
  byte raw[kBaseHeaderSize];
  EncodeBase(a.hdr, raw);
  if (!SqWrite(a, 0, raw, sizeof raw)) return Fail(MERR_NODS, false);
  std::memcpy(a.rawHdr, raw, sizeof raw);
  a.headerAt = NowMillis();
  return true;
}

// What this handle changed is on disk: nothing to do again on another writer's base.
void ForgetChanges(SquishArea& a) {
  a.killedSince.clear();
  a.rewrittenSince.clear();
  a.markSince = false;
}

// The number of index records that the header on disk counts.
size_t CountedOnDisk(const SquishArea& a) {
  return DecodeBase(a.rawHdr).num_msg;
}

// Cuts the .sqi to the number of messages, once the header that counts them is on disk.
bool CutIndex(SquishArea& a) {
  uint64_t want = uint64_t{IndexSize(a.index)} * kIndexRecordSize, length = 0;
  if (!FileLength(a.sqi, &length) || length <= want) return true;
  bool ok = FileResize(a.sqi, want);
  MsgTestPoint("sqwrite");
  return ok ? true : Fail(MERR_NODS, false);
}

// Another writer changed the base while this handle held it: the base is read again as that
// writer left it, and what this handle changed since its last commit is done once more on it
// (the scanned bits and headers it wrote, its kills, its mark).
bool RedoOnNewBase(SquishArea& a) {
  std::vector<UMSGID> killed;
  std::vector<std::pair<UMSGID, XMSG>> rewritten;
  killed.swap(a.killedSince);
  rewritten.swap(a.rewrittenSince);
  bool mark = a.markSince;
  UMSGID markUid = a.markUidSince;
  a.markSince = false;
  if (!LoadBase(a, true)) return false;
  for (const auto& [uid, x] : rewritten) {
    size_t k = IndexFind(a.index, uid);
    if (k < IndexSize(a.index) && !SqWriteXmsgAt(a, k, x)) return false;
  }
  for (UMSGID uid : killed) {
    size_t k = IndexFind(a.index, uid);
    // A message that the other writer killed too is gone already.
    if (k < IndexSize(a.index) && !SqKillAt(a.owner, k + 1)) return false;
  }
  if (mark) {
    a.hdr.high_water = markUid;
    a.markSince = true;
    a.markUidSince = markUid;
  }
  a.headerDirty = true;
  return true;
}

// What this handle has settled since it was opened.
size_t SettledCount(const SquishArea& a) {
  return a.settledMarks + a.settledKills.size() + (a.settledMark ? 1 : 0);
}

// True when the paths of the base still name the files that this handle has open (false too
// when one is missing: a packer between its delete and its rename).
bool FilesSame(SquishArea& a) {
  FileInfo info;
  if (!a.sqiKnown) {
    if (!FileLookAt(a.sqi, &info)) return false;
    a.sqiDevice = info.device;
    a.sqiInode = info.inode;
    a.sqiKnown = true;
  }
  bool same = PathLookAt(a.sqdPath, &info) && info.device == a.sqdDevice &&
              info.inode == a.sqdInode && PathLookAt(a.sqiPath, &info) &&
              info.device == a.sqiDevice && info.inode == a.sqiInode;
  if (same) {
    a.filesAt = NowMillis();
    a.settledAtCheck = SettledCount(a);
  }
  return same;
}

// True when the files are to be checked before the index or header is written: once they were
// last found in place more than a second ago, as the header is; before any index record is
// written (one of the old layout would damage the new index, which the packer rewrote in place);
// and before a commit of more than a few settled messages, which a replaced base would turn into
// many messages sent twice. A commit of a few marks alone, just after a check, costs nothing.
constexpr size_t kSettledUnchecked = 16;
bool FilesDue(const SquishArea& a) {
  return NowMillis() - a.filesAt >= kHeaderFreshMillis || a.indexDirty || !a.killedSince.empty() ||
         SettledCount(a) - a.settledAtCheck >= kSettledUnchecked;
}

// True when the first and the last message of the index just read are where it says: an index
// of the old layout beside a new .sqd (a packer that has renamed the one and not yet rewritten
// the other) names frames that are not there, or other messages.
bool IndexMatchesFrames(SquishArea& a) {
  size_t n = IndexSize(a.index);
  for (size_t k : {size_t{0}, n - 1}) {
    if (n == 0) break;
    SqFrame f;
    XMSG x;
    if (IndexAt(a.index, k).ofs != 0 && !SqLoadAt(a, k, &f, &x) && msgapierr != MERR_SHARE) {
      return false;
    }
  }
  return true;
}

// What this handle settled since it was opened, made once more on the base that replaced the one
// it opened, by UMSGID: the attribute bits (a message whose bits are there already is not
// written), the headers written since the last commit, the kills, the mark. A message that the
// new base no longer holds (the packer deleted it), or whose frame is not that message, is passed
// over: it is no longer this handle's to settle.
bool RedoSettled(SquishArea& a) {
  for (const SquishArea::SettledRun& run : a.settledBits) {
    size_t k = run.from == 0 ? 0 : IndexUpperBound(a.index, run.from - 1);
    for (; k < IndexSize(a.index) && IndexAt(a.index, k).umsgid <= run.to; ++k) {
      SqFrame f;
      XMSG x;
      if (!SqLoadAt(a, k, &f, &x) || (x.attr & run.bits) == run.bits) continue;
      x.attr |= run.bits;
      if (!SqWriteXmsgAt(a, k, x)) return false;
    }
  }
  std::vector<std::pair<UMSGID, XMSG>> rewritten;
  rewritten.swap(a.rewrittenSince);
  for (const auto& [uid, x] : rewritten) {
    size_t k = IndexFind(a.index, uid);
    SqFrame f;
    XMSG now;
    if (k < IndexSize(a.index) && SqLoadAt(a, k, &f, &now) && !SqWriteXmsgAt(a, k, x)) {
      return false;
    }
  }
  std::vector<UMSGID> kills;
  kills.swap(a.settledKills);
  a.killedSince.clear();
  bool ok = true;
  for (UMSGID uid : kills) {
    size_t k = IndexFind(a.index, uid);
    if (k < IndexSize(a.index) && !SqKillAt(a.owner, k + 1)) {
      ok = false;
      break;
    }
  }
  a.settledKills = std::move(kills);  // all of them settled, whether killed now or before
  if (!ok) return false;
  if (a.settledMark) {
    a.hdr.high_water = a.settledMarkUid;
    a.markSince = true;
    a.markUidSince = a.settledMarkUid;
  }
  a.headerDirty = true;
  return true;
}

// The base at the paths is no longer the one this handle has open (a packer replaced it): the
// file that was replaced is opened in its place, under the lock where this handle held it, the
// base is read from the new files, and what this handle settled is made on it. Nothing is ever
// written through the old descriptor again. A base still being replaced (a file missing, a
// header or index that does not hold together, an index of the old layout) is waited for as a
// lock is, then left to its writer: MERR_SHARE.
bool Reopen(SquishArea& a) {
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    if (attempt > 0) SleepMillis(kLockPollMillis);
    FileInfo d, i;
    if (!PathLookAt(a.sqdPath, &d) || !PathLookAt(a.sqiPath, &i)) continue;
    // A descriptor of a file that is still the base stays: closing another descriptor of it
    // would drop this process's lock on it.
    bool newSqd = d.device != a.sqdDevice || d.inode != a.sqdInode;
    bool newSqi = !a.sqiKnown || i.device != a.sqiDevice || i.inode != a.sqiInode;
    FileAccess access = a.writable ? FileAccess::ReadWrite : FileAccess::Read;
    int sqd = newSqd ? FileOpenPlain(a.sqdPath, access) : a.sqd;
    int sqi = newSqi ? FileOpenPlain(a.sqiPath, access) : a.sqi;
    bool ok = sqd >= 0 && sqi >= 0;
    if (ok && newSqd && a.lockHeld) ok = FileLockRange(sqd, 0, 1, true) == LockResult::Ok;
    // The new base is read on the side: one that does not hold together leaves this handle as
    // it was, its changes kept for the next try.
    SquishArea fresh;
    fresh.sqdPath = a.sqdPath;
    fresh.sqiPath = a.sqiPath;
    fresh.writable = a.writable;
    fresh.sqd = sqd;
    fresh.sqi = sqi;
    ok = ok && LoadBase(fresh, true) && IndexMatchesFrames(fresh);
    fresh.sqd = fresh.sqi = -1;  // the descriptors are not its to close
    if (!ok) {
      if (newSqd && sqd >= 0) FileClose(sqd);  // its lock, if taken, goes with it
      if (newSqi && sqi >= 0) FileClose(sqi);
      continue;
    }
    SqDropReadAhead(a);
    if (newSqd) FileClose(a.sqd);  // the lock on the old file goes with it
    if (newSqi) FileClose(a.sqi);
    a.sqd = sqd;
    a.sqi = sqi;
    a.sqdDevice = fresh.sqdDevice;
    a.sqdInode = fresh.sqdInode;
    a.hdr = fresh.hdr;
    a.committed = fresh.committed;
    std::memcpy(a.rawHdr, fresh.rawHdr, sizeof a.rawHdr);
    a.index = std::move(fresh.index);
    a.indexDirty = fresh.indexDirty;
    a.dirtyLo = fresh.dirtyLo;
    a.dirtyHi = fresh.dirtyHi;
    a.headerDirty = fresh.headerDirty;
    a.headerAt = fresh.headerAt;
    a.pendingFree.clear();  // frames of the old file
    a.sqiDevice = i.device;
    a.sqiInode = i.inode;
    a.sqiKnown = true;
    a.filesAt = NowMillis();
    ++a.reopened;
    if (!RedoSettled(a)) return false;
    a.settledAtCheck = SettledCount(a);
    return true;
  }
  return Fail(MERR_SHARE, false);
}

// Checks that the paths of the base still name its open files where that is due; a base that
// was replaced is opened again and this handle's settled changes made on it.
bool CheckFiles(SquishArea& a, bool due) {
  if (!due || FilesSame(a)) return true;
  return Reopen(a);
}

// Checks that the base on disk is still the one this handle last read or wrote, before anything
// is written over it; where another writer changed it, its changes are read and ours done again
// on them. A base that keeps changing under us is left to its writer: MERR_SHARE.
bool CheckOnDisk(SquishArea& a) {
  constexpr int kTries = 4;
  for (int i = 0; i < kTries; ++i) {
    byte raw[kBaseHeaderSize];
    if (!IoRead(a.sqd, 0, raw, sizeof raw)) return Fail(MERR_BADF, false);
    if (std::memcmp(raw, a.rawHdr, sizeof raw) == 0) {
      a.headerAt = NowMillis();
      return true;
    }
    if (!RedoOnNewBase(a)) return false;
  }
  return Fail(MERR_SHARE, false);
}

// Opens one file of a base at its exact name, else at the one name of its folder that differs
// only in case: the open itself is the look, so a base found as written costs no other call.
int OpenBaseFile(std::string* path, FileAccess access, FileError* e) {
  int fd = FileOpenPlain(*path, access, e);
  if (fd >= 0 || *e != FileError::NotFound) return fd;
  std::string found = FindExisting(*path);
  if (found == *path) return -1;
  *path = found;
  return FileOpenPlain(*path, access, e);
}

// Opens both files of an existing base; false with MERR_NOENT when one is missing.
bool OpenFiles(SquishArea& a, const std::string& base) {
  a.sqdPath = base + ".sqd";
  a.sqiPath = base + ".sqi";
  FileError e1 = FileError::None, e2 = FileError::None;
  a.writable = true;
  a.sqd = OpenBaseFile(&a.sqdPath, FileAccess::ReadWrite, &e1);
  if (a.sqd < 0 && e1 == FileError::Other) {  // a base we may only read
    a.writable = false;
    a.sqd = OpenBaseFile(&a.sqdPath, FileAccess::Read, &e1);
  }
  if (a.sqd >= 0) {
    a.sqi = OpenBaseFile(&a.sqiPath, a.writable ? FileAccess::ReadWrite : FileAccess::Read, &e2);
  }
  if (a.sqd >= 0 && a.sqi >= 0) return true;
  FileError e = a.sqd < 0 ? e1 : e2;
  return Fail(e == FileError::NotFound ? MERR_NOENT : MERR_BADF, false);
}

// Creates a new empty base: the 256-byte header and an empty index, both created exclusively.
bool CreateFiles(SquishArea& a, const std::string& base, bool echo) {
  if (PathExists(base + ".sqd") || PathExists(base + ".sqi")) return Fail(MERR_NOENT, false);
  size_t slash = base.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectoryTree(base.substr(0, slash))) {
    return Fail(MERR_NOENT, false);
  }
  unsigned perms = echo ? 0666 : 0660;
  a.sqdPath = base + ".sqd";
  a.sqiPath = base + ".sqi";
  a.writable = true;
  a.sqd =
      FileOpen(a.sqdPath, FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Exclusive, perms);
  if (a.sqd < 0) return Fail(MERR_NOENT, false);
  a.hdr = SqBase{};
  SetField(a.hdr.base, sizeof a.hdr.base, base);  // the path as given, for tools that show it
  bool ok = WriteHeader(a);
  if (ok) {
    a.sqi = FileOpen(a.sqiPath, FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Exclusive,
                     perms);
    ok = a.sqi >= 0;
    if (!ok) msgapierr = MERR_NOENT;
  }
  if (!ok) {  // nothing half-made stays behind
    FileClose(a.sqd);
    a.sqd = -1;
    RemoveFile(a.sqdPath);
  }
  return ok;
}

ReadAhead g_ahead;  // the one block of all open areas

}  // namespace

SquishArea::~SquishArea() {
  SqDropReadAhead(*this);
  if (lockHeld) FileUnlockRange(sqd, 0, 1);
  if (sqi >= 0) FileClose(sqi);
  if (sqd >= 0) FileClose(sqd);
}

SquishArea& Sq(HAREA area) {
  return *area->state->squish;
}

void SqSyncFields(HAREA area) {
  const SquishArea& a = Sq(area);
  area->num_msg = a.hdr.num_msg;
  area->high_msg = a.hdr.high_msg;
  area->high_water = a.hdr.high_water;
  if (area->cur_msg > area->num_msg) area->cur_msg = area->num_msg;
}

std::unique_ptr<SquishArea> SquishOpenArea(const std::string& base, word mode, bool echo,
                                           HAREA area) {
  auto a = std::make_unique<SquishArea>();
  bool ok = false;
  if (mode != MSGAREA_CREATE) ok = OpenFiles(*a, base) && LoadBase(*a, true);
  if (!ok && mode != MSGAREA_NORMAL && (mode == MSGAREA_CREATE || msgapierr == MERR_NOENT)) {
    if (a->sqd >= 0) FileClose(a->sqd);
    if (a->sqi >= 0) FileClose(a->sqi);
    a->sqd = a->sqi = -1;
    ok = CreateFiles(*a, base, echo) && LoadBase(*a, true);
  }
  if (!ok) return nullptr;
  a->filesAt = NowMillis();
  a->owner = area;
  area->type = MSGTYPE_SQUISH;
  area->sz_xmsg = kXmsgSize;
  area->cur_msg = 0;
  area->num_msg = area->high_msg = a->hdr.num_msg;
  area->high_water = a->hdr.high_water;
  return a;
}

sword SquishCloseArea(HAREA area) {
  SquishArea& a = Sq(area);
  bool ok = !a.lockHeld || SqFlush(a);
  ReleaseLock(a);
  a.lockCount = 0;
  bool closedIndex = FileClose(a.sqi);
  bool closed = FileClose(a.sqd) && closedIndex;
  a.sqi = a.sqd = -1;
  if (!ok) return -1;
  return closed ? 0 : Fail(MERR_NODS, sword{-1});
}

sword SquishLock(HAREA area, bool wait) {
  SquishArea& a = Sq(area);
  if (a.lockCount > 0) {
    ++a.lockCount;
    return 0;
  }
  if (!AcquireLock(a, wait ? kLockTries : 1)) return -1;
  // Taken again after a while (the end of a loan), the base may be another one.
  if (!CheckFiles(a, NowMillis() - a.filesAt >= kHeaderFreshMillis) || !LoadBase(a, false)) {
    ReleaseLock(a);
    return -1;
  }
  a.lockCount = 1;
  area->locked = 1;
  SqSyncFields(area);
  return 0;
}

sword SquishUnlock(HAREA area) {
  SquishArea& a = Sq(area);
  if (a.lockCount == 0) return Fail(MERR_NOLOCK, sword{-1});
  if (--a.lockCount > 0) return 0;
  area->locked = 0;
  bool ok = SqFlush(a);
  ReleaseLock(a);
  SqSyncFields(area);
  return ok ? 0 : -1;
}

sword SquishCommit(HAREA area) {
  SquishArea& a = Sq(area);
  if (a.lockCount == 0) return 0;
  bool ok = SqFlush(a);
  SqSyncFields(area);
  return ok ? 0 : -1;
}

bool SqReadAgain(SquishArea& a) {
  if (a.lockCount > 0) return CheckOnDisk(a);
  if (a.writable && !AcquireLock(a)) return false;
  bool ok = CheckFiles(a, NowMillis() - a.filesAt >= kHeaderFreshMillis) && LoadBase(a, false);
  ReleaseLock(a);
  return ok;
}

dword SquishReopened(HAREA area) {
  return Sq(area).reopened;
}

bool SquishRemovedSinceRead(HAREA area) {
  return Sq(area).lastGone;
}

bool SqBeginExclusive(SquishArea& a) {
  // Under MsgLock a base read more than a second ago is checked before a frame is changed: a
  // tosser that gave up waiting may have purged it meanwhile and given a message's frame to
  // another, and the frames read ahead are those from before.
  if (a.lockCount > 0) {
    int64_t now = NowMillis();
    return CheckFiles(a, now - a.filesAt >= kHeaderFreshMillis) &&
           (now - a.headerAt < kHeaderFreshMillis || CheckOnDisk(a));
  }
  if (!AcquireLock(a)) return false;
  if (!CheckFiles(a, NowMillis() - a.filesAt >= kHeaderFreshMillis) || !LoadBase(a, false)) {
    ReleaseLock(a);
    return false;
  }
  return true;
}

void SqAbort(SquishArea& a) {
  if (a.commitFailed) {
    // The change is complete in memory and partly on disk: keep it, the next commit retries.
    a.commitFailed = false;
    return;
  }
  // Nothing was committed: the header goes back to what the last commit left. The index in
  // memory is only changed after every frame write of a call has succeeded.
  a.hdr = a.committed;
}

void SqEndExclusive(SquishArea& a) {
  if (a.lockCount == 0) ReleaseLock(a);
}

void SqMarkIndex(SquishArea& a, size_t lo, size_t hi) {
  if (!a.indexDirty) {
    a.dirtyLo = lo;
    a.dirtyHi = hi;
  } else {
    a.dirtyLo = std::min(a.dirtyLo, lo);
    a.dirtyHi = std::max(a.dirtyHi, hi);
  }
  a.indexDirty = true;
}

bool SqFlushIndex(SquishArea& a) {
  if (!a.indexDirty) return true;
  size_t size = IndexSize(a.index);
  size_t lo = std::min(a.dirtyLo, size);
  // Past the new end, up to what the header on disk counts, blank fillers, so that this header
  // finds a whole index until the new one is written.
  size_t hi = std::max(std::min(a.dirtyHi, size), CountedOnDisk(a));
  if (lo < hi) {
    static const SqIdx kBlank{0, 0xFFFFFFFFu, 0xFFFFFFFFu};
    std::vector<byte> bytes((hi - lo) * kIndexRecordSize);
    for (size_t i = lo; i < hi; ++i) {
      EncodeIndex(i < size ? IndexAt(a.index, i) : kBlank, &bytes[(i - lo) * kIndexRecordSize]);
    }
      bool ok = IoWrite(a.sqi, uint64_t{lo} * kIndexRecordSize, bytes.data(), bytes.size());
    MsgTestPoint("sqwrite");
    if (!ok) return Fail(MERR_NODS, false);
  }
  a.indexDirty = false;
  return true;
}

bool SqCommit(SquishArea& a) {
  a.headerDirty = true;
  if (a.lockCount > 0) {
    a.committed = a.hdr;
    return true;
  }
  bool ok = SqFlush(a);
  a.commitFailed = !ok;
  return ok;
}

bool SqFlush(SquishArea& a) {
  if (!a.indexDirty && !a.headerDirty && a.pendingFree.empty()) {
    ForgetChanges(a);
    return true;
  }
  // Under MsgLock the base may have been read long ago; a call that took the lock for itself, or
  // a hold shorter than a tosser's wait, has read or written the header just now. Its files are
  // checked first: a header read through a replaced descriptor tells nothing of the base.
  if (!CheckFiles(a, FilesDue(a))) return false;
  if (NowMillis() - a.headerAt >= kHeaderFreshMillis && !CheckOnDisk(a)) return false;
  // The index goes first: a header never counts records that are not on disk yet.
  bool indexChanged = a.indexDirty;
  if (!SqFlushIndex(a)) return false;
  if ((a.headerDirty || !a.pendingFree.empty()) && !WriteHeader(a)) return false;
  a.headerDirty = false;
  if (indexChanged && !CutIndex(a)) return false;
  // Only now does no index on disk name the killed messages' frames.
  if (!a.pendingFree.empty()) {
    std::vector<std::pair<dword, SqFrame>> frees;
    frees.swap(a.pendingFree);
    for (const auto& [ofs, f] : frees) {
      if (!SqFreeFrame(a, ofs, f)) return false;  // the rest stay out of the chain: space, no more
    }
    if (!WriteHeader(a)) return false;
  }
  a.committed = a.hdr;
  ForgetChanges(a);
  return true;
}

dword SquishGetHighWater(HAREA area) {
  SquishArea& a = Sq(area);
  if (a.hdr.high_water == 0) return 0;
  return static_cast<dword>(IndexUpperBound(a.index, a.hdr.high_water));
}

sword SquishSetHighWaterMark(HAREA area, dword n) {
  SquishArea& a = Sq(area);
  if (n > a.hdr.num_msg || n > IndexSize(a.index)) return Fail(MERR_NOENT, sword{-1});
  // The mark is message n as the caller saw the base, whatever the base read again numbers it
  // (or whether it holds it still).
  UMSGID mark = n != 0 ? IndexAt(a.index, n - 1).umsgid : 0;
  if (!SqBeginExclusive(a)) return -1;
  bool ok = true;
  // The mark it holds already is not written again.
  if (mark != a.hdr.high_water) {
    a.hdr.high_water = mark;
    a.markSince = true;
    a.markUidSince = mark;
    a.settledMark = true;
    a.settledMarkUid = mark;
    ok = SqCommit(a);
    if (!ok) SqAbort(a);
  }
  SqEndExclusive(a);
  SqSyncFields(area);
  return ok ? 0 : -1;
}

sword SquishSetLimits(HAREA area, dword maxMsg, dword skipMsg, dword keepDays) {
  SquishArea& a = Sq(area);
  if (!SqBeginExclusive(a)) return -1;
  a.hdr.max_msg = maxMsg;
  a.hdr.skip_msg = skipMsg;
  a.hdr.keep_days = static_cast<word>(keepDays);
  bool ok = SqCommit(a);
  if (!ok) SqAbort(a);
  SqEndExclusive(a);
  SqSyncFields(area);
  return ok ? 0 : -1;
}

bool SqFrameValid(const SquishArea& a, dword ofs, const SqFrame& f) {
  const SqBase& h = a.hdr;
  auto linkOk = [&](dword link) { return link == 0 || (link >= h.len && link < h.end_frame); };
  return f.id == kFrameId && ofs >= h.len &&
         uint64_t{ofs} + kFrameHeaderSize + f.frame_length <= h.end_frame && linkOk(f.next) &&
         linkOk(f.prev) && f.next != ofs && f.prev != ofs;
}

bool SqMessageFrameValid(const SquishArea& a, dword ofs, const SqFrame& f) {
  return SqFrameValid(a, ofs, f) && f.msg_length <= f.frame_length && f.msg_length >= kXmsgSize &&
         f.clen <= f.msg_length - kXmsgSize;
}

namespace {

bool ReadCached(const SquishArea& a, uint64_t ofs, void* buf, size_t n) {
  const ReadAhead& c = g_ahead;
  if (c.owner != &a || c.length == 0 || ofs < c.start || ofs + n > c.start + c.length) {
    return false;
  }
  std::memcpy(buf, c.bytes.data() + (ofs - c.start), n);
  return true;
}

}  // namespace

bool SqRead(SquishArea& a, uint64_t ofs, void* buf, size_t n) {
  return n == 0 || ReadCached(a, ofs, buf, n) || IoRead(a.sqd, ofs, buf, n);
}

bool SqReadMessage(SquishArea& a, uint64_t frame, uint64_t ofs, void* buf, size_t n) {
  ReadAhead& c = g_ahead;
  if (n == 0 || ReadCached(a, ofs, buf, n)) return true;
  uint64_t end = a.hdr.end_frame;
  bool fill = a.lockCount > 0 && a.lockHeld && frame >= a.hdr.len && frame <= ofs &&
              ofs + n <= end && ofs + n - frame <= kReadAheadBlock / 2;
  if (!fill) return IoRead(a.sqd, ofs, buf, n);
  // The block begins at the frame; a walk that went down below the block ends it there.
  uint64_t start = frame;
  if (c.owner == &a && c.length > 0 && frame < c.start) {
    start = ofs + n > kReadAheadBlock ? ofs + n - kReadAheadBlock : 0;
    start = std::max<uint64_t>(start, a.hdr.len);
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(end - start, kReadAheadBlock));
  if (c.bytes.size() < want) c.bytes.resize(want);
  c.owner = &a;
  c.length = 0;
  size_t got = 0;
  if (!IoReadSome(a.sqd, start, c.bytes.data(), want, &got)) return false;
  c.start = start;
  c.length = got;
  return ReadCached(a, ofs, buf, n);  // false: the file is shorter than its header says
}

bool SqWrite(SquishArea& a, uint64_t ofs, const void* buf, size_t n) {
  bool ok = IoWrite(a.sqd, ofs, buf, n);
  MsgTestPoint("sqwrite");
  ReadAhead& c = g_ahead;
  if (c.owner != &a || c.length == 0) return ok;
  if (!ok) {
    SqDropReadAhead(a);  // what the file holds there now is not known
    return false;
  }
  uint64_t lo = std::max(ofs, c.start), hi = std::min(ofs + n, c.start + c.length);
  if (lo < hi) {
    std::memcpy(c.bytes.data() + (lo - c.start), static_cast<const byte*>(buf) + (lo - ofs),
                static_cast<size_t>(hi - lo));
  }
  return true;
}

void SqDropReadAhead(SquishArea& a) {
  if (g_ahead.owner != &a) return;
  g_ahead.length = 0;
  g_ahead.owner = nullptr;
}

bool SqReadFrame(SquishArea& a, dword ofs, SqFrame* f) {
  byte raw[kFrameHeaderSize];
  if (ofs < a.hdr.len || uint64_t{ofs} + kFrameHeaderSize > a.hdr.end_frame ||
      !SqRead(a, ofs, raw, sizeof raw)) {
    return Fail(MERR_BADF, false);
  }
  *f = DecodeFrame(raw);
  return SqFrameValid(a, ofs, *f) ? true : Fail(MERR_BADF, false);
}

bool SqWriteFrameHeader(SquishArea& a, dword ofs, const SqFrame& f) {
  byte raw[kFrameHeaderSize];
  EncodeFrame(f, raw);
  return SqWrite(a, ofs, raw, sizeof raw) ? true : Fail(MERR_NODS, false);
}

bool SqSetLink(SquishArea& a, dword ofs, bool next, dword value) {
  SqFrame f;
  return SqReadFrame(a, ofs, &f) && SqWriteLink(a, ofs, next, value);
}

bool SqWriteLink(SquishArea& a, dword ofs, bool next, dword value) {
  byte raw[4];
  PutDword(raw, value);
  return SqWrite(a, uint64_t{ofs} + (next ? 4 : 8), raw, sizeof raw) ? true
                                                                     : Fail(MERR_NODS, false);
}

size_t IndexSize(const IndexBuffer& ix) {
  return ix.buf.size() - (ix.gapEnd - ix.gapStart);
}

const SqIdx& IndexAt(const IndexBuffer& ix, size_t i) {
  return i < ix.gapStart ? ix.buf[i] : ix.buf[i + (ix.gapEnd - ix.gapStart)];
}

void IndexSet(IndexBuffer* ix, size_t i, const SqIdx& r) {
  (i < ix->gapStart ? ix->buf[i] : ix->buf[i + (ix->gapEnd - ix->gapStart)]) = r;
}

namespace {

void MoveGap(IndexBuffer* ix, size_t pos) {
  if (pos < ix->gapStart) {
    size_t n = ix->gapStart - pos;
    std::move_backward(ix->buf.begin() + static_cast<ptrdiff_t>(pos),
                       ix->buf.begin() + static_cast<ptrdiff_t>(ix->gapStart),
                       ix->buf.begin() + static_cast<ptrdiff_t>(ix->gapEnd));
    ix->gapStart -= n;
    ix->gapEnd -= n;
  } else if (pos > ix->gapStart) {
    size_t n = pos - ix->gapStart;
    std::move(ix->buf.begin() + static_cast<ptrdiff_t>(ix->gapEnd),
              ix->buf.begin() + static_cast<ptrdiff_t>(ix->gapEnd + n),
              ix->buf.begin() + static_cast<ptrdiff_t>(ix->gapStart));
    ix->gapStart += n;
    ix->gapEnd += n;
  }
}

}  // namespace

void IndexErase(IndexBuffer* ix, size_t i) {
  MoveGap(ix, i);
  ++ix->gapEnd;
}

void IndexPush(IndexBuffer* ix, const SqIdx& r) {
  MoveGap(ix, IndexSize(*ix));
  if (ix->gapStart < ix->gapEnd) {
    ix->buf[ix->gapStart++] = r;
  } else {
    ix->buf.push_back(r);
    ix->gapStart = ix->gapEnd = ix->buf.size();
  }
}

void IndexAssign(IndexBuffer* ix, std::vector<SqIdx> records) {
  ix->buf = std::move(records);
  ix->gapStart = ix->gapEnd = ix->buf.size();
}

size_t IndexUpperBound(const IndexBuffer& ix, UMSGID uid) {
  size_t lo = 0, hi = IndexSize(ix);
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (IndexAt(ix, mid).umsgid <= uid) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

size_t IndexFind(const IndexBuffer& ix, UMSGID uid) {
  size_t pos = IndexUpperBound(ix, uid);
  if (pos > 0 && IndexAt(ix, pos - 1).umsgid == uid) return pos - 1;
  return IndexSize(ix);
}

dword SquishUidToMsgn(HAREA area, UMSGID uid, word type) {
  const IndexBuffer& ix = Sq(area).index;
  size_t size = IndexSize(ix), n = 0;
  if (type == UID_EXACT) {
    size_t k = IndexFind(ix, uid);
    n = k < size ? k + 1 : 0;
  } else if (type == UID_PREV) {
    n = IndexUpperBound(ix, uid);  // the count at or below uid is the last one's number
  } else {
    size_t below = uid == 0 ? 0 : IndexUpperBound(ix, uid - 1);
    n = below < size ? below + 1 : 0;
  }
  return n != 0 ? static_cast<dword>(n) : Fail(MERR_NOENT, dword{0});
}

UMSGID SquishMsgnToUid(HAREA area, dword n) {
  const IndexBuffer& ix = Sq(area).index;
  if (n == 0 || n > IndexSize(ix)) return Fail(MERR_NOENT, UMSGID{0});
  return IndexAt(ix, n - 1).umsgid;
}
