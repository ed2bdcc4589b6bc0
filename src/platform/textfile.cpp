// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/hostfile.h"
#include "platform/path.h"
#include "platform/syscount.h"

// How TextWrite ends a line in the file.
enum class LineEnd { Lf, CrLf };

struct TextFile {
  int fd = -1;
  bool null = false;
  bool eof = false;
  bool failed = false;
  bool ctrlZ = false;  // reading stopped at a Ctrl-Z
  LineEnd lineEnd = LineEnd::Lf;
  char buf[65536];
  size_t pos = 0;
  size_t len = 0;
};

TextFile* TextOpenRead(std::string_view path, bool pipes, FileKind* kind) {
  FileKind dummy;
  FileKind& found = kind != nullptr ? *kind : dummy;
  std::string host = IsNullDevice(path) ? std::string(path) : FindExisting(path);
  found = KindOfFile(host);
  if (found == FileKind::Null) {
    auto* f = new TextFile;
    f->null = true;
    return f;
  }
  // The look comes before the open: opening a device may already act on it (a tape rewinds, a
  // line is dialled), and opening a directory or a socket gives nothing to read.
  if (found != FileKind::Regular && !(pipes && found == FileKind::Pipe)) return nullptr;
  int fd;
  do {
    CountSysCall(SysKind::Open);
    fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) found = FileKind::Missing;
    return nullptr;
  }
  // The name may have been given to another file since the look: only what was opened counts.
  struct stat st;
  CountSysCall(SysKind::Stat);
  FileKind opened = fstat(fd, &st) == 0 ? KindOfMode(st.st_mode) : FileKind::Other;
  if (opened != FileKind::Regular && !(pipes && opened == FileKind::Pipe)) {
    found = opened;
    CountSysCall(SysKind::Close);
    close(fd);
    return nullptr;
  }
  auto* f = new TextFile;
  f->fd = fd;
  return f;
}

// The line end of the file's last line: lines appended to a file keep to the file's own line
// ends, whichever program wrote them before (a tosser that shares the log writes LF, a DOS
// program CR LF). The byte before the look is read too, for a CR before its first byte.
static LineEnd LastLineEnd(TextFile* f, off_t size) {
  static_assert(kLineEndLook < sizeof(TextFile::buf));
  off_t want = size < static_cast<off_t>(kLineEndLook) + 1 ? size : kLineEndLook + 1;
  off_t from = size - want;
  ssize_t got;
  do {
    CountSysCall(SysKind::Read);
    got = pread(f->fd, f->buf, static_cast<size_t>(want), from);
  } while (got < 0 && errno == EINTR);
  // A short read leaves the bytes before the end unknown: the host's line end then.
  if (got != want) return LineEnd::Lf;
  for (size_t i = static_cast<size_t>(got); i-- > (from == 0 ? 0 : 1);) {
    if (f->buf[i] == '\n') return i > 0 && f->buf[i - 1] == '\r' ? LineEnd::CrLf : LineEnd::Lf;
  }
  return LineEnd::Lf;
}

TextFile* TextOpen(std::string_view path, TextMode mode, unsigned perms) {
  if (mode == TextMode::Read) return TextOpenRead(path, true);
  auto* f = new TextFile;
  if (IsNullDevice(path)) {
    f->null = true;
    return f;
  }
  std::string host = FindExisting(path);
  int flags = O_CLOEXEC | O_CREAT | (mode == TextMode::Write ? O_TRUNC : O_APPEND);
  // A regular file that is appended to is opened for reading too, to learn its line end; when
  // that open fails (the user may only write the file), it is opened as anything else is, for
  // writing only, so that a FIFO still waits for its reader.
  bool readable = mode == TextMode::Append && KindOfFile(host) == FileKind::Regular;
  if (readable) {
    CountSysCall(SysKind::Open);
    f->fd = open(host.c_str(), flags | O_RDWR, perms);
    readable = f->fd >= 0;
  }
  if (f->fd < 0) {
    CountSysCall(SysKind::Open);
    f->fd = open(host.c_str(), flags | O_WRONLY, perms);
  }
  struct stat st;
  if (f->fd >= 0) CountSysCall(SysKind::Stat);
  if (f->fd >= 0 && (fstat(f->fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    CountSysCall(SysKind::Close);
    close(f->fd);
    f->fd = -1;
  }
  if (f->fd < 0) {
    delete f;
    return nullptr;
  }
  if (readable && S_ISREG(st.st_mode) && st.st_size > 0) f->lineEnd = LastLineEnd(f, st.st_size);
  return f;
}

// Next byte of the file after text translation, or -1 at the end or on error. Counts the CRs it
// drops in *crs.
static int NextByte(TextFile* f, uint64_t* crs) {
  for (;;) {
    if (f->eof || f->null) return -1;
    if (f->pos == f->len) {
      ssize_t got;
      do {
        CountSysCall(SysKind::Read);
        got = read(f->fd, f->buf, sizeof f->buf);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        if (got < 0) f->failed = true;
        f->eof = true;
        return -1;
      }
      f->pos = 0;
      f->len = static_cast<size_t>(got);
    }
    unsigned char c = static_cast<unsigned char>(f->buf[f->pos++]);
    if (c == '\r') {
      ++*crs;
      continue;
    }
    if (c == 0x1A) {
      f->eof = true;
      f->ctrlZ = true;
      return -1;
    }
    return c;
  }
}

// One line for both readers; `crs` may be nullptr, when the CRs are only dropped.
static long ReadLine(TextFile* f, char* buf, size_t size, uint64_t* crs) {
  if (size == 0) return -1;
  size_t n = 0;
  uint64_t pending = 0;
  while (n + 1 < size) {
    int c = NextByte(f, &pending);
    if (c < 0) break;
    if (crs != nullptr) crs[n] = pending;
    pending = 0;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buf[n] = '\0';
  if (crs != nullptr) crs[n] = pending;
  bool nothing = n == 0 && (crs == nullptr || pending == 0);
  return nothing && size > 1 ? -1 : static_cast<long>(n);
}

long TextReadLine(TextFile* f, char* buf, size_t size) {
  return ReadLine(f, buf, size, nullptr);
}

long TextReadLineWithCrs(TextFile* f, char* buf, size_t size, uint64_t* crs) {
  return ReadLine(f, buf, size, crs);
}

bool TextReadFailed(const TextFile* f) {
  return f->failed;
}

bool TextDataAfterEnd(TextFile* f) {
  if (!f->ctrlZ) return false;
  for (;;) {
    while (f->pos < f->len) {
      if (f->buf[f->pos++] != 0x1A) return true;
    }
    ssize_t got;
    do {
      CountSysCall(SysKind::Read);
      got = read(f->fd, f->buf, sizeof f->buf);
    } while (got < 0 && errno == EINTR);
    if (got < 0) f->failed = true;
    if (got <= 0) return got < 0;
    f->pos = 0;
    f->len = static_cast<size_t>(got);
  }
}

static bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    CountSysCall(SysKind::Write);
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool TextWrite(TextFile* f, const char* data, size_t n) {
  if (f->null) return true;
  if (f->lineEnd == LineEnd::Lf) return WriteAll(f->fd, data, n);
  std::string out;
  out.reserve(n + n / 16 + 2);
  for (size_t i = 0; i < n; ++i) {
    if (data[i] == '\n') out.push_back('\r');
    out.push_back(data[i]);
  }
  return WriteAll(f->fd, out.data(), out.size());
}

bool TextWriteWithCrs(TextFile* f, const char* data, size_t n, const uint64_t* crs) {
  if (f->null) return true;
  // One write for a line as for TextWrite; only a run of CRs longer than the buffer takes more.
  constexpr size_t kChunk = 65536;
  std::string out;
  out.reserve(n + 2);
  auto putCrs = [&](uint64_t count) {
    while (count > 0) {
      size_t room = kChunk > out.size() ? kChunk - out.size() : 0;
      size_t put = count < room ? static_cast<size_t>(count) : room;
      out.append(put, '\r');
      count -= put;
      if (count > 0) {
        if (!WriteAll(f->fd, out.data(), out.size())) return false;
        out.clear();
      }
    }
    return true;
  };
  for (size_t i = 0; i < n; ++i) {
    if (!putCrs(crs[i])) return false;
    out.push_back(data[i]);
  }
  return putCrs(crs[n]) && WriteAll(f->fd, out.data(), out.size());
}

bool TextSync(TextFile* f) {
  if (f->null) return true;
  return HostSyncAll(f->fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

bool TextClose(TextFile* f) {
  if (f == nullptr) return true;
  if (!f->null) CountSysCall(SysKind::Close);
  bool ok = f->null || close(f->fd) == 0;
  delete f;
  return ok;
}
