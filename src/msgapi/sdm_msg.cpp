// *.MSG messages: opening by file number, reading with the leading kludge block taken into the
// control information, writing new messages, replacing and rewriting existing ones.
#include <algorithm>
#include <cstring>

#include "msgapi/sdm.h"
#include "platform/dir.h"
#include "platform/file.h"

namespace {

// New message numbers are tried this many times past the first free one before giving up.
constexpr int kCreateTries = 1000;

bool OpenError(FileError e) {
  return Fail(e == FileError::NotFound      ? MERR_NOENT
              : e == FileError::IsDirectory ? MERR_BADF
                                            : MERR_EACCES,
              false);
}

// Reads the whole message file: one open, one read. Shorter than a header is a damaged file.
bool LoadContent(SdmMsg* m, int fd) {
  uint64_t size = 0;
  if (!FileLength(fd, &size)) return Fail(MERR_BADF, false);
  if (size < kMsgHeaderSize) return Fail(MERR_BADF, false);
  if (size > kMaxMsgFileSize) return Fail(MERR_TOOBIG, false);
  m->content.resize(static_cast<size_t>(size));
  size_t got = 0;
  if (!IoReadSome(fd, 0, m->content.data(), m->content.size(), &got)) {
    return Fail(MERR_BADF, false);
  }
  m->content.resize(got);  // a file cut meanwhile: what is there is the message
  if (got < kMsgHeaderSize) return Fail(MERR_BADF, false);
  std::string_view body(reinterpret_cast<const char*>(m->content.data()) + kMsgHeaderSize,
                        got - kMsgHeaderSize);
  m->kludges = SplitKludges(body);
  m->size = got;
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

// Writes at `offset` in the handle's file; a failure marks the handle failed.
bool Put(SdmMsg* m, uint64_t offset, const void* data, size_t n) {
  if (n > 0 && !IoWrite(m->fd, offset, data, n)) {
    m->failed = true;
    return Fail(MERR_NODS, false);
  }
  m->size = std::max(m->size, offset + n);
  return true;
}

// The first write of a New or Replace handle: header and whole body into a fresh file.
bool WriteFirst(HAREA area, SdmMsg* m, const XMSG& x, std::string_view ctrl, const byte* text,
                dword tlen) {
  SdmArea& a = Sdm(area);
  if (m->kind == SdmKind::New) {
    if (!CreateNewFile(area, m)) return false;
  } else {
    m->tempPath = SdmPath(a, std::to_string(m->number) + ".$$$");
    FileError e = FileError::None;
    // Created exclusively under its exact name: a lookup in other cases would read the whole
    // folder for every message. A copy left by an interrupted run is removed first.
    m->fd = FileOpen(m->tempPath, FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::Exclusive,
                     0600, &e);
    if (m->fd < 0 && e == FileError::Exists && RemoveFile(m->tempPath)) {
      m->fd = FileOpen(m->tempPath, FileAccess::ReadWrite, FileShare::DenyNone,
                       FileCreate::Exclusive, 0600, &e);
    }
    if (m->fd < 0) return Fail(MERR_NODS, false);
  }
  std::string bytes(kMsgHeaderSize, '\0');
  EncodeMsgHeader(x, reinterpret_cast<byte*>(bytes.data()));
  bytes += BuildBody(a, &x, ctrl, text, tlen);
  if (!Put(m, 0, bytes.data(), bytes.size())) {
    if (m->kind == SdmKind::New) {  // nothing half-written stays behind
      FileClose(m->fd);
      m->fd = -1;
      RemoveFile(m->path);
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
  const SdmFile* f = n == 0 ? nullptr : SdmFind(a, n);
  if (f == nullptr) return Fail(MERR_NOENT, nullptr);
  m->number = n;
  m->path = SdmPath(a, f->name);
  m->kind = mode == MOPEN_READ ? SdmKind::Read : SdmKind::InPlace;
  FileError e = FileError::None;
  int fd = FileOpen(m->path, mode == MOPEN_READ ? FileAccess::Read : FileAccess::ReadWrite,
                    FileShare::DenyNone, FileCreate::Existing, 0666, &e);
  if (fd < 0) {
    OpenError(e);
    return nullptr;
  }
  if (mode == MOPEN_WRITE) {
    uint64_t size = 0;
    if (!FileLength(fd, &size) || size < kMsgHeaderSize) {
      FileClose(fd);
      return Fail(MERR_BADF, nullptr);
    }
    m->size = size;
  } else if (!LoadContent(m.get(), fd)) {
    FileClose(fd);
    return nullptr;
  }
  if (mode == MOPEN_READ) {
    FileClose(fd);
  } else {
    m->fd = fd;
  }
  return m;
}

sword SdmCloseMsg(HAREA, SdmMsg* m, bool abandon) {
  bool ok = m->fd < 0 || FileClose(m->fd);
  m->fd = -1;
  if (m->kind != SdmKind::Replace || m->tempPath.empty())
    return ok ? 0 : Fail(MERR_NODS, sword{-1});
  // The replacement takes the place of the old file only when every write of it succeeded.
  if (!ok || m->failed || abandon) {
    RemoveFile(m->tempPath);
    return m->failed || !ok ? Fail(MERR_NODS, sword{-1}) : 0;
  }
  CopyPermissions(m->path, m->tempPath);
  if (!RenameFile(m->tempPath, m->path)) {
    RemoveFile(m->tempPath);
    return Fail(MERR_NODS, sword{-1});
  }
  return 0;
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
  if (m->failed) return Fail(MERR_NODS, sword{-1});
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
    if (!FileResize(m->fd, kMsgHeaderSize + body.size())) {
      m->failed = true;
      return Fail(MERR_NODS, sword{-1});
    }
    m->size = kMsgHeaderSize + body.size();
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
