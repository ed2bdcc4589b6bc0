// SPDX-License-Identifier: GPL-2.0-or-later
// *.MSG areas: the folder and its message files, numbering by file number, the high-water
// message 1.MSG, and killing messages.
#include "msgapi/sdm.h"

#include <algorithm>
#include <cstring>

#include "platform/dir.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

constexpr char kMarkName[] = "-=|smapi internal|=-";
constexpr char kOldMarkName[] = "-=|\xA0SquishMail\xA0|=-";
constexpr char kMarkSubject[] = "High wadda' mark";
constexpr char kMarkBody[] =
    "NOECHO\r\rThis message only holds the high-water mark of this area: the number of the\r"
    "last message that the echomail programs have scanned. Please leave it in place.\r";
constexpr dword kMarkAttr = MSGPRIVATE | MSGREAD | MSGSENT | MSGLOCAL;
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

// Reads the 190-byte header of a file (its exact host path); false when it cannot be read whole.
bool ReadHeader(const std::string& path, byte* header) {
  int fd = FileOpenExact(path, FileAccess::Read, FileShare::DenyNone, FileCreate::Existing);
  if (fd < 0) return false;
  bool ok = IoRead(fd, 0, header, kMsgHeaderSize);
  FileClose(fd);
  return ok;
}

void Scan(SdmArea& a) {
  a.files.clear();
  for (const std::string& name : FindFiles(a.dir, "*.msg")) {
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
      a.mark = GetWord(header + 184);
      a.files.erase(a.files.begin());
    }
  }
}

void SyncFields(HAREA area, const SdmArea& a) {
  area->num_msg = static_cast<dword>(a.files.size());
  area->high_msg = a.files.empty() ? 0 : a.files.back().number;
}

// Writes the high-water message 1.MSG through a temporary file, so the old one stays whole
// until the new one is complete.
bool WriteMarkMessage(SdmArea& a) {
  std::string path = a.markFile ? SdmPath(a, a.markName) : SdmPath(a, "1.msg");
  if (!a.markFile && PathExists(path)) {
    // Someone made a 1.MSG since the area was opened: overwrite only a high-water message.
    path = FindExisting(path);
    byte header[kMsgHeaderSize];
    if (!ReadHeader(path, header) || !IsMarkHeader(header)) return Fail(MERR_BADA, false);
  }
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
  a->dir = FindExisting(dir);
  if (!IsDirectory(a->dir)) {
    if (mode == MSGAREA_NORMAL) return Fail(MERR_NOENT, nullptr);
    if (!MakeDirectoryTree(dir) || !IsDirectory(dir)) return Fail(MERR_NOENT, nullptr);
    a->dir = dir;
  }
  Scan(*a);
  area->type = MSGTYPE_SDM;
  area->sz_xmsg = sizeof(XMSG);
  area->cur_msg = 0;
  area->high_water = a->markFile ? a->mark : 0;
  SyncFields(area, *a);
  return a;
}

sword SdmCloseArea(HAREA area) {
  SdmArea& a = Sdm(area);
  if (!a.markChanged) return 0;
  return WriteMarkMessage(a) ? 0 : -1;
}

dword SdmGetHighWater(HAREA area) {
  const SdmArea& a = Sdm(area);
  return a.markFile || a.markChanged ? a.mark : 0;
}

sword SdmSetHighWaterMark(HAREA area, dword n) {
  SdmArea& a = Sdm(area);
  // A real message 1.MSG is never overwritten; the mark is a 16-bit field.
  if (SdmFind(a, 1) != nullptr || n > 0xFFFF) return Fail(MERR_BADA, sword{-1});
  a.mark = n;
  a.markChanged = true;
  area->high_water = n;
  return 0;
}

sword SdmKillMsg(HAREA area, dword n) {
  SdmArea& a = Sdm(area);
  const SdmFile* f = SdmFind(a, n);
  if (f == nullptr) return Fail(MERR_NOENT, sword{-1});
  std::string path = SdmPath(a, f->name);
  SdmDropHeldOf(a, n);  // a replacement waiting for the commit would bring it back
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
      RemoveExact(it->tempPath);
      it = a.held.erase(it);
    } else {
      ++it;
    }
  }
}

sword SdmHoldReplacements(HAREA area, bool hold) {
  SdmArea& a = Sdm(area);
  a.hold = hold;
  return hold ? 0 : SdmCommitArea(area);
}

sword SdmCommitArea(HAREA area) {
  SdmArea& a = Sdm(area);
  if (a.held.empty()) return 0;
  std::vector<SdmHeld> held;
  held.swap(a.held);
  // One sync makes every temporary file durable; only then may a rename put one in place, so
  // that a crash leaves each message either old or new, and whole.
  if (!SyncFileSystemOf(a.dir)) {
    for (const SdmHeld& h : held) RemoveExact(h.tempPath);
    return Fail(MERR_NODS, sword{-1});
  }
  bool ok = true;
  for (const SdmHeld& h : held) {
    if (!RenameExact(h.tempPath, h.path)) {
      RemoveExact(h.tempPath);
      ok = false;
    }
  }
  return ok ? 0 : Fail(MERR_NODS, sword{-1});
}

void SdmDropHeld(HAREA area) {
  SdmArea& a = Sdm(area);
  for (const SdmHeld& h : a.held) RemoveExact(h.tempPath);
  a.held.clear();
}
