// SPDX-License-Identifier: GPL-2.0-or-later
// *.MSG messages: opening by file number, reading with the leading kludge block taken into the
// control information, writing new messages, replacing and rewriting existing ones.
#include <algorithm>
#include <cstring>

#include "msgapi/sdm.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

// New message numbers are tried this many times past the first free one before giving up.
constexpr int kCreateTries = 1000;

bool OpenError(FileError e) {
  return Fail(e == FileError::NotFound      ? MERR_NOENT
              : e == FileError::IsDirectory ? MERR_BADF
                                            : MERR_EACCES,
              false);
}

// Finds the leading kludge block of the message's content, which holds at least a header.
void TakeContent(SdmMsg* m) {
  std::string_view body(reinterpret_cast<const char*>(m->content.data()) + kMsgHeaderSize,
                        m->content.size() - kMsgHeaderSize);
  m->kludges = SplitKludges(body);
  m->size = m->content.size();
}

// Another program writes a message file in a few writes, its closing NUL last: a file that is
// shorter than a header or does not end with a NUL, and was written less than the window ago, is
// one that it is still writing. Older, it is as it stays.
bool BeingWritten(const std::vector<byte>& content, int fd) {
  int64_t window = SdmWriterWindow();
  if (window == 0 || (content.size() >= kMsgHeaderSize && content.back() == 0)) return false;
  FileInfo info;
  if (!FileLookAt(fd, &info)) return false;
  int64_t age = NowSeconds() - info.modified;
  return age < window && age > -window;
}

// Reads the whole message file from `fd` and finds its leading kludge block. Shorter than a
// header is a damaged file; with `forReading`, one that another program is still writing is
// MERR_SHARE.
bool LoadContent(SdmMsg* m, int fd, bool forReading) {
  if (!SdmReadFile(fd, &m->content)) return false;
  if (forReading && BeingWritten(m->content, fd)) return Fail(MERR_SHARE, false);
  if (m->content.size() < kMsgHeaderSize) return Fail(MERR_BADF, false);
  TakeContent(m);
  return true;
}

// The bytes of a body: zone lines (non-echo areas), control lines, then the text as given.
std::string BuildBody(const SdmArea& a, const XMSG* x, std::string_view ctrl, const byte* text,
                      dword tlen) {
  std::string body;
  if (!a.echo && x != nullptr) body = ZoneLines(*x, ctrl, DefaultZone());
  body += CtrlToMsgLines(ctrl);
  if (tlen > 0) body.append(reinterpret_cast<const char*>(text), tlen);
  return body;
}

// True when a file N.msg exists in any case of its extension. The digits have no case, so the
// eight spellings of ".msg" are all there is: no need to read a folder of thousands of files.
bool NameTakenInAnyCase(const SdmArea& a, uint64_t n) {
  std::string name = std::to_string(n) + ".msg";
  size_t ext = name.size() - 3;
  for (int variant = 0; variant < 8; ++variant) {
    for (int i = 0; i < 3; ++i) {
      name[ext + i] = static_cast<char>((variant >> i) & 1 ? "MSG"[i] : "msg"[i]);
    }
    if (PathExistsExact(SdmPath(a, name))) return true;
  }
  return false;
}

// Creates the file of a new message: the first free number above the highest, never 1,
// created exclusively so that two writers never share a file.
bool CreateNewFile(HAREA area, SdmMsg* m) {
  SdmArea& a = Sdm(area);
  uint64_t n = std::max<uint64_t>(uint64_t{area->high_msg} + 1, 2);
  for (int tries = 0; tries < kCreateTries && n < 0xFFFFFFF0u; ++tries, ++n) {
    std::string name = std::to_string(n) + ".msg";
    std::string path = SdmPath(a, name);
    if (NameTakenInAnyCase(a, n)) continue;  // also 7.MSG when 7.msg is asked for
    FileError e = FileError::None;
    m->fd = FileOpen(path, FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Exclusive,
                     a.echo ? 0666 : 0660, &e);
    if (m->fd >= 0) {
      m->number = static_cast<dword>(n);
      m->path = path;
      return true;
    }
    if (e != FileError::Exists) return Fail(MERR_NODS, false);
  }
  return Fail(MERR_LIMIT, false);
}

// Marks the handle failed: a replacement is dropped at close, later writes fail.
bool Failed(SdmMsg* m, word err) {
  m->failed = true;
  m->failure = err;
  return Fail(err, false);
}

// Writes at `offset` in the handle's file, or in the bytes of a replacement; a failure marks the
// handle failed. A replacement is kept to the size that a read accepts.
bool Put(SdmMsg* m, uint64_t offset, const void* data, size_t n) {
  if (m->kind == SdmKind::Replace) {
    if (offset + n > kMaxMsgFileSize) return Failed(m, MERR_TOOBIG);
    if (m->replacement.size() < offset + n) m->replacement.resize(static_cast<size_t>(offset + n));
    if (n > 0) std::memcpy(m->replacement.data() + offset, data, n);
  } else if (n > 0 && !IoWrite(m->fd, offset, data, n)) {
    return Failed(m, MERR_NODS);
  }
  m->size = std::max(m->size, offset + n);
  return true;
}

// Cuts the handle's file, or the replacement, to `size` bytes.
bool Cut(SdmMsg* m, uint64_t size) {
  if (m->kind == SdmKind::Replace) {
    m->replacement.resize(static_cast<size_t>(size));
  } else if (!FileResize(m->fd, size)) {
    return Failed(m, MERR_NODS);
  }
  m->size = size;
  return true;
}

// The first write of a New or Replace handle: header and whole body into a fresh file, or into
// the replacement's bytes.
bool WriteFirst(HAREA area, SdmMsg* m, const XMSG& x, std::string_view ctrl, const byte* text,
                dword tlen) {
  SdmArea& a = Sdm(area);
  if (m->kind == SdmKind::New && !CreateNewFile(area, m)) return false;
  std::string bytes(kMsgHeaderSize, '\0');
  EncodeMsgHeader(x, reinterpret_cast<byte*>(bytes.data()));
  bytes += BuildBody(a, &x, ctrl, text, tlen);
  if (!Put(m, 0, bytes.data(), bytes.size())) {
    if (m->kind == SdmKind::New) {  // nothing half-written stays behind
      FileClose(m->fd);
      m->fd = -1;
      RemoveExact(m->path);
    }
    return false;
  }
  if (m->kind == SdmKind::New) SdmAddFile(area, m->number, std::to_string(m->number) + ".msg");
  return true;
}

}  // namespace

std::unique_ptr<SdmMsg> SdmOpenMsg(HAREA area, word mode, dword n) {
  SdmArea& a = Sdm(area);
  n = ResolveNumber(area, n);
  auto m = std::make_unique<SdmMsg>();
  m->mode = mode;
  if (n >= 0xFFFFFFF0u) return Fail(MERR_NOENT, nullptr);  // before the first message
  if (mode == MOPEN_CREATE) {
    if (n == 0 || n > area->high_msg) {
      m->kind = SdmKind::New;
      return m;
    }
    const SdmFile* f = SdmFind(a, n);
    if (f == nullptr) return Fail(MERR_NOENT, nullptr);  // a gap, or the high-water message
    m->kind = SdmKind::Replace;
    m->number = n;
    m->path = SdmPath(a, f->name);
    area->cur_msg = n;
    return m;
  }
  // Numbers are file numbers: the position moves to n even when there is no such message, so
  // a walk by MSGNUM_NEXT tries every number once.
  area->cur_msg = n;
  SdmFile* f = n == 0 ? nullptr : SdmFind(a, n);
  if (f == nullptr) return Fail(MERR_NOENT, nullptr);
  m->number = n;
  m->path = SdmPath(a, f->name);
  m->kind = mode == MOPEN_READ ? SdmKind::Read : SdmKind::InPlace;
  SdmAwaitWrites(a, n);  // what the host is still writing of it is there before it is read
  FileError e = FileError::None;
  int fd = -1;
  if (mode == MOPEN_READ && a.hold) {
    // Read again before its rewrite: what the first read kept serves, with no I/O.
    if (SdmTakeCached(a, n, &m->content, &m->fd)) {
      TakeContent(m.get());
      return m;
    }
  }
  if (mode == MOPEN_READ) {
    // While rewrites are held, the read keeps the file open for its rewrite (when it may be
    // written), so that the rewrite costs only its write.
    if (a.hold) fd = FileOpenPlain(m->path, FileAccess::ReadWrite, &e);
    if (fd < 0 && (!a.hold || e == FileError::Other)) {
      fd = FileOpenPlain(m->path, FileAccess::Read, &e);
    } else if (fd >= 0) {
      m->fd = fd;
    }
  } else {
    SdmDropCachedOf(a, n);  // written here: what a read kept is no longer the message
    FileInfo info;
    fd = FileOpenExact(m->path, FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Existing,
                       0666, &e, &info);
    if (fd >= 0 && mode == MOPEN_WRITE && info.size < kMsgHeaderSize) {
      FileClose(fd);
      return Fail(MERR_BADF, nullptr);
    }
    m->size = info.size;
  }
  if (fd < 0) {
    if (e == FileError::NotFound) a.vanished = true;  // another program removed or renamed it
    OpenError(e);
    return nullptr;
  }
  if (mode != MOPEN_WRITE && !LoadContent(m.get(), fd, mode == MOPEN_READ)) {
    FileClose(fd);
    m->fd = -1;
    return nullptr;
  }
  if (mode == MOPEN_READ) {
    if (m->fd < 0) FileClose(fd);
  } else {
    m->fd = fd;
  }
  return m;
}

sword SdmCloseMsg(HAREA area, SdmMsg* m, bool abandon) {
  SdmArea& a = Sdm(area);
  if (m->kind == SdmKind::Read && a.hold && !abandon && SdmFind(a, m->number) != nullptr) {
    // Kept for the rewrite that is to come, with the descriptor that may write it.
    SdmKeepRead(a, m->number, &m->content, m->fd);
    m->fd = -1;
    return 0;
  }
  bool ok = m->fd < 0 || FileClose(m->fd);
  m->fd = -1;
  if (m->kind != SdmKind::Replace || (!m->written && !m->failed)) {
    return ok ? 0 : Fail(MERR_NODS, sword{-1});
  }
  // The rewrite is written only when every write of it succeeded.
  if (m->failed) return Fail(m->failure, sword{-1});
  if (abandon) return 0;
  return SdmHoldRewrite(area, m->number, m->path, m->replacement) ? 0 : -1;
}

dword SdmReadMsg(HAREA, SdmMsg* m, XMSG* xmsg, dword ofs, dword tlen, byte* text, dword clen,
                 byte* ctrl) {
  if (m->mode != MOPEN_READ && m->mode != MOPEN_RW) return Fail(MERR_EACCES, dword(-1));
  const std::string& kludges = m->kludges.ctrl;
  if (xmsg != nullptr) {
    *xmsg = DecodeMsgHeader(m->content.data(), DefaultZone());
    if (!kludges.empty()) ApplyZoneKludges(kludges, xmsg);
  }
  if (ctrl != nullptr && clen > 0) {
    size_t n = std::min<size_t>(kludges.size(), clen);
    std::memcpy(ctrl, kludges.data(), n);
    if (n < clen) ctrl[n] = 0;
  }
  dword textN = 0;
  if (text != nullptr && tlen > 0) {
    size_t start = kMsgHeaderSize + m->kludges.textStart;
    dword room = static_cast<dword>(m->content.size() - start);
    dword from = std::min(ofs, room);
    textN = std::min(room - from, tlen);
    std::memcpy(text, m->content.data() + start + from, textN);
    if (textN < tlen) text[textN] = 0;
  }
  return textN;
}

sword SdmWriteMsg(HAREA area, SdmMsg* m, bool append, XMSG* xmsg, const byte* text, dword tlen,
                  dword clen, const byte* ctrl) {
  SdmArea& a = Sdm(area);
  if (m->mode == MOPEN_READ) return Fail(MERR_EACCES, sword{-1});
  if (m->failed) return Fail(m->failure, sword{-1});
  std::string_view ctrlText;
  if (ctrl != nullptr && clen > 0) {
    ctrlText = std::string_view(reinterpret_cast<const char*>(ctrl), clen);
    ctrlText = ctrlText.substr(0, ctrlText.find('\0'));
  }
  bool fresh = m->kind == SdmKind::New || m->kind == SdmKind::Replace;
  if (fresh && !m->written) {
    if (xmsg == nullptr || append) return Fail(MERR_BADA, sword{-1});
    if (!WriteFirst(area, m, *xmsg, ctrlText, text, tlen)) return -1;
    m->written = true;
    return 0;
  }
  // A header goes over the old one; a body either follows the file's end (append) or replaces
  // the old body, and never begins over it without replacing it whole.
  if (xmsg != nullptr) {
    byte header[kMsgHeaderSize];
    EncodeMsgHeader(*xmsg, header);
    if (!Put(m, 0, header, sizeof header)) return -1;
  }
  if (append) {
    if (!Put(m, m->size, text, tlen)) return -1;
  } else if (tlen > 0 || !ctrlText.empty()) {
    std::string body = BuildBody(a, xmsg, ctrlText, text, tlen);
    if (!Put(m, kMsgHeaderSize, body.data(), body.size())) return -1;
    if (!Cut(m, kMsgHeaderSize + body.size())) return -1;
  }
  m->written = true;
  return 0;
}

dword SdmTextLen(const SdmMsg* m) {
  if (m->mode != MOPEN_READ && m->mode != MOPEN_RW) return 0;
  return static_cast<dword>(m->content.size() - kMsgHeaderSize - m->kludges.textStart);
}

dword SdmCtrlLen(const SdmMsg* m) {
  if (m->mode != MOPEN_READ && m->mode != MOPEN_RW) return 0;
  return static_cast<dword>(m->kludges.ctrl.size() + 1);
}
