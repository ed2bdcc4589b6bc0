// SPDX-License-Identifier: GPL-2.0-or-later
#include "tosserdouble.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "msgapi/format.h"

namespace {

// The two files of a base, open, and the byte-0 lock if it was taken.
struct Base {
  // The value -1 means not open, so the destructor can close a base of which just one file opened.
  int sqd = -1;
  int sqi = -1;
  bool locked = false;
  ~Base() {
    if (sqi >= 0) close(sqi);
    if (sqd >= 0) close(sqd);  // also drops the lock
  }
};

// Locks one byte at offset 0. With wait the call blocks until the lock is free, otherwise it
// returns false at once. Such a lock belongs to the process, not to fd: closing any descriptor of
// the same file in this process drops it.
bool Lock(int fd, short type, bool wait) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == 0;
}

// A false return may leave one or both files open in b; the caller's Base closes them when it goes
// out of scope. The lock is tried once, so a base locked by another process fails here without
// waiting.
bool Open(const std::string& base, bool withoutLock, Base* b) {
  b->sqd = open((base + ".sqd").c_str(), O_RDWR);
  b->sqi = open((base + ".sqi").c_str(), O_RDWR);
  if (b->sqd < 0 || b->sqi < 0) return false;
  if (withoutLock) return true;
  b->locked = Lock(b->sqd, F_WRLCK, false);
  return b->locked;
}

// A short read counts as failure, so a record cut off by the end of the file is not passed on half
// filled.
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

// Appends the frame at `ofs` to the message chain of header `h`: the last frame links to it.
bool LinkAtTail(int sqd, SqBase* h, dword ofs) {
  // Changes h in memory and one link on disk; the caller must still write the header. The new
  // frame's own prev has to be taken from h->last_frame before this call, which overwrites it.
  if (h->last_frame != 0) {
    byte link[4];
    PutDword(link, ofs);
    if (!WriteAt(sqd, h->last_frame + 4, link, sizeof link)) return false;
  }
  if (h->begin_frame == 0) h->begin_frame = ofs;
  h->last_frame = ofs;
  return true;
}

bool WriteIndex(const Base& b, dword i, const SqIdx& r) {
  byte raw[kIndexRecordSize];
  EncodeIndex(r, raw);
  return WriteAt(b.sqi, static_cast<off_t>(i) * kIndexRecordSize, raw, sizeof raw);
}

// Cuts the text to size - 1 bytes, so a zero byte always ends the field: 20 bytes take at most 19
// characters. The size must be at least 1.
void SetText(byte* field, size_t size, const std::string& s) {
  std::memset(field, 0, size);
  std::memcpy(field, s.data(), std::min(s.size(), size - 1));
}

}  // namespace

// Reserves a UMSGID and an index record with offset 0, which stands for a message without a frame
// yet. The lock ends with this call, so TosserFinishMessage finds the record again by its UMSGID.
// Returns 0 on failure.
UMSGID TosserBeginMessage(const std::string& base, bool withoutLock) {
  Base b;
  SqBase h;
  if (!Open(base, withoutLock, &b) || !ReadHeader(b, &h)) return 0;
  UMSGID uid = h.uid;
  // The record goes in before the header counts it; if the header write fails, the old count still
  // leaves it out.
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
  // The count itself is no valid record number, so it marks a UMSGID that was not found.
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
  // The date word is 45 << 9 | 12 << 5 | 20, with years counted from 1980, and the time word is 9
  // << 11.
  x.date_written = x.date_arrived = MsgStamp{0x5B94, 0x4800};  // 20 Dec 2025 09:00
  SetText(x.__ftsc_date, sizeof x.__ftsc_date, "20 Dec 25  09:00:00");
  x.attr = MSGUID;
  x.umsgid = uid;
  // The closing zero is part of each string's size, so clen is 1 even when there is no control
  // information.
  std::string ctrl = msg.ctrl + '\0', text = msg.text + '\0';
  SqFrame f;
  f.prev = h.last_frame;
  f.clen = static_cast<dword>(ctrl.size());
  f.msg_length = f.frame_length = static_cast<dword>(kXmsgSize + ctrl.size() + text.size());
  std::vector<byte> frame(kFrameHeaderSize + f.msg_length);
  EncodeFrame(f, frame.data());
  EncodeXmsg(x, frame.data() + kFrameHeaderSize);
  std::memcpy(frame.data() + kFrameHeaderSize + kXmsgSize, ctrl.data(), ctrl.size());
  std::memcpy(frame.data() + kFrameHeaderSize + kXmsgSize + ctrl.size(), text.data(), text.size());
  // The frame is always put at end_frame; free frames are not considered here. Since the header is
  // written last, a failure before that leaves end_frame on disk unchanged, and the next append
  // starts at the same offset.
  dword ofs = h.end_frame;
  if (!WriteAt(b.sqd, ofs, frame.data(), frame.size()) || !LinkAtTail(b.sqd, &h, ofs)) {
    return false;
  }
  h.end_frame = ofs + static_cast<dword>(frame.size());
  return WriteIndex(b, slot, SqIdx{ofs, uid, IndexHash(x)}) && WriteHeader(b, h);
}

// With locking on, the lock is taken and released twice. Between the two steps other processes can
// see a counted message whose index record has offset 0.
bool TosserAddMessage(const std::string& base, const TosserMessage& msg, bool withoutLock) {
  UMSGID uid = TosserBeginMessage(base, withoutLock);
  return uid != 0 && TosserFinishMessage(base, uid, msg, withoutLock);
}

// Asks about the lock without taking it. The process's own locks are not reported, and closing fd
// would drop them, so a process that holds the lock on this base must not call this. A file that
// cannot be opened counts as not held.
bool SquishLockHeldElsewhere(const std::string& base) {
  int fd = open((base + ".sqd").c_str(), O_RDWR);
  if (fd < 0) return false;
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // F_GETLK overwrites fl with a conflicting lock, or sets its type to F_UNLCK if there is none.
  // Asking for a write lock makes shared locks count as held too.
  bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

namespace {

struct Frame {
  dword ofs = 0;
  SqFrame head;
  std::vector<byte> body;  // msg_length bytes: XMSG, control information, text
};

bool ReadFrame(int sqd, dword ofs, Frame* f) {
  byte raw[kFrameHeaderSize];
  if (!ReadAt(sqd, ofs, raw, sizeof raw)) return false;
  f->ofs = ofs;
  f->head = DecodeFrame(raw);
  // The lengths are checked before the body is allocated, so a damaged header cannot ask for more
  // than 64 MiB. A frame_length above msg_length is allowed, because a reused frame may be larger
  // than its message.
  if (f->head.id != kFrameId || f->head.msg_length > f->head.frame_length ||
      f->head.msg_length > (64u << 20)) {
    return false;
  }
  f->body.resize(f->head.msg_length);
  return ReadAt(sqd, ofs + kFrameHeaderSize, f->body.data(), f->body.size());
}

// Fails if the file holds fewer than count records; records beyond count are ignored.
bool ReadIndex(int sqi, dword count, std::vector<SqIdx>* index) {
  std::vector<byte> raw(size_t{count} * kIndexRecordSize);
  if (!raw.empty() && !ReadAt(sqi, 0, raw.data(), raw.size())) return false;
  index->clear();
  for (dword i = 0; i < count; ++i) index->push_back(DecodeIndex(&raw[i * kIndexRecordSize]));
  return true;
}

bool WriteWholeIndex(int sqi, const std::vector<SqIdx>& index) {
  std::vector<byte> raw(index.size() * kIndexRecordSize);
  for (size_t i = 0; i < index.size(); ++i) EncodeIndex(index[i], &raw[i * kIndexRecordSize]);
  // The cut comes after the write and removes old records past the new end: going from 10 records
  // to 3 leaves exactly 3. An empty index leaves an empty file.
  return (raw.empty() || WriteAt(sqi, 0, raw.data(), raw.size())) &&
         ftruncate(sqi, static_cast<off_t>(raw.size())) == 0;
}

// An empty body writes just the header and leaves the bytes behind it as they were, which is how
// PurgeBase marks a frame free.
bool WriteFrame(int sqd, dword ofs, const SqFrame& head, const std::vector<byte>& body) {
  byte raw[kFrameHeaderSize];
  EncodeFrame(head, raw);
  return WriteAt(sqd, ofs, raw, sizeof raw) &&
         (body.empty() || WriteAt(sqd, ofs + kFrameHeaderSize, body.data(), body.size()));
}

// Builds the same bytes as TosserFinishMessage puts after its frame header, so a change to the
// layout has to be made in both. clen receives the control length with its closing zero.
std::vector<byte> MessageBody(UMSGID uid, const TosserMessage& msg, dword* clen) {
  XMSG x{};
  SetText(x.from, sizeof x.from, msg.from);
  SetText(x.to, sizeof x.to, msg.to);
  SetText(x.subj, sizeof x.subj, msg.subj);
  x.orig = msg.orig;
  x.dest = NETADDR{msg.orig.zone, 0, 0, 0};
  x.date_written = x.date_arrived = MsgStamp{0x5B94, 0x4800};
  SetText(x.__ftsc_date, sizeof x.__ftsc_date, "20 Dec 25  09:00:00");
  x.attr = MSGUID;
  x.umsgid = uid;
  std::string ctrl = msg.ctrl + '\0', text = msg.text + '\0';
  std::vector<byte> body(kXmsgSize + ctrl.size() + text.size());
  EncodeXmsg(x, body.data());
  std::memcpy(body.data() + kXmsgSize, ctrl.data(), ctrl.size());
  std::memcpy(body.data() + kXmsgSize + ctrl.size(), text.data(), text.size());
  *clen = static_cast<dword>(ctrl.size());
  return body;
}

}  // namespace

// Copies the last options.keep messages into a new file and swaps it in, keeping their UMSGIDs. A
// process that still has the old .sqd open goes on reading and locking that old file. With
// indexLater the index keeps its old offsets and count until ReindexBase rebuilds it.
bool PackBase(const std::string& base, const PackOptions& options) {
  Base b;
  if (!Open(base, true, &b)) return false;
  if (options.tryLock) b.locked = Lock(b.sqd, F_WRLCK, false);  // held elsewhere: on without it
  SqBase h;
  std::vector<SqIdx> index;
  if (!ReadHeader(b, &h) || !ReadIndex(b.sqi, h.num_msg, &index)) return false;
  // With 10 messages and keep 3, first is 7 and records 7 to 9 stay. The comparison keeps the
  // unsigned subtraction from wrapping when keep is larger than the count.
  size_t first = index.size() > options.keep ? index.size() - options.keep : 0;
  std::string fresh = base + ".sqd.new";
  int out = open(fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return false;
  SqBase nh = h;
  // Both chains start empty: messages are linked again as they are copied, and free frames are
  // left behind.
  nh.begin_frame = nh.last_frame = nh.free_frame = nh.last_free_frame = 0;
  nh.end_frame = h.len;
  std::vector<SqIdx> kept;
  bool ok = true;
  for (size_t i = first; i < index.size() && ok; ++i) {
    Frame f;
    // A message begun but not finished has offset 0 and stops the pack. The old base is still
    // untouched at this point.
    ok = index[i].ofs != 0 && ReadFrame(b.sqd, index[i].ofs, &f);
    if (!ok) break;
    SqFrame head = f.head;
    head.prev = nh.last_frame;
    // The old next is an offset in the old file. It stays 0 for the last message and is patched
    // below once the following frame has been written.
    head.next = 0;
    // Drops unused room: a 300-byte message in a 500-byte frame gets a 300-byte frame.
    head.frame_length = head.msg_length;
    dword at = nh.end_frame;
    ok = WriteFrame(out, at, head, f.body);
    if (ok && nh.last_frame != 0) {
      byte link[4];
      PutDword(link, at);
      ok = WriteAt(out, nh.last_frame + 4, link, sizeof link);
    }
    if (nh.begin_frame == 0) nh.begin_frame = at;
    nh.last_frame = at;
    nh.end_frame = at + kFrameHeaderSize + head.frame_length;
    kept.push_back(SqIdx{at, index[i].umsgid, index[i].hash});
  }
  nh.num_msg = nh.high_msg = static_cast<dword>(kept.size());
  byte raw[kBaseHeaderSize];
  EncodeBase(nh, raw);
  ok = ok && WriteAt(out, 0, raw, sizeof raw);
  close(out);
  if (!ok) return false;
  // The old file goes and the new one takes its name; the index is written over in place.
  return unlink((base + ".sqd").c_str()) == 0 &&
         rename(fresh.c_str(), (base + ".sqd").c_str()) == 0 &&
         (options.indexLater || WriteWholeIndex(b.sqi, kept));
}

// Rebuilds the index from the message chain, taking UMSGID and hash from each stored XMSG. The
// header is not changed, so its begin_frame and num_msg must already be right.
bool ReindexBase(const std::string& base) {
  Base b;
  SqBase h;
  if (!Open(base, true, &b) || !ReadHeader(b, &h)) return false;
  std::vector<SqIdx> index;
  // The count also bounds the walk, so a chain that loops back on itself still ends.
  for (dword ofs = h.begin_frame; ofs != 0 && index.size() < h.num_msg;) {
    Frame f;
    if (!ReadFrame(b.sqd, ofs, &f) || f.body.size() < kXmsgSize) return false;
    XMSG x = DecodeXmsg(f.body.data());
    index.push_back(SqIdx{ofs, x.umsgid, IndexHash(x)});
    ofs = f.head.next;
  }
  // A chain shorter than num_msg fails here, before the index file is touched.
  return index.size() == h.num_msg && WriteWholeIndex(b.sqi, index);
}

// Removes the oldest messages and adds new ones under one lock. Index and header are written at
// the end, while frames and links change on the way, so a failure in between can leave the files
// out of step.
bool PurgeBase(const std::string& base, dword purge, const std::vector<TosserMessage>& added,
               bool withoutLock) {
  Base b;
  SqBase h;
  std::vector<SqIdx> index;
  if (!Open(base, withoutLock, &b) || !ReadHeader(b, &h) || !ReadIndex(b.sqi, h.num_msg, &index)) {
    return false;
  }
  purge = std::min<dword>(purge, static_cast<dword>(index.size()));
  std::vector<Frame> freed;
  for (dword i = 0; i < purge; ++i) {
    Frame f;
    if (!ReadFrame(b.sqd, index[i].ofs, &f)) return false;
    freed.push_back(f);
  }
  index.erase(index.begin(), index.begin() + purge);
  // The first message left begins the chain.
  h.begin_frame = index.empty() ? 0 : index.front().ofs;
  // Without this, LinkAtTail would hang the first added message on a frame that has just been
  // freed.
  if (index.empty()) h.last_frame = 0;
  if (!index.empty()) {
    byte zero[4] = {};
    // Offset 8 in the frame header holds prev; the new first message has nothing before it.
    if (!WriteAt(b.sqd, index.front().ofs + 8, zero, sizeof zero)) return false;
  }
  for (const TosserMessage& msg : added) {
    UMSGID uid = h.uid++;
    dword clen = 0;
    std::vector<byte> body = MessageBody(uid, msg, &clen);
    SqFrame head;
    head.prev = h.last_frame;
    head.msg_length = static_cast<dword>(body.size());
    head.clen = clen;
    dword at = 0;
    // Takes the first freed frame that is large enough, whole. With frames of 400, 900 and 700 and
    // a body of 600, the 900 one is used and keeps frame_length 900. Frames already on the free
    // chain before this call are not tried.
    for (size_t i = 0; i < freed.size(); ++i) {
      if (freed[i].head.frame_length >= body.size()) {
        at = freed[i].ofs;
        head.frame_length = freed[i].head.frame_length;
        freed.erase(freed.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
    // Offset 0 is where the base header lies, so it can stand for no frame found.
    if (at == 0) {
      at = h.end_frame;
      head.frame_length = head.msg_length;
      h.end_frame = at + kFrameHeaderSize + head.frame_length;
    }
    if (!WriteFrame(b.sqd, at, head, body) || !LinkAtTail(b.sqd, &h, at)) return false;
    // The hash is taken from the encoded bytes, as ReindexBase does, so both give the same index
    // record.
    XMSG x = DecodeXmsg(body.data());
    index.push_back(SqIdx{at, uid, IndexHash(x)});
  }
  // Frames left over join the free chain, at its tail.
  for (Frame& f : freed) {
    // The copied header keeps frame_length, which tells how much room the free frame offers.
    SqFrame head = f.head;
    head.frame_type = kFrameFree;
    head.msg_length = head.clen = 0;
    head.next = 0;
    head.prev = h.last_free_frame;
    if (!WriteFrame(b.sqd, f.ofs, head, {})) return false;
    if (h.last_free_frame != 0) {
      byte link[4];
      PutDword(link, f.ofs);
      if (!WriteAt(b.sqd, h.last_free_frame + 4, link, sizeof link)) return false;
    }
    if (h.free_frame == 0) h.free_frame = f.ofs;
    h.last_free_frame = f.ofs;
  }
  h.num_msg = h.high_msg = static_cast<dword>(index.size());
  return WriteWholeIndex(b.sqi, index) && WriteHeader(b, h);
}

// Returns an empty string if every check passes, otherwise the first problem met. It takes no
// lock, so a base being written at the same moment may be reported as unsound.
std::string BaseSoundness(const std::string& base) {
  Base b;
  if (!Open(base, true, &b)) return "cannot be opened";
  SqBase h;
  struct stat sd, si;
  if (!ReadHeader(b, &h) || fstat(b.sqd, &sd) != 0 || fstat(b.sqi, &si) != 0) {
    return "cannot be read";
  }
  if (!BaseHeaderValid(h, static_cast<uint64_t>(sd.st_size))) return "header not valid";
  if (static_cast<uint64_t>(si.st_size) != uint64_t{h.num_msg} * kIndexRecordSize) {
    return "the header counts " + std::to_string(h.num_msg) + " messages, the index holds " +
           std::to_string(si.st_size / kIndexRecordSize);
  }
  std::vector<SqIdx> index;
  if (!ReadIndex(b.sqi, h.num_msg, &index)) return "index cannot be read";
  // Start and end of message and free frames alike, the end being one past the last byte. The sums
  // are 64-bit so that they cannot wrap.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  for (size_t i = 0; i < index.size(); ++i) {
    std::string at = "index record " + std::to_string(i) + ": ";
    // UMSGIDs must rise strictly and stay below the header's next one: 5, 7, 8 passes with uid 9
    // but not with uid 8.
    if (index[i].umsgid >= h.uid || (i > 0 && index[i].umsgid <= index[i - 1].umsgid)) {
      return at + "UMSGID out of order";
    }
    Frame f;
    if (index[i].ofs == 0 || !ReadFrame(b.sqd, index[i].ofs, &f)) return at + "no frame";
    if (f.head.frame_type != kFrameNormal || f.body.size() < kXmsgSize) return at + "not a message";
    XMSG x = DecodeXmsg(f.body.data());
    if ((x.attr & MSGUID) != 0 && x.umsgid != index[i].umsgid) return at + "another message";
    dword prev = i > 0 ? index[i - 1].ofs : 0, next = i + 1 < index.size() ? index[i + 1].ofs : 0;
    if (f.head.prev != prev || f.head.next != next) return at + "chain not in index order";
    spans.emplace_back(f.ofs, uint64_t{f.ofs} + kFrameHeaderSize + f.head.frame_length);
  }
  if (h.begin_frame != (index.empty() ? 0 : index.front().ofs) ||
      h.last_frame != (index.empty() ? 0 : index.back().ofs)) {
    return "header's first or last frame is not the index's";
  }
  dword prev = 0;
  size_t steps = 0;
  for (dword cur = h.free_frame; cur != 0;) {
    Frame f;
    // The step limit ends the walk if the free chain runs in a circle.
    if (++steps > 1000000 || !ReadFrame(b.sqd, cur, &f) || f.head.frame_type != kFrameFree ||
        f.head.prev != prev) {
      return "free chain broken";
    }
    spans.emplace_back(cur, uint64_t{cur} + kFrameHeaderSize + f.head.frame_length);
    prev = cur;
    cur = f.head.next;
  }
  // After the walk prev is the last frame visited, or 0 if the chain is empty.
  if (h.last_free_frame != prev) return "last free frame is not the free chain's";
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) {
    // After sorting, comparing neighbours is enough. Spans 300 to 500 and 500 to 700 merely touch
    // and pass; an end of 501 would overlap.
    if (spans[i].first < spans[i - 1].second) return "frames overlap";
  }
  // Without overlaps the last span also has the highest end, so it alone needs checking.
  if (!spans.empty() && spans.back().second > h.end_frame) return "a frame ends past end_frame";
  return "";
}

// Returns the milliseconds until the lock was obtained, or -1 if the file did not open or all
// tries failed.
int64_t TossWithRetries(const std::string& base, int periodMillis, int maxTries) {
  int fd = open((base + ".sqd").c_str(), O_RDWR);
  if (fd < 0) return -1;
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int64_t waited = -1;
  for (int i = 0; i < maxTries; ++i) {
    if (Lock(fd, F_WRLCK, false)) {
      clock_gettime(CLOCK_MONOTONIC, &now);
      // The nanosecond part may be negative and still adds up: from 1.9 s to 3.1 s gives 2000 -
      // 800 = 1200.
      waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      usleep(20000);  // the toss
      break;
    }
    usleep(static_cast<useconds_t>(periodMillis) * 1000);
  }
  close(fd);  // the lock goes with it
  return waited;
}

// Polls without a pause and returns the longest gap in milliseconds. Free time before the first
// hold or after the last one seen is not counted, and a gap that falls between two polls is
// missed.
int64_t LongestFreeBetweenHolds(const std::string& base, int millis) {
  auto now = [] {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
  };
  int64_t start = now(), freeSince = -1, longest = 0;
  bool wasHeld = false;
  while (now() - start < int64_t{millis} * 1000) {
    bool held = SquishLockHeldElsewhere(base);
    // The gap has to be measured before freeSince is reset on the next line.
    if (held && freeSince >= 0) longest = std::max(longest, now() - freeSince);
    if (held) freeSince = -1;
    if (!held && wasHeld) freeSince = now();
    wasHeld = held;
  }
  return longest / 1000;
}
