// SPDX-License-Identifier: GPL-2.0-or-later
#include "tosserdouble.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "msgapi/format.h"

namespace {

// The two files of a base, open, and the byte-0 lock if it was taken.
struct Base {
  // -1 means not opened, so when only one of the two opens succeeds the destructor closes just
  // that one.
  int sqd = -1;
  int sqi = -1;
  bool locked = false;
  ~Base() {
    if (sqi >= 0) close(sqi);
    if (sqd >= 0) close(sqd);  // also drops the lock
  }
};

// Covers byte 0 alone. With `wait` false the call fails at once if another process holds a
// conflicting lock; with it true it blocks.
bool Lock(int fd, short type, bool wait) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == 0;
}

// On failure the descriptors already opened stay in `b`, whose destructor closes them.
bool Open(const std::string& base, bool withoutLock, Base* b) {
  b->sqd = open((base + ".sqd").c_str(), O_RDWR);
  b->sqi = open((base + ".sqi").c_str(), O_RDWR);
  if (b->sqd < 0 || b->sqi < 0) return false;
  if (withoutLock) return true;
  b->locked = Lock(b->sqd, F_WRLCK, false);
  return b->locked;
}

// A short read, as at the end of the file, counts as failure.
bool ReadAt(int fd, off_t at, void* buf, size_t n) {
  return pread(fd, buf, n, at) == static_cast<ssize_t>(n);
}

bool WriteAt(int fd, off_t at, const void* buf, size_t n) {
  return pwrite(fd, buf, n, at) == static_cast<ssize_t>(n);
}

bool ReadHeader(const Base& b, SqBase* h) {
  byte raw[kBaseHeaderSize];
  if (!ReadAt(b.sqd, 0, raw, sizeof raw)) return false;
  *h = DecodeBase(raw);
  return true;
}

bool WriteHeader(const Base& b, const SqBase& h) {
  byte raw[kBaseHeaderSize];
  EncodeBase(h, raw);
  return WriteAt(b.sqd, 0, raw, sizeof raw);
}

bool WriteIndex(const Base& b, dword i, const SqIdx& r) {
  byte raw[kIndexRecordSize];
  EncodeIndex(r, raw);
  return WriteAt(b.sqi, static_cast<off_t>(i) * kIndexRecordSize, raw, sizeof raw);
}

// Copies at most size - 1 bytes over a zeroed field, so a longer string is cut and the field still
// ends in NUL.
void SetText(byte* field, size_t size, const std::string& s) {
  std::memset(field, 0, size);
  std::memcpy(field, s.data(), std::min(s.size(), size - 1));
}

}  // namespace

UMSGID TosserBeginMessage(const std::string& base, bool withoutLock) {
  Base b;
  SqBase h;
  if (!Open(base, withoutLock, &b) || !ReadHeader(b, &h)) return 0;
  UMSGID uid = h.uid;
  // With 5 messages counted, the new record goes to slot 5, beyond the count until the header
  // written below makes it 6.
  if (!WriteIndex(b, h.num_msg, SqIdx{0, uid, 0xFFFFFFFFu})) return 0;
  ++h.num_msg;
  ++h.high_msg;
  ++h.uid;
  return WriteHeader(b, h) ? uid : 0;
}

bool TosserFinishMessage(const std::string& base, UMSGID uid, const TosserMessage& msg,
                         bool withoutLock) {
  Base b;
  SqBase h;
  if (!Open(base, withoutLock, &b) || !ReadHeader(b, &h)) return false;
  // `num_msg` is no valid slot, so it stands for "not found". The search goes by UMSGID because
  // the base is opened afresh here and the slot is not carried over from step one.
  dword slot = h.num_msg;
  for (dword i = 0; i < h.num_msg; ++i) {
    byte raw[kIndexRecordSize];
    if (!ReadAt(b.sqi, static_cast<off_t>(i) * kIndexRecordSize, raw, sizeof raw)) return false;
    if (DecodeIndex(raw).umsgid == uid) slot = i;
  }
  if (slot == h.num_msg) return false;
  XMSG x{};
  SetText(x.from, sizeof x.from, msg.from);
  SetText(x.to, sizeof x.to, msg.to);
  SetText(x.subj, sizeof x.subj, msg.subj);
  x.orig = msg.orig;
  x.dest = NETADDR{msg.orig.zone, 0, 0, 0};
  x.date_written = x.date_arrived = MsgStamp{0x5B94, 0x4800};  // 20 Dec 2025 09:00
  SetText(x.__ftsc_date, sizeof x.__ftsc_date, "20 Dec 25  09:00:00");
  x.attr = MSGUID;
  x.umsgid = uid;
  // The added NULs become part of the strings, so the sizes below count them.
  std::string ctrl = msg.ctrl + '\0', text = msg.text + '\0';
  SqFrame f;
  f.prev = h.last_frame;
  f.clen = static_cast<dword>(ctrl.size());
  // These lengths leave out the frame header, which the buffer adds in front.
  f.msg_length = f.frame_length = static_cast<dword>(kXmsgSize + ctrl.size() + text.size());
  std::vector<byte> frame(kFrameHeaderSize + f.msg_length);
  EncodeFrame(f, frame.data());
  EncodeXmsg(x, frame.data() + kFrameHeaderSize);
  std::memcpy(frame.data() + kFrameHeaderSize + kXmsgSize, ctrl.data(), ctrl.size());
  std::memcpy(frame.data() + kFrameHeaderSize + kXmsgSize + ctrl.size(), text.data(), text.size());
  dword ofs = h.end_frame;
  if (!WriteAt(b.sqd, ofs, frame.data(), frame.size())) return false;
  // The new frame already points back through `prev`; this sets the forward link in the old last
  // frame. An empty chain has none to patch.
  if (h.last_frame != 0) {
    byte link[4];
    PutDword(link, ofs);
    if (!WriteAt(b.sqd, h.last_frame + 4, link, sizeof link)) return false;
  }
  if (h.begin_frame == 0) h.begin_frame = ofs;
  h.last_frame = ofs;
  h.end_frame = ofs + static_cast<dword>(frame.size());
  // The header goes last, and only if the index record was written: until then it still gives the
  // old end of data.
  return WriteIndex(b, slot, SqIdx{ofs, uid, IndexHash(x)}) && WriteHeader(b, h);
}

// The first step's lock is dropped when its `Base` is destroyed, so another process can get in
// between the steps. If the second step fails, the message stays counted without a frame.
bool TosserAddMessage(const std::string& base, const TosserMessage& msg, bool withoutLock) {
  UMSGID uid = TosserBeginMessage(base, withoutLock);
  return uid != 0 && TosserFinishMessage(base, uid, msg, withoutLock);
}

bool SquishLockHeldElsewhere(const std::string& base) {
  int fd = open((base + ".sqd").c_str(), O_RDWR);
  if (fd < 0) return false;
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // F_GETLK takes no lock. It sets the type to F_UNLCK when nothing conflicts, and it does not
  // report locks of the calling process itself.
  bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  // Closing any descriptor of a file drops all the fcntl locks this process has on it, so don't
  // call this while holding the base's lock.
  close(fd);
  return held;
}
