// SPDX-License-Identifier: GPL-2.0-or-later
#include "msgapi/sdm_journal.h"

#include <algorithm>
#include <cstring>

#include "msgapi/crc32c.h"
#include "msgapi/format.h"
#include "msgapi/internal.h"
#include "msgapi/sdm.h"
#include "platform/dir.h"
#include "platform/file.h"

namespace {

constexpr char kBlockMagic[] = "BLK1";
constexpr char kFolderBlockMagic[] = "BLK2";  // records that name their folders
constexpr char kNotesBlockMagic[] = "BLK3";   // and the caller's notes after them
constexpr size_t kBlockHeaderSize = 12;      // magic, payload length, CRC
constexpr uint8_t kWholeFlag = 1;
// A journal's blocks are never larger than a batch of rewrites; a length beyond this is damage.
constexpr uint32_t kMaxPayload = 1u << 30;
// Far more than a run ever leaves: the journal is begun anew past some tens of MB.
constexpr uint64_t kMaxJournalSize = 256u << 20;

void PutU32(std::string* out, uint32_t v) {
  byte b[4];
  PutDword(b, v);
  out->append(reinterpret_cast<const char*>(b), 4);
}

uint32_t U32(std::string_view s, size_t at) {
  return GetDword(reinterpret_cast<const byte*>(s.data()) + at);
}

bool AllZero(std::string_view s) {
  for (char c : s) {
    if (c != '\0') return false;
  }
  return true;
}

uint16_t U16(std::string_view s, size_t at) {
  return GetWord(reinterpret_cast<const byte*>(s.data()) + at);
}

// The notes at the end of a "BLK3" payload, from `at`; false when they do not fill it exactly.
bool ParseNotes(std::string_view p, size_t at, std::vector<std::string>* out) {
  if (p.size() - at < 4) return false;
  uint32_t count = U32(p, at);
  at += 4;
  std::vector<std::string> notes;
  for (uint32_t i = 0; i < count; ++i) {
    if (p.size() - at < 4) return false;
    uint32_t length = U32(p, at);
    at += 4;
    if (p.size() - at < length) return false;
    notes.emplace_back(p.substr(at, length));
    at += length;
  }
  if (at != p.size()) return false;
  out->insert(out->end(), std::make_move_iterator(notes.begin()),
              std::make_move_iterator(notes.end()));
  return true;
}

// The records of a payload whose CRC matched (`folders`: laid out as "BLK2"; `notes`: "BLK3",
// whose notes go to *notesOut); false when they do not fill it exactly as the writer lays them
// out.
bool ParsePayload(std::string_view p, bool folders, bool notes, std::vector<JournalRecord>* out,
                  std::vector<std::string>* notesOut) {
  if (p.size() < 4) return false;
  uint32_t count = U32(p, 0);
  size_t at = 4;
  std::vector<JournalRecord> records;
  for (uint32_t i = 0; i < count; ++i) {
    JournalRecord r;
    if (folders) {
      if (p.size() - at < 2) return false;
      size_t folderLen = U16(p, at);
      at += 2;
      if (p.size() - at < folderLen) return false;
      r.folder.assign(p.substr(at, folderLen));
      at += folderLen;
    }
    if (p.size() - at < 1) return false;
    size_t nameLen = static_cast<uint8_t>(p[at++]);
    if (p.size() - at < nameLen + (folders ? 13 : 12)) return false;
    r.name.assign(p.substr(at, nameLen));
    at += nameLen;
    if (folders) {
      uint8_t flags = static_cast<uint8_t>(p[at++]);
      if ((flags & ~kWholeFlag) != 0) return false;
      r.whole = (flags & kWholeFlag) != 0;
    }
    r.prefixCrc = U32(p, at);
    r.offset = U32(p, at + 4);
    uint32_t newLength = U32(p, at + 8);
    at += 12;
    if (newLength < r.offset || newLength > kMaxMsgFileSize || p.size() - at < newLength - r.offset) {
      return false;
    }
    r.data.assign(p.substr(at, newLength - r.offset));
    at += newLength - r.offset;
    if (!JournalRecordValid(r)) return false;
    records.push_back(std::move(r));
  }
  if (notes ? !ParseNotes(p, at, notesOut) : at != p.size()) return false;
  out->insert(out->end(), std::make_move_iterator(records.begin()),
              std::make_move_iterator(records.end()));
  return true;
}

}  // namespace

bool MarkFileWritable(const std::string& path) {
  FileError e = FileError::None;
  int fd = FileOpenPlain(path, FileAccess::Read, &e);
  if (fd < 0) return e == FileError::NotFound;
  byte header[kMsgHeaderSize];
  bool mark = IoRead(fd, 0, header, sizeof header) && IsMarkHeader(header);
  FileClose(fd);
  return mark;
}

namespace {

// Writes one record again over its file, if the file still begins with the bytes that the
// rewrite kept (a whole record: whatever it holds, made if missing). Returns false only on an
// I/O error; *applied tells whether it was written.
bool ReplayRecord(const std::string& dir, const JournalRecord& r, bool* applied) {
  *applied = false;
  const std::string& folder = r.folder.empty() ? dir : r.folder;
  std::string path = folder + "/" + r.name;
  if (r.whole) {
    // Its folder gone (the area removed since): nothing to make it in.
    if (!IsDirectory(folder)) return true;
    // A 1.MSG that is a real message by now is never written over.
    if (r.name != kAreaFileName && !MarkFileWritable(path)) return true;
    int fd =
        FileOpenExact(path, FileAccess::Write, FileShare::DenyNone, FileCreate::Truncate, 0666);
    if (fd < 0) return false;
    bool ok = IoWrite(fd, 0, r.data.data(), r.data.size());
    *applied = ok;
    return FileClose(fd) && ok;
  }
  FileError e = FileError::None;
  int fd = FileOpenPlain(path, FileAccess::ReadWrite, &e);
  if (fd < 0) return e == FileError::NotFound || e == FileError::IsDirectory;  // gone since
  std::vector<byte> now;
  bool ok = SdmReadFile(fd, &now);
  if (ok && now.size() >= r.offset && Crc32c(0, now.data(), r.offset) == r.prefixCrc) {
    uint64_t end = uint64_t{r.offset} + r.data.size();
    ok = IoWrite(fd, r.offset, r.data.data(), r.data.size()) &&
         (now.size() == end || FileResize(fd, end));
    *applied = ok;
  }
  ok = FileClose(fd) && ok;
  return ok;
}

}  // namespace

bool JournalNameValid(std::string_view name) {
  if (name.size() < 5 || name.size() > 14) return false;
  size_t dot = name.size() - 4;
  if (name[dot] != '.' || (name[dot + 1] | 0x20) != 'm' || (name[dot + 2] | 0x20) != 's' ||
      (name[dot + 3] | 0x20) != 'g') {
    return false;
  }
  for (size_t i = 0; i < dot; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

bool IsMarkMessage(std::string_view bytes) {
  return bytes.size() >= kMsgHeaderSize &&
         IsMarkHeader(reinterpret_cast<const byte*>(bytes.data()));
}

bool JournalRecordValid(const JournalRecord& r) {
  bool wholeOk = r.offset == 0 && (r.name == kAreaFileName ||
                                   ((r.name == "1.msg" || r.name == "1.MSG") && IsMarkMessage(r.data)));
  if (r.whole ? !wholeOk : !JournalNameValid(r.name)) return false;
  return r.folder.size() <= 0xFFFF && r.folder.find('\0') == std::string::npos &&
         (r.folder.empty() || r.folder.back() != '/' || r.folder == "/");
}

void EncodeJournalBlock(const std::vector<const JournalRecord*>& records, std::string* out,
                        const std::vector<std::string>& notes) {
  bool folders = !notes.empty();
  for (const JournalRecord* r : records) folders = folders || r->whole || !r->folder.empty();
  std::string payload;
  PutU32(&payload, static_cast<uint32_t>(records.size()));
  for (const JournalRecord* r : records) {
    if (folders) {
      byte len[2];
      PutWord(len, static_cast<word>(r->folder.size()));
      payload.append(reinterpret_cast<const char*>(len), 2);
      payload += r->folder;
    }
    payload.push_back(static_cast<char>(r->name.size()));
    payload += r->name;
    if (folders) payload.push_back(static_cast<char>(r->whole ? kWholeFlag : 0));
    PutU32(&payload, r->prefixCrc);
    PutU32(&payload, r->offset);
    PutU32(&payload, r->offset + static_cast<uint32_t>(r->data.size()));
    payload += r->data;
  }
  if (!notes.empty()) {
    PutU32(&payload, static_cast<uint32_t>(notes.size()));
    for (const std::string& n : notes) {
      PutU32(&payload, static_cast<uint32_t>(n.size()));
      payload += n;
    }
  }
  out->append(!notes.empty() ? kNotesBlockMagic : folders ? kFolderBlockMagic : kBlockMagic, 4);
  PutU32(out, static_cast<uint32_t>(payload.size()));
  PutU32(out, Crc32c(0, payload.data(), payload.size()));
  *out += payload;
}

JournalContents ParseJournal(std::string_view bytes) {
  JournalContents c;
  auto torn = [&](uint64_t at) {
    c.verdict = JournalVerdict::Torn;
    c.badAt = at;
    return c;
  };
  auto damaged = [&](uint64_t at) {
    c.verdict = JournalVerdict::Damaged;
    c.badAt = at;
    c.records.clear();
    c.notes.clear();
    return c;
  };
  std::string_view magic(kJournalMagic, kJournalMagicSize);
  if (bytes.size() < kJournalMagicSize) {
    // Created, and cut short in its first write.
    return magic.substr(0, bytes.size()) == bytes || AllZero(bytes) ? torn(0) : damaged(0);
  }
  if (bytes.substr(0, kJournalMagicSize) != magic) {
    return AllZero(bytes) ? torn(0) : damaged(0);
  }
  size_t at = kJournalMagicSize;
  c.wholeEnd = at;
  while (at < bytes.size()) {
    std::string_view rest = bytes.substr(at);
    // The end of the file: what follows the last whole block was cut short (a power cut may also
    // leave the new length with nothing written in it).
    if (rest.size() < kBlockHeaderSize) {
      std::string_view begun = rest.substr(0, std::min<size_t>(rest.size(), 4));
      return std::string_view(kBlockMagic, 4).substr(0, begun.size()) == begun ||
                     std::string_view(kFolderBlockMagic, 4).substr(0, begun.size()) == begun ||
                     std::string_view(kNotesBlockMagic, 4).substr(0, begun.size()) == begun ||
                     AllZero(rest)
                 ? torn(at)
                 : damaged(at);
    }
    bool notes = rest.substr(0, 4) == std::string_view(kNotesBlockMagic, 4);
    bool folders = notes || rest.substr(0, 4) == std::string_view(kFolderBlockMagic, 4);
    if (!folders && rest.substr(0, 4) != std::string_view(kBlockMagic, 4)) {
      return AllZero(rest) ? torn(at) : damaged(at);
    }
    uint32_t length = U32(rest, 4);
    if (length > kMaxPayload) return damaged(at);
    if (rest.size() - kBlockHeaderSize < length) return torn(at);
    std::string_view payload = rest.substr(kBlockHeaderSize, length);
    bool last = rest.size() == kBlockHeaderSize + length;
    if (Crc32c(0, payload.data(), payload.size()) != U32(rest, 8)) {
      return last ? torn(at) : damaged(at);
    }
    if (!ParsePayload(payload, folders, notes, &c.records, &c.notes)) return damaged(at);
    at += kBlockHeaderSize + length;
    c.wholeEnd = at;
  }
  return c;
}

bool JournalAppend(JournalWriter* w, const std::string& block) {
  bool fresh = w->fd < 0;
  const std::string& path = w->path;
  if (fresh) {
    // Locked while it lives: another run that finds it leaves it to this one.
    // It holds the text of messages, private ones too: the node user's alone, as the tosser
    // makes its files, whatever the umask. It is written afresh, so an older one is made so too.
    FileInfo info;
    w->fd = FileOpenExact(path, FileAccess::ReadWrite, FileShare::DenyReadWrite,
                          FileCreate::Truncate, 0600, nullptr, &info);
    if (w->fd < 0) return Fail(MERR_NODS, false);
    if (info.mode != 0600) FileSetMode(w->fd, 0600);
    w->size = 0;
  }
  std::string head = fresh ? std::string(kJournalMagic, kJournalMagicSize) : std::string();
  if (w->size + head.size() + block.size() > MsgTestJournalSpace()) {
    if (fresh) {
      FileClose(w->fd);
      w->fd = -1;
      RemoveExact(path);
    }
    return Fail(MERR_NODS, false);
  }
  FilePiece pieces[2] = {{head.data(), head.size()}, {block.data(), block.size()}};
  if (MsgTestTear("journal")) {
    size_t half = (head.size() + block.size()) / 2;
    FilePiece cut[2] = {{head.data(), std::min(half, head.size())},
                        {block.data(), half - std::min(half, head.size())}};
    FileWriteAtV(w->fd, w->size, cut, 2);
    MsgTestDie();
  }
  ++g_msgIo.writes;
  g_msgIo.writtenBytes += head.size() + block.size();
  bool ok = FileWriteAtV(w->fd, w->size, pieces, 2) && FileSync(w->fd);
  // Its name must last as long as the rewrites that it covers: the folder once, when it is new.
  if (ok && fresh) ok = SyncDirectory(w->dir);
  if (!ok) {
    if (fresh) {
      FileClose(w->fd);
      w->fd = -1;
      RemoveExact(path);
    } else {
      FileResize(w->fd, w->size);
    }
    return Fail(MERR_NODS, false);
  }
  w->size += head.size() + block.size();
  MsgTestPoint("journaled");
  return true;
}

bool JournalRemove(JournalWriter* w) {
  if (w->fd < 0) return true;
  FileClose(w->fd);
  w->fd = -1;
  w->size = 0;
  return RemoveExact(w->path) ? true : Fail(MERR_NODS, false);
}

void JournalClose(JournalWriter* w) {
  if (w->fd >= 0) FileClose(w->fd);
  w->fd = -1;
  w->size = 0;
}

bool ReplayJournal(const std::string& dir, const std::string& path, RECOVERY* report,
                   JournalNotesFn notes) {
  *report = RECOVERY{};
  FileError e = FileError::None;
  int fd = FileOpenPlain(path, FileAccess::Read, &e);
  if (fd < 0) return e == FileError::NotFound ? true : Fail(MERR_NODS, false);
  report->journal = path;
  std::string bytes;
  // A journal holds at most a few tens of MB; a much larger file is none of ours, and is put
  // aside unread.
  uint64_t size = 0;
  size_t got = 0;
  bool read = FileLength(fd, &size);
  if (read && size <= kMaxJournalSize) {
    bytes.resize(static_cast<size_t>(size));
    read = FileReadAt(fd, 0, bytes.data(), bytes.size(), &got);
    bytes.resize(got);  // cut meanwhile: what is there is the journal
  }
  FileClose(fd);
  if (!read) return Fail(MERR_NODS, false);
  JournalContents c;
  if (size > kMaxJournalSize) {
    c.verdict = JournalVerdict::Damaged;
    c.badAt = kMaxJournalSize;
  } else {
    c = ParseJournal(bytes);
  }
  if (c.verdict == JournalVerdict::Damaged) {
    report->state = RECOVERY_REFUSED;
    report->damagedAt = c.badAt;
    report->keptAs = dir + "/" + kDamagedJournalName;
    return RenameExact(path, report->keptAs) ? true : Fail(MERR_NODS, false);
  }
  report->state = RECOVERY_REPLAYED;
  if (c.verdict == JournalVerdict::Torn) report->tornBytes = bytes.size() - c.wholeEnd;
  std::vector<std::string> folders, written;  // folders seen; one of each file system written
  std::vector<uint64_t> systems;
  for (const JournalRecord& r : c.records) {
    bool applied = false;
    if (!ReplayRecord(dir, r, &applied)) return Fail(MERR_NODS, false);
    ++(applied ? report->applied : report->skipped);
    const std::string& folder = r.folder.empty() ? dir : r.folder;
    if (!applied || std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
    folders.push_back(folder);
    uint64_t system = 0;
    bool known = FileSystemOf(folder, &system);
    if (known && std::find(systems.begin(), systems.end(), system) != systems.end()) continue;
    if (known) systems.push_back(system);
    written.push_back(folder);
  }
  // The journal goes only once what it completed is on disk.
  for (const std::string& folder : written) {
    if (!SyncFileSystemOf(folder)) return Fail(MERR_NODS, false);
  }
  if (notes != nullptr && !c.notes.empty() && !notes(c.notes)) return Fail(MERR_NODS, false);
  return RemoveExact(path) ? true : Fail(MERR_NODS, false);
}
