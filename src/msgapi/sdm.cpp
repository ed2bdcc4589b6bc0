// SPDX-License-Identifier: GPL-2.0-or-later
// *.MSG areas: the folder and its message files, numbering by file number, the high-water
// message 1.MSG, and killing messages.
#include "msgapi/sdm.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "msgapi/crc32c.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/writequeue.h"

namespace {

constexpr char kMarkName[] = "-=|smapi internal|=-";
constexpr char kOldMarkName[] = "-=|\xA0SquishMail\xA0|=-";
constexpr char kMarkSubject[] = "High wadda' mark";
constexpr char kMarkBody[] =
    "NOECHO\r\rThis message only holds the high-water mark of this area: the number of the\r"
    "last message that the echomail programs have scanned. Please leave it in place.\r";
constexpr dword kMarkAttr = MSGPRIVATE | MSGREAD | MSGSENT | MSGLOCAL;
constexpr uint64_t kMarkOffset = 184;  // the reply-to field of its header
// Rewrites are made durable and the journal begun anew once it holds this much, so that a big
// area's journal, or a run's, stays small.
constexpr uint64_t kJournalSyncBytes = 32u << 20;
// What the cache of messages read for their rewrites may hold, all open areas together.
constexpr size_t kCacheBytes = 8u << 20;

// The areas whose rewrites the host may be writing, by their serial numbers.
std::unordered_map<uint32_t, SdmArea*> g_writers;
uint32_t g_nextSerial = 0;
// Every open area, in the order they were opened.
std::vector<SdmArea*> g_areas;
// What the open areas keep for their rewrites to come, all of them together: descriptors (within
// a budget that leaves room for everything else the process opens) and bytes.
size_t g_openFds = 0;
size_t g_fdBudget = 0;
size_t g_cacheBytes = 0;

// The run's journal, shared by every area opened while it is on: one block a commit of all of
// them, and their in-place writes made durable once, at its close.
struct RunJournal {
  bool on = false;
  JournalWriter writer;
  std::vector<std::string> unsynced;  // a folder of each file system with writes not yet durable
  std::vector<uint64_t> systems;      // those file systems
  bool keep = false;  // a rewrite could not be written nor put back: the next run completes it
  std::vector<std::string> notes;  // the caller's, for the next block
};
RunJournal g_run;
// Numbers from here up are the special MSGNUM_* values, never files.
constexpr uint64_t kMaxFileNumber = 0xFFFFFFF0u;

// The number of a message file name: decimal digits, then ".msg" in any case.
bool FileNumber(const std::string& name, dword* n) {
  if (name.size() < 5 || name.size() > 14) return false;
  std::string_view ext = std::string_view(name).substr(name.size() - 4);
  if (ext[0] != '.' || (ext[1] | 0x20) != 'm' || (ext[2] | 0x20) != 's' || (ext[3] | 0x20) != 'g') {
    return false;
  }
  uint64_t v = 0;
  for (size_t i = 0; i + 4 < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  if (v == 0 || v >= kMaxFileNumber) return false;
  *n = static_cast<dword>(v);
  return true;
}

bool Canonical(const SdmFile& f) {
  return f.name == std::to_string(f.number) + ".msg";
}

// Reads the 190-byte header of a file (its exact host path); false when it cannot be read whole,
// a folder's included.
bool ReadHeader(const std::string& path, byte* header) {
  int fd = FileOpenPlain(path, FileAccess::Read);
  if (fd < 0) return false;
  bool ok = IoRead(fd, 0, header, kMsgHeaderSize);
  FileClose(fd);
  return ok;
}

void Scan(SdmArea& a, const std::vector<std::string>& names) {
  a.files.clear();
  for (const std::string& name : names) {
    SdmFile f;
    if (FileNumber(name, &f.number)) {
      f.name = name;
      a.files.push_back(f);
    }
  }
  // Sorted by number; where two names give one number (1.msg and 1.MSG), the lower-case name,
  // else the first in name order, is the message.
  std::sort(a.files.begin(), a.files.end(), [](const SdmFile& x, const SdmFile& y) {
    if (x.number != y.number) return x.number < y.number;
    if (Canonical(x) != Canonical(y)) return Canonical(x);
    return x.name < y.name;
  });
  a.files.erase(
      std::unique(a.files.begin(), a.files.end(),
                  [](const SdmFile& x, const SdmFile& y) { return x.number == y.number; }),
      a.files.end());
  a.markFile = false;
  if (!a.files.empty() && a.files[0].number == 1) {
    byte header[kMsgHeaderSize];
    if (ReadHeader(SdmPath(a, a.files[0].name), header) && IsMarkHeader(header)) {
      a.markFile = true;
      a.markName = a.files[0].name;
      a.mark = GetWord(header + kMarkOffset);
      a.markSeen = a.mark;
      a.files.erase(a.files.begin());
    }
  }
}

// True when `names` holds `name`, in any case.
bool Listed(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(), [name](const std::string& n) {
    return n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0;
  });
}

void SyncFields(HAREA area, const SdmArea& a) {
  area->num_msg = static_cast<dword>(a.files.size());
  area->high_msg = a.files.empty() ? 0 : a.files.back().number;
}

// Puts the mark into the high-water message in place: two bytes, which a sector holds whole.
// Returns false when the message is not there as it was found (then it is written anew).
// A mark that another program moved since this handle read or wrote it stays as it is.
bool PutMarkInPlace(SdmArea& a) {
  int fd = FileOpenPlain(SdmPath(a, a.markName), FileAccess::ReadWrite);
  if (fd < 0) return false;
  byte mark[2];
  if (!IoRead(fd, kMarkOffset, mark, sizeof mark)) {
    FileClose(fd);
    return false;
  }
  bool ok = true;
  if (GetWord(mark) != a.markSeen) {
    a.renumbered = true;
    a.mark = a.markSeen = GetWord(mark);
  } else {
    PutWord(mark, static_cast<word>(a.mark));
    ok = IoWrite(fd, kMarkOffset, mark, sizeof mark);
    if (ok) a.markSeen = a.mark;
  }
  ok = FileClose(fd) && ok;
  if (ok) a.markChanged = false;
  return ok;
}

// A new high-water message holding the area's mark.
std::vector<byte> MarkMessageBytes(const SdmArea& a) {
  XMSG x{};
  SetField(x.from, XMSG_FROM_SIZE, kMarkName);
  SetField(x.to, XMSG_TO_SIZE, kMarkName);
  SetField(x.subj, XMSG_SUBJ_SIZE, kMarkSubject);
  x.orig.zone = x.dest.zone = DefaultZone();
  x.date_written = x.date_arrived = StampNow();
  x.replyto = a.mark;
  x.attr = kMarkAttr;
  std::vector<byte> bytes(kMsgHeaderSize);
  EncodeMsgHeader(x, bytes.data());
  bytes.insert(bytes.end(), kMarkBody, kMarkBody + sizeof kMarkBody);  // with its NUL
  return bytes;
}

// Writes the high-water message 1.MSG: the mark in place when the message is there, else a new
// one through a temporary file, so that a half-written 1.MSG never stands.
bool WriteMarkMessage(SdmArea& a) {
  if (a.markFile && PutMarkInPlace(a)) return true;
  std::string path = a.markFile ? SdmPath(a, a.markName) : SdmPath(a, "1.msg");
  if (!a.markFile && PathExists(path)) {
    // Someone made a 1.MSG since the area was opened: overwrite only a high-water message.
    path = FindExisting(path);
    if (!MarkFileWritable(path)) return Fail(MERR_BADA, false);
  }
  std::vector<byte> bytes = MarkMessageBytes(a);
  std::string temp = SdmPath(a, "1.$$$");
  int fd = FileOpen(temp, FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Truncate,
                    a.echo ? 0666 : 0660);
  if (fd < 0) return Fail(MERR_NODS, false);
  bool ok = IoWrite(fd, 0, bytes.data(), bytes.size());
  // On disk before the rename: a 1.MSG left empty by a power cut would lose the mark, and the
  // area would be sent again from its first message.
  ok = ok && FileSync(fd);
  ok = FileClose(fd) && ok;
  if (ok && PathExists(path)) CopyPermissions(path, temp);
  ok = ok && RenameFile(temp, path);
  if (!ok) {
    RemoveFile(temp);
    return Fail(MERR_NODS, false);
  }
  size_t slash = path.find_last_of('/');
  a.markName = slash == std::string::npos ? path : path.substr(slash + 1);
  a.markFile = true;
  a.markChanged = false;
  a.markSeen = a.mark;
  return true;
}

}  // namespace

SdmArea& Sdm(HAREA area) {
  return *area->state->sdm;
}

std::string SdmPath(const SdmArea& a, const std::string& name) {
  return a.dir + "/" + name;
}

const SdmFile* SdmFind(const SdmArea& a, dword n) {
  auto it = std::lower_bound(a.files.begin(), a.files.end(), n,
                             [](const SdmFile& f, dword v) { return f.number < v; });
  return it != a.files.end() && it->number == n ? &*it : nullptr;
}

SdmFile* SdmFind(SdmArea& a, dword n) {
  return const_cast<SdmFile*>(SdmFind(static_cast<const SdmArea&>(a), n));
}

void SdmAddFile(HAREA area, dword n, const std::string& name) {
  SdmArea& a = Sdm(area);
  auto it = std::lower_bound(a.files.begin(), a.files.end(), n,
                             [](const SdmFile& f, dword v) { return f.number < v; });
  if (it == a.files.end() || it->number != n) a.files.insert(it, SdmFile{n, name});
  SyncFields(area, a);
}

void SdmRemoveFile(HAREA area, dword n) {
  SdmArea& a = Sdm(area);
  a.files.erase(std::remove_if(a.files.begin(), a.files.end(),
                               [n](const SdmFile& f) { return f.number == n; }),
                a.files.end());
  SyncFields(area, a);
}

bool IsMarkHeader(const byte* header) {
  std::string_view from = FieldText(header, XMSG_FROM_SIZE);
  return from == kMarkName || from == kOldMarkName;
}

std::unique_ptr<SdmArea> SdmOpenArea(const std::string& dir, word mode, bool echo, HAREA area) {
  auto a = std::make_unique<SdmArea>();
  a->echo = echo;
  // The folder is read once, under its name as given first: the listing is the look for the
  // folder, for its messages, for a journal of an interrupted run and for the area's own file.
  std::vector<std::string> names;
  a->dir = dir;
  bool listed = ListFiles(a->dir, "*", &names);
  if (!listed) {
    a->dir = FindExisting(dir);
    listed = a->dir != dir && ListFiles(a->dir, "*", &names);
  }
  if (!listed) {
    if (mode == MSGAREA_NORMAL || IsDirectory(dir)) return Fail(MERR_NOENT, nullptr);
    if (!MakeDirectoryTree(dir) || !IsDirectory(dir)) return Fail(MERR_NOENT, nullptr);
    a->dir = dir;
    names.clear();
  }
  // What an interrupted run left half written in the area's own journal is completed before
  // anything is read (the run's journal was completed before any area was opened).
  a->journal.dir = a->dir;
  a->journal.path = a->dir + "/" + kJournalName;
  if (Listed(names, kJournalName)) {
    if (!ReplayJournal(a->dir, a->journal.path, &a->recovery)) return nullptr;
    names.clear();  // the replay may have written: the folder is read again
    ListFiles(a->dir, "*", &names);
  }
  a->hasAreaFile = Listed(names, kAreaFileName);
  a->runJournal = g_run.on;
  a->serial = ++g_nextSerial;
  // Files kept open for their rewrites leave room for everything else the process opens. The
  // limit is asked when no other area is open: a run holding areas open keeps what it found.
  if (g_areas.empty()) {
    unsigned limit = OpenFileLimit();
    g_fdBudget = limit > 512 ? std::min<size_t>((limit - 256) / 2, 4096) : limit / 4;
  }
  Scan(*a, names);
  area->type = MSGTYPE_SDM;
  area->sz_xmsg = sizeof(XMSG);
  area->cur_msg = 0;
  area->high_water = a->markFile ? a->mark : 0;
  SyncFields(area, *a);
  g_areas.push_back(a.get());
  return a;
}

namespace {

// How many bytes two buffers share from their start: memcmp over blocks finds the block where
// they part, a byte loop the byte.
size_t CommonPrefix(const byte* a, const byte* b, size_t n) {
  constexpr size_t kBlock = 64;
  size_t i = 0;
  while (i + kBlock <= n && std::memcmp(a + i, b + i, kBlock) == 0) i += kBlock;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

void KeptOpen() {
  ++g_openFds;
}

void CloseKept(int* fd) {
  if (*fd < 0) return;
  FileClose(*fd);
  *fd = -1;
  --g_openFds;
}

void EraseCached(SdmArea& a, std::unordered_map<dword, SdmCached>::iterator it) {
  CloseKept(&it->second.fd);
  g_cacheBytes -= it->second.content.size();
  a.cache.erase(it);
}

uint64_t WriteTag(SdmArea& a, dword n) {
  g_writers[a.serial] = &a;
  return uint64_t{a.serial} << 32 | n;
}

bool WriteInPlace(SdmArea& a, SdmHeld& h);

// True when the file still holds the bytes that the rewrite keeps before its offset.
bool SamePrefix(int fd, const JournalRecord& r) {
  std::vector<byte> prefix(r.offset);
  return IoRead(fd, 0, prefix.data(), prefix.size()) &&
         Crc32c(0, prefix.data(), prefix.size()) == r.prefixCrc;
}

// What tells one message file from another: a CRC of its header's names, subject and dates
// (not the count of reads nor the attributes, which a reader may change).
uint32_t HeaderCrc(const std::vector<byte>& content) {
  constexpr size_t kNamesEnd = 164, kDatesAt = 176, kDatesEnd = 184;
  if (content.size() < kMsgHeaderSize) return 0;
  uint32_t crc = Crc32c(0, content.data(), kNamesEnd);
  return Crc32c(crc, content.data() + kDatesAt, kDatesEnd - kDatesAt);
}

// Ends the background writes that the host has finished (all of them, when `wait`), of whichever
// area: a written one closes its file, a failed one is written again by the program itself.
void CollectFinished(bool wait) {
  std::vector<WriteDone> done;
  CollectWrites(wait, &done);
  for (const WriteDone& d : done) {
    auto area = g_writers.find(static_cast<uint32_t>(d.tag >> 32));
    if (area == g_writers.end()) continue;
    SdmArea& a = *area->second;
    auto it = a.writing.find(static_cast<dword>(d.tag));
    if (it == a.writing.end()) continue;
    SdmHeld h = std::move(it->second);
    a.writing.erase(it);
    // The host has closed its file, in any case.
    h.fd = -1;
    --g_openFds;
    if (!d.ok && !WriteInPlace(a, h)) {
      // What the host wrote of it is not known: the journal stays to complete it.
      a.writeFailed = true;
      a.keepJournal = true;
    }
    MsgTestPoint("inplace");
  }
}

// Writes one held rewrite in place; a failed write puts the old bytes back. The area's own file
// is written whole, made if it is missing.
bool WriteInPlace(SdmArea& a, SdmHeld& h) {
  if (h.rec.whole) {
    bool markMessage = h.rec.name != kAreaFileName;
    // A 1.MSG that another program made a real message meanwhile is never written over.
    if (markMessage && !MarkFileWritable(h.path)) return Fail(MERR_BADA, false);
    int fd = FileOpenPlainTruncate(h.path, markMessage && !a.echo ? 0660 : 0666);
    bool ok = fd >= 0 && IoWrite(fd, 0, h.rec.data.data(), h.rec.data.size());
    if (fd >= 0) ok = FileClose(fd) && ok;
    // Nothing to put back that a failure could not spoil again: the journal completes it.
    if (!ok) a.keepJournal = true;
    return ok;
  }
  if (h.fd < 0) {
    FileError e = FileError::None;
    h.fd = FileOpenPlain(h.path, FileAccess::ReadWrite, &e);
    if (h.fd < 0) return e == FileError::NotFound;  // another program deleted it
    KeptOpen();
    // Opened again by its name: a file that is no longer the message read (another program
    // renumbered the area) does not get its tail.
    if (!h.fresh && !SamePrefix(h.fd, h.rec)) {
      a.renumbered = true;
      CloseKept(&h.fd);
      return true;
    }
  }
  uint64_t end = uint64_t{h.rec.offset} + h.rec.data.size();
  bool ok = IoWrite(h.fd, h.rec.offset, h.rec.data.data(), h.rec.data.size()) &&
            (end >= h.oldLength || FileResize(h.fd, end));
  // The old bytes go back; if even that fails, the journal stays to complete the message.
  if (!ok && !(IoWrite(h.fd, h.rec.offset, h.oldTail.data(), h.oldTail.size()) &&
               FileResize(h.fd, h.oldLength))) {
    a.keepJournal = true;
  }
  CloseKept(&h.fd);
  return ok;
}

// Ends a journal whose in-place writes are durable: it goes, unless a write failed and it must
// stay to complete them.
bool EndJournal(JournalWriter* journal, bool keep) {
  MsgTestPoint("areasynced");
  if (keep) {
    JournalClose(journal);
    return true;
  }
  return JournalRemove(journal);
}

// Makes every in-place write of this area durable with one sync, then removes its journal.
bool SyncRewrites(SdmArea& a) {
  SdmAwaitWrites(a, 0);
  if (!a.unsynced && a.journal.fd < 0) return true;
  if (a.unsynced && !SyncFileSystemOf(a.dir)) return Fail(MERR_NODS, false);
  a.unsynced = false;
  return EndJournal(&a.journal, a.keepJournal);
}

// Keeps one folder of each file system with writes of the run not yet durable, for the run's
// sync.
void NoteRunUnsynced(const std::string& dir) {
  if (std::find(g_run.unsynced.begin(), g_run.unsynced.end(), dir) != g_run.unsynced.end()) {
    return;
  }
  uint64_t system = 0;
  bool known = FileSystemOf(dir, &system);
  if (known &&
      std::find(g_run.systems.begin(), g_run.systems.end(), system) != g_run.systems.end()) {
    return;
  }
  if (known) g_run.systems.push_back(system);
  g_run.unsynced.push_back(dir);
}

// Notes that the area's folder holds writes not yet durable.
void NoteUnsynced(SdmArea& a) {
  if (a.unsynced) return;
  a.unsynced = true;
  if (a.runJournal) NoteRunUnsynced(a.dir);
}

// Waits for every write the host is doing, of every area, and makes the run's in-place writes
// durable (one sync of each file system); then the run's journal goes, unless a write failed.
bool SyncRun() {
  CollectFinished(true);
  for (SdmArea* a : g_areas) {
    if (a->runJournal && a->keepJournal) g_run.keep = true;
  }
  for (const std::string& dir : g_run.unsynced) {
    if (!SyncFileSystemOf(dir)) return Fail(MERR_NODS, false);
  }
  g_run.unsynced.clear();
  g_run.systems.clear();
  for (SdmArea* a : g_areas) {
    if (a->runJournal) a->unsynced = false;
  }
  if (g_run.writer.fd < 0) return true;
  return EndJournal(&g_run.writer, g_run.keep);
}

// The high-water message's bytes as they stand now, read again for each commit (another
// program may have moved the mark meanwhile); false when it is not there as the open found it.
bool LoadMark(SdmArea& a) {
  SdmAwaitWrites(a, 1);  // this handle's last mark is on disk before it is compared
  int fd = FileOpenPlain(SdmPath(a, a.markName), FileAccess::Read);
  if (fd < 0) return false;
  std::vector<byte> bytes;
  bool ok = SdmReadFile(fd, &bytes);
  FileClose(fd);
  if (!ok || bytes.size() < kMsgHeaderSize || !IsMarkHeader(bytes.data())) return false;
  a.markBytes.swap(bytes);
  return true;
}

// A mark set since the last commit, as a rewrite of the high-water message: its two bytes and
// what follows them. False when there is none to journal (a 1.MSG to be made is written at the
// close, through a file of its own).
bool MarkRewrite(SdmArea& a, SdmHeld* h) {
  if (a.markChanged && !a.markFile && a.mark != 0 && SdmFind(a, 1) == nullptr && !a.renumbered) {
    // No high-water message yet: it is made whole, in the same block as the rewrites, so that
    // the mark moves at every commit in this area too.
    std::vector<byte> bytes = MarkMessageBytes(a);
    h->number = 1;
    h->path = SdmPath(a, "1.msg");
    h->rec.folder = a.dir;
    h->rec.name = "1.msg";
    h->rec.whole = true;
    h->rec.data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    a.markFile = true;
    a.markName = "1.msg";
    a.markBytes.swap(bytes);
    a.markChanged = false;
    a.markJournaled = true;
    a.markMade = true;
    return true;
  }
  if (!a.markChanged || !a.markFile) return false;
  if (a.renumbered) {
    a.markChanged = false;
    return false;
  }
  if (!LoadMark(a)) return false;
  dword onDisk = GetWord(a.markBytes.data() + kMarkOffset);
  if (onDisk != a.markSeen) {
    // Another program moved the mark (a renumbering tool lowers it to match): it stays.
    a.renumbered = true;
    a.mark = a.markSeen = onDisk;
    a.markChanged = false;
    return false;
  }
  std::vector<byte> now = a.markBytes;
  PutWord(now.data() + kMarkOffset, static_cast<word>(a.mark));
  h->number = 1;
  h->path = SdmPath(a, a.markName);
  h->rec.folder = a.runJournal ? a.dir : std::string();
  h->rec.name = a.markName;
  h->rec.offset = static_cast<uint32_t>(kMarkOffset);
  h->rec.prefixCrc = Crc32c(0, now.data(), kMarkOffset);
  h->rec.data.assign(reinterpret_cast<const char*>(now.data()) + kMarkOffset,
                     now.size() - static_cast<size_t>(kMarkOffset));
    h->fresh = true;
  h->oldLength = static_cast<uint32_t>(a.markBytes.size());
  h->oldTail.assign(reinterpret_cast<const char*>(a.markBytes.data()) + kMarkOffset,
                    a.markBytes.size() - static_cast<size_t>(kMarkOffset));
  a.markBytes.swap(now);
  a.markChanged = false;
  a.markJournaled = true;
  return true;
}

// True when message id.number is still the message `id`: its file, read again now.
bool StillThere(SdmArea& a, const MSGIDENT& id) {
  SdmAwaitWrites(a, id.number);
  const SdmFile* f = SdmFind(a, id.number);
  std::string name = f != nullptr ? f->name : std::to_string(id.number) + ".msg";
  int fd = FileOpenPlain(SdmPath(a, name), FileAccess::Read);
  if (fd < 0) return false;
  std::vector<byte> content;
  bool ok = SdmReadFile(fd, &content);
  FileClose(fd);
  return ok && content.size() >= kMsgHeaderSize && SdmIdentOf(id.number, content) == id;
}

// The area's own file, as a whole rewrite; none when the message that the file names now has
// moved (the area was renumbered under this handle).
bool FileRewrite(SdmArea& a, SdmHeld* h) {
  if (!a.fileHeld) return false;
  // With no message to guard it (the walk began at the first message), a listed message that
  // was gone when the walk came to it is the sign: the later ones went down.
  if (!a.renumbered && (a.guarded ? !StillThere(a, a.guard) : a.vanished)) a.renumbered = true;
  if (a.renumbered) {
    a.fileHeld = false;
    a.fileBytes.clear();
    return false;
  }
  a.guarded = a.nextGuarded;
  a.guard = a.nextGuard;
  a.nextGuarded = false;
  h->number = 0;
  h->path = SdmPath(a, kAreaFileName);
  h->rec.folder = a.runJournal ? a.dir : std::string();
  h->rec.name = kAreaFileName;
  h->rec.whole = true;
  h->rec.data.swap(a.fileBytes);
  a.fileBytes.clear();
  a.fileHeld = false;
  return true;
}

// Writes the rewrites, marks and own files held in `areas` into `journal` as one block, synced
// once, and then in place: by the host in the background where it can (one area's rewrites
// after another's), else one by one.
sword CommitAreas(const std::vector<SdmArea*>& areas, JournalWriter* journal) {
  std::vector<std::pair<SdmArea*, std::vector<SdmHeld>>> batch;
  size_t count = 0;
  for (SdmArea* a : areas) {
    std::vector<SdmHeld> held;
    held.swap(a->held);
    SdmHeld extra;
    if (a->runJournal && MarkRewrite(*a, &extra)) held.push_back(std::move(extra));
    SdmHeld file;
    if (FileRewrite(*a, &file)) held.push_back(std::move(file));
    count += held.size();
    if (!held.empty()) batch.emplace_back(a, std::move(held));
  }
  bool notes = journal == &g_run.writer && !g_run.notes.empty();
  if (count == 0 && !notes) return 0;
  std::vector<const JournalRecord*> records;
  records.reserve(count);
  for (const auto& [a, held] : batch) {
    for (const SdmHeld& h : held) records.push_back(&h.rec);
  }
  std::string block;
  EncodeJournalBlock(records, &block, notes ? g_run.notes : std::vector<std::string>{});
  if (notes) g_run.notes.clear();
  // Nothing is written in place before the journal that can complete it is on disk.
  bool journaled = JournalAppend(journal, block);
  for (auto& [a, held] : batch) {
    // The mark on disk is this handle's from now on (or stays the one before).
    if (journaled && a->markJournaled) a->markSeen = a->mark;
    if (!journaled && a->markMade) {
      a->markFile = false;  // not made after all
      a->markBytes.clear();
    }
    a->markJournaled = a->markMade = false;
  }
  if (!journaled) {
    for (auto& [a, held] : batch) {
      for (SdmHeld& h : held) CloseKept(&h.fd);
    }
    return -1;
  }
  bool background = !MsgTestOneByOne() && BackgroundWritesAvailable();
  bool ok = true;
  for (auto& [a, held] : batch) {
    NoteUnsynced(*a);
    for (SdmHeld& h : held) {
      if (background && h.fd >= 0) {
        uint64_t end = uint64_t{h.rec.offset} + h.rec.data.size();
        SdmHeld& w = a->writing[h.number] = std::move(h);
        QueuedWrite q;
        q.tag = WriteTag(*a, w.number);
        q.fd = w.fd;
        q.data = w.rec.data.data();
        q.size = w.rec.data.size();
        q.offset = w.rec.offset;
        q.cut = end < w.oldLength;
        q.cutTo = end;
        q.close = true;
        ++g_msgIo.writes;
        g_msgIo.writtenBytes += q.size;
        if (QueueWrite(q)) continue;
        h = std::move(w);
        a->writing.erase(h.number);
      }
      ok = WriteInPlace(*a, h) && ok;
      MsgTestPoint("inplace");
    }
  }
  CollectFinished(false);
  MsgTestPoint("rewritten");
  return ok ? 0 : Fail(MERR_NODS, sword{-1});
}

// Commits an area on its own journal; a large journal is made durable and begins anew.
sword CommitOwn(SdmArea& a) {
  sword rc = CommitAreas({&a}, &a.journal);
  if (rc == 0 && !a.keepJournal && a.journal.size >= kJournalSyncBytes && !SyncRewrites(a)) {
    rc = -1;
  }
  return rc;
}

}  // namespace

sword SdmCloseArea(HAREA area) {
  SdmArea& a = Sdm(area);
  bool ok = true;
  if (a.runJournal) {
    // Its rewrites are written; the run's close makes them durable, and the journal keeps them
    // till then.
    SdmAwaitWrites(a, 0);
    if (a.keepJournal) g_run.keep = true;
  } else {
    // The rewrites first: a mark that outlived them in a power cut would keep nothing wrong, but
    // the journal must not go before they are on disk.
    ok = SyncRewrites(a);
    if (!ok) JournalClose(&a.journal);  // kept: the next open completes them
  }
  if (a.writeFailed) ok = Fail(MERR_NODS, false);
  if (a.markChanged && !a.renumbered && !WriteMarkMessage(a)) ok = false;
  g_areas.erase(std::find(g_areas.begin(), g_areas.end(), &a));
  return ok ? 0 : -1;
}

const RECOVERY& SdmRecovery(HAREA area) {
  return Sdm(area).recovery;
}

dword SdmGetHighWater(HAREA area) {
  const SdmArea& a = Sdm(area);
  return a.markFile || a.markChanged ? a.mark : 0;
}

sword SdmSetHighWaterMark(HAREA area, dword n) {
  SdmArea& a = Sdm(area);
  // A real message 1.MSG is never overwritten; the mark is a 16-bit field.
  if (SdmFind(a, 1) != nullptr || n > 0xFFFF) return Fail(MERR_BADA, sword{-1});
  // Renumbered under this handle: the mark stays where the other program left it.
  if (a.renumbered) return 0;
  // The mark it holds already is not written again.
  if (!(a.markFile && !a.markChanged && n == a.mark)) a.markChanged = true;
  a.mark = n;
  area->high_water = n;
  return 0;
}

sword SdmKillMsg(HAREA area, dword n) {
  SdmArea& a = Sdm(area);
  const SdmFile* f = SdmFind(a, n);
  if (f == nullptr) return Fail(MERR_NOENT, sword{-1});
  std::string path = SdmPath(a, f->name);
  SdmAwaitWrites(a, n);
  SdmDropHeldOf(a, n);  // a rewrite waiting for the commit would write into a removed file
  // A message read since the open is killed only while its file is still that message: another
  // program that renumbered the area may have put a later one under its name.
  bool known = false;
  uint32_t read = 0;
  if (auto c = a.cache.find(n); c != a.cache.end()) {
    known = true;
    read = HeaderCrc(c->second.content);
  } else if (auto e = a.evicted.find(n); e != a.evicted.end()) {
    known = true;
    read = e->second;
  }
  a.evicted.erase(n);
  SdmDropCachedOf(a, n);
  if (known) {
    std::vector<byte> header(kMsgHeaderSize);
    int fd = FileOpenPlain(path, FileAccess::Read);
    bool same = fd >= 0 && IoRead(fd, 0, header.data(), header.size()) && HeaderCrc(header) == read;
    if (fd >= 0) FileClose(fd);
    if (fd >= 0 && !same) {
      a.renumbered = true;  // the message read lives on under another number, forwarded
      return 0;
    }
  }
  if (!RemoveExact(path)) {
    if (PathExistsExact(path)) return Fail(MERR_EACCES, sword{-1});
    SdmRemoveFile(area, n);  // another program deleted it
    return Fail(MERR_NOENT, sword{-1});
  }
  // Numbers are file numbers: the current position and the mark keep their meaning.
  SdmRemoveFile(area, n);
  return 0;
}

dword SdmUidToMsgn(HAREA area, UMSGID uid, word type) {
  const std::vector<SdmFile>& files = Sdm(area).files;
  auto below = [](const SdmFile& f, dword v) { return f.number < v; };
  auto it = std::lower_bound(files.begin(), files.end(), uid, below);  // first at or above uid
  dword n = 0;
  if (type == UID_EXACT) {
    n = it != files.end() && it->number == uid ? uid : 0;
  } else if (type == UID_NEXT) {
    n = it != files.end() ? it->number : 0;
  } else {
    if (it != files.end() && it->number == uid) {
      n = uid;
    } else if (it != files.begin()) {
      n = std::prev(it)->number;
    }
  }
  return n != 0 ? n : Fail(MERR_NOENT, dword{0});
}

UMSGID SdmMsgnToUid(HAREA area, dword n) {
  return SdmFind(Sdm(area), n) != nullptr ? n : Fail(MERR_NOENT, UMSGID{0xFFFFFFFFu});
}

void SdmDropHeldOf(SdmArea& a, dword n) {
  for (auto it = a.held.begin(); it != a.held.end();) {
    if (it->number == n) {
      CloseKept(&it->fd);
      it = a.held.erase(it);
    } else {
      ++it;
    }
  }
}

void SdmDropCachedOf(SdmArea& a, dword n) {
  auto it = a.cache.find(n);
  if (it != a.cache.end()) EraseCached(a, it);
}

bool SdmTakeCached(SdmArea& a, dword n, std::vector<byte>* content, int* fd) {
  auto it = a.cache.find(n);
  if (it == a.cache.end()) return false;
  content->swap(it->second.content);
  *fd = it->second.fd;
  if (*fd >= 0) --g_openFds;
  g_cacheBytes -= content->size();
  a.cache.erase(it);
  return true;
}

void SdmKeepRead(SdmArea& a, dword n, std::vector<byte>* content, int fd) {
  SdmDropCachedOf(a, n);
  if (fd >= 0) KeptOpen();
  SdmCached& c = a.cache[n];
  c.content.swap(*content);
  c.fd = fd;
  g_cacheBytes += c.content.size();
  a.cacheOrder.push_back(n);
  if (fd >= 0) a.fdOrder.push_back(n);
  // Too many descriptors: the oldest kept ones are closed and their bytes stay, so that such a
  // rewrite opens its file once more but reads nothing.
  while (g_openFds > g_fdBudget && !a.fdOrder.empty()) {
    auto it = a.cache.find(a.fdOrder.front());
    a.fdOrder.pop_front();
    if (it != a.cache.end()) CloseKept(&it->second.fd);
  }
  // Too many bytes: the oldest go; a rewrite that finds its message gone from here reads it again.
  while (g_cacheBytes > kCacheBytes && a.cacheOrder.size() > 1) {
    auto it = a.cache.find(a.cacheOrder.front());
    a.cacheOrder.pop_front();
    if (it != a.cache.end() && it->first != n) {
      a.evicted[it->first] = HeaderCrc(it->second.content);
      EraseCached(a, it);
    }
  }
  while (!a.cacheOrder.empty() && a.cache.count(a.cacheOrder.front()) == 0) {
    a.cacheOrder.pop_front();
  }
  while (!a.fdOrder.empty() && a.cache.count(a.fdOrder.front()) == 0) a.fdOrder.pop_front();
}

bool SdmReadFile(int fd, std::vector<byte>* content) {
  // One read into a buffer larger than any ordinary message sees the whole file and its end;
  // the message then takes only what it needs.
  constexpr size_t kFirstRead = 64 * 1024;
  static std::vector<byte> first(kFirstRead);
  size_t got = 0;
  if (!IoReadOnce(fd, 0, first.data(), kFirstRead, &got)) return Fail(MERR_BADF, false);
  content->assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(got));
  uint64_t size = got;
  while (got > 0 && size % kFirstRead == 0) {
    if (size > kMaxMsgFileSize) return Fail(MERR_TOOBIG, false);
    content->resize(static_cast<size_t>(size) + kFirstRead);
    if (!IoReadOnce(fd, size, content->data() + size, kFirstRead, &got)) {
      return Fail(MERR_BADF, false);
    }
    size += got;
    content->resize(static_cast<size_t>(size));
  }
  if (size > kMaxMsgFileSize) return Fail(MERR_TOOBIG, false);
  return true;
}

bool SdmHoldRewrite(HAREA area, dword n, const std::string& path, const std::vector<byte>& bytes) {
  SdmArea& a = Sdm(area);
  const SdmFile* f = SdmFind(a, n);
  if (f == nullptr) return Fail(MERR_NOENT, false);  // killed while it was being rewritten
  SdmAwaitWrites(a, n);                              // a rewrite the host is writing comes first
  SdmDropHeldOf(a, n);  // this one takes the place of one not yet written
  // The old bytes: from the read that came before, else from the file.
  std::vector<byte> old;
  int fd = -1;
  if (SdmTakeCached(a, n, &old, &fd)) {
    if (fd >= 0) KeptOpen();
  } else {
    FileError e = FileError::None;
    fd = FileOpenPlain(path, FileAccess::ReadWrite, &e);
    if (fd < 0) return Fail(e == FileError::NotFound ? MERR_NOENT : MERR_EACCES, false);
    KeptOpen();
    bool read = SdmReadFile(fd, &old);
    if (!read) {
      CloseKept(&fd);
      return false;
    }
  }
  // What was read of it had to go from the cache: read again by its name, another message there
  // now (another program renumbered the area) is not rewritten with this one's text.
  auto evicted = a.evicted.find(n);
  if (evicted != a.evicted.end()) {
    bool same = HeaderCrc(old) == evicted->second;
    a.evicted.erase(evicted);
    if (!same) {
      a.renumbered = true;
      CloseKept(&fd);
      return true;
    }
  }
  size_t same = CommonPrefix(old.data(), bytes.data(), std::min(old.size(), bytes.size()));
  if (same == old.size() && same == bytes.size()) {  // nothing changes: nothing is written
    CloseKept(&fd);
    return true;
  }
  SdmHeld h;
  h.number = n;
  h.path = path;
  h.fd = fd;
  if (a.runJournal) h.rec.folder = a.dir;
  h.rec.name = f->name;
  h.rec.offset = static_cast<uint32_t>(same);
  h.rec.prefixCrc = Crc32c(0, old.data(), same);
  h.rec.data.assign(reinterpret_cast<const char*>(bytes.data()) + same, bytes.size() - same);
  h.oldLength = static_cast<uint32_t>(old.size());
  h.oldTail.assign(reinterpret_cast<const char*>(old.data()) + same, old.size() - same);
  // More descriptors than the budget allows are closed; the commit opens those again.
  if (g_openFds > g_fdBudget) CloseKept(&h.fd);
  a.held.push_back(std::move(h));
  if (a.hold) return true;
  // Not held: the rewrite is in its file when it is closed.
  bool ok = SdmCommitArea(area) == 0;
  SdmAwaitWrites(a, n);
  return ok;
}

sword SdmHoldReplacements(HAREA area, bool hold) {
  SdmArea& a = Sdm(area);
  a.hold = hold;
  return hold ? 0 : SdmCommitArea(area);
}

sword SdmReadAreaFile(HAREA area, std::string* bytes, size_t max) {
  SdmArea& a = Sdm(area);
  bytes->clear();
  if (!a.hasAreaFile) return Fail(MERR_NOENT, sword{-1});  // the listing showed none
  FileError e = FileError::None;
  int fd = FileOpenPlain(SdmPath(a, kAreaFileName), FileAccess::Read, &e);
  if (fd < 0) return Fail(e == FileError::NotFound ? MERR_NOENT : MERR_BADF, sword{-1});
  bytes->resize(max + 1);
  size_t got = 0;
  // One read with room for more than the file may hold sees it whole and its end.
  bool ok = IoReadOnce(fd, 0, bytes->data(), bytes->size(), &got);
  FileClose(fd);
  bytes->resize(got);
  return ok && got <= max ? 0 : Fail(MERR_BADF, sword{-1});
}

void SdmGuardAreaFile(HAREA area, const MSGIDENT& id) {
  SdmArea& a = Sdm(area);
  a.guarded = true;
  a.guard = id;
}

bool SdmRenumbered(HAREA area) {
  return Sdm(area).renumbered;
}

MSGIDENT SdmIdentOf(dword n, const std::vector<byte>& content) {
  MSGIDENT id;
  id.number = n;
  if (content.size() < kMsgHeaderSize) return id;
  XMSG x = DecodeMsgHeader(content.data(), DefaultZone());
  id.date = (dword{x.date_written.date} << 16) | x.date_written.time;
  id.from.assign(FieldText(x.from, XMSG_FROM_SIZE));
  std::string_view body(reinterpret_cast<const char*>(content.data()) + kMsgHeaderSize,
                        content.size() - kMsgHeaderSize);
  KludgeBlock k = SplitKludges(body);
  std::string_view c(k.ctrl.c_str());
  size_t at = c.find("\x01MSGID:");
  if (at != std::string_view::npos) {
    std::string_view v = c.substr(at + 1);
    id.msgid.assign(v.substr(0, v.find('\x01')));
  }
  return id;
}

std::string SdmAreaFilePath(HAREA area) {
  return SdmPath(Sdm(area), kAreaFileName);
}

sword SdmHoldAreaFile(HAREA area, const std::string& bytes, const MSGIDENT* names) {
  SdmArea& a = Sdm(area);
  a.hasAreaFile = true;
  a.fileHeld = true;
  a.fileBytes = bytes;
  a.nextGuarded = names != nullptr;
  a.nextGuard = names != nullptr ? *names : MSGIDENT{};
  return a.hold ? 0 : SdmCommitArea(area);
}

sword SdmCommitArea(HAREA area) {
  SdmArea& a = Sdm(area);
  return a.runJournal ? SdmCommitAll(&a) : CommitOwn(a);
}

sword SdmCommitAll(SdmArea* only) {
  sword rc = 0;
  std::vector<SdmArea*> shared;
  for (SdmArea* a : g_areas) {
    if (only != nullptr && a != only) continue;
    if (a->runJournal) {
      shared.push_back(a);
    } else if (!a->held.empty() || a->fileHeld) {
      // An area on its own journal (opened before the run's was on) commits by itself.
      if (CommitOwn(*a) != 0) rc = -1;
    }
  }
  // The caller's notes go with the areas on the run's journal, or in a block of their own.
  bool notes = only == nullptr && g_run.on && !g_run.notes.empty();
  if ((!shared.empty() || notes) && CommitAreas(shared, &g_run.writer) != 0) rc = -1;
  return rc;
}

sword SdmAddNote(const std::string& bytes) {
  if (!g_run.on) return Fail(MERR_BADA, sword{-1});
  g_run.notes.push_back(bytes);
  return 0;
}

sword SdmWriteNotes() {
  if (!g_run.on || g_run.notes.empty()) return 0;
  return CommitAreas({}, &g_run.writer);
}

uint64_t SdmRunJournalSize() {
  return g_run.on && g_run.writer.fd >= 0 ? g_run.writer.size : 0;
}

sword SdmRenewRunJournal() {
  // A journal that must stay for the next run is not begun anew over itself.
  if (!g_run.on || g_run.keep || g_run.writer.fd < 0) return 0;
  return SyncRun() ? 0 : -1;
}

void SdmKeepRunJournal() {
  g_run.keep = true;
}

sword SdmOpenRunJournal(const std::string& path, RECOVERY* report, JournalNotesFn notes) {
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string(".")
                    : slash == 0               ? std::string("/")
                                               : path.substr(0, slash);
  // A journal that another run holds is that run's, not an interrupted one: it is neither completed
  // nor removed here, and the areas of this run keep journals of their own.
  *report = RECOVERY{};
  FileError e = FileError::None;
  int fd = FileOpenExact(path, FileAccess::ReadWrite, FileShare::DenyReadWrite,
                         FileCreate::Existing, 0666, &e);
  if (fd < 0 && e == FileError::Locked) {
    report->journal = path;
    return Fail(MERR_SHARE, sword{-1});
  }
  if (fd >= 0) FileClose(fd);
  if (fd >= 0 || e != FileError::NotFound) {
    // It stays when it cannot be completed, and the areas keep their own.
    if (!ReplayJournal(dir, path, report, notes)) return -1;
  }
  g_run = RunJournal{};
  g_run.on = true;
  g_run.writer.dir = dir;
  g_run.writer.path = path;
  return 0;
}

sword SdmCloseRunJournal() {
  if (!g_run.on) return 0;
  bool ok = SyncRun();
  if (!ok) JournalClose(&g_run.writer);  // kept: the next run completes them
  g_run.on = false;
  for (SdmArea* a : g_areas) a->runJournal = false;
  return ok ? 0 : -1;
}

void SdmAwaitWrites(SdmArea& a, dword n) {
  if (a.writing.empty() || (n != 0 && a.writing.count(n) == 0)) return;
  CollectFinished(true);
}

void SdmDropHeld(HAREA area) {
  SdmArea& a = Sdm(area);
  SdmAwaitWrites(a, 0);  // their bytes and files stay until the host is done with them
  for (SdmHeld& h : a.held) CloseKept(&h.fd);
  a.held.clear();
  a.fileHeld = false;
  while (!a.cache.empty()) EraseCached(a, a.cache.begin());
  a.evicted.clear();
  a.cacheOrder.clear();
  a.fdOrder.clear();
  g_writers.erase(a.serial);
}
