// SPDX-License-Identifier: GPL-2.0-or-later
// Squish messages: opening by number, reading, writing new and replacing frames, rewriting in
// place, killing, the free chain and the max_msg purge.
#include <algorithm>
#include <cstring>
#include <vector>

#include "msgapi/squish.h"

namespace {

constexpr uint64_t kMaxOffset = 0xFFFFFFFFu;  // frame offsets are dwords

// Checks the type of a message frame: a free frame or one being updated is not a message.
bool FrameTypeOk(const SqFrame& f) {
  if (f.frame_type == kFrameNormal) return true;
  if (f.frame_type == kFrameFree) return Fail(MERR_BADMSG, false);
  if (f.frame_type == kFrameUpdate) return Fail(MERR_SHARE, false);
  return Fail(MERR_BADF, false);
}

// Reads and checks message n's frame header and XMSG (one read).
bool LoadMessage(SquishArea& a, dword n, SquishMsg* m) {
  SqFrame f;
  XMSG x;
  if (!SqLoadAt(a, n - 1, &f, &x)) return false;
  m->ofs = IndexAt(a.index, n - 1).ofs;
  m->umsgid = IndexAt(a.index, n - 1).umsgid;
  m->frame = f;
  m->xmsg = x;
  return true;
}

// True when a frame written over [start, start+len) would cover another message's frame.
bool OverlapsMessage(const SquishArea& a, uint64_t start, uint64_t len, dword except) {
  for (size_t i = 0, n = IndexSize(a.index); i < n; ++i) {
    dword o = IndexAt(a.index, i).ofs;
    if (o != 0 && o != except && o >= start && o < start + len) return true;
  }
  return false;
}

// First fit from the head of the free chain; the chosen frame is unlinked. *found is false when
// no free frame is large enough. The walk is bounded and checks every link it follows.
bool TakeFreeFrame(SquishArea& a, uint64_t need, dword except, dword* ofs, dword* length,
                   bool* found) {
  *found = false;
  uint64_t steps = (uint64_t{a.hdr.end_frame} - a.hdr.len) / kFrameHeaderSize + 1;
  dword prev = 0;
  for (dword cur = a.hdr.free_frame; cur != 0;) {
    SqFrame f;
    if (steps-- == 0 || !SqReadFrame(a, cur, &f)) return Fail(MERR_BADF, false);
    if (f.frame_type != kFrameFree || f.prev != prev) return Fail(MERR_BADF, false);
    if (f.frame_length >= need) {
      SqFrame after;
      if (OverlapsMessage(a, cur, kFrameHeaderSize + need, except)) return Fail(MERR_BADF, false);
      if (f.next != 0 && !SqReadFrame(a, f.next, &after)) return false;
      if (f.prev != 0 && !SqWriteLink(a, f.prev, true, f.next)) return false;
      if (f.prev == 0) a.hdr.free_frame = f.next;
      if (f.next != 0 && !SqWriteLink(a, f.next, false, f.prev)) return false;
      if (f.next == 0) a.hdr.last_free_frame = f.prev;
      *ofs = cur;
      *length = f.frame_length;
      *found = true;
      return true;
    }
    prev = cur;
    cur = f.next;
  }
  return true;
}

// A frame of `need` data bytes: a free one that fits, else a new one at the end of the data.
bool AllocFrame(SquishArea& a, uint64_t need, dword except, dword* ofs, dword* length,
                bool* atEnd) {
  bool found = false;
  if (!TakeFreeFrame(a, need, except, ofs, length, &found)) return false;
  *atEnd = !found;
  if (found) return true;
  uint64_t end = uint64_t{a.hdr.end_frame} + kFrameHeaderSize + need;
  if (end > kMaxOffset) return Fail(MERR_LIMIT, false);
  *ofs = a.hdr.end_frame;
  *length = static_cast<dword>(need);
  a.hdr.end_frame = static_cast<dword>(end);
  return true;
}

}  // namespace

// Appends the frame at `ofs` to the tail of the free chain.
bool SqFreeFrame(SquishArea& a, dword ofs, SqFrame f) {
  f.frame_type = kFrameFree;
  f.msg_length = 0;
  f.clen = 0;
  f.next = 0;
  f.prev = a.hdr.last_free_frame;
  SqFrame tail;
  if (f.prev == ofs) return Fail(MERR_BADF, false);  // already the tail of the free chain
  if (f.prev != 0 && !SqReadFrame(a, f.prev, &tail)) return false;
  if (!SqWriteFrameHeader(a, ofs, f)) return false;
  if (f.prev != 0 && !SqWriteLink(a, f.prev, true, ofs)) return false;
  if (f.prev == 0) a.hdr.free_frame = ofs;
  a.hdr.last_free_frame = ofs;
  return true;
}

namespace {

// The caller's XMSG as stored: it carries its UMSGID, and an empty date is filled in.
void FixXmsg(XMSG* x, UMSGID uid) {
  x->attr |= MSGUID;
  x->umsgid = uid;
  FillDates(x);
}

// Writes a whole new frame: header, XMSG, control info, text, and zeros up to the capacity.
bool WriteFrame(SquishArea& a, dword ofs, const SqFrame& f, const XMSG& x, const byte* ctrl,
                const byte* text, dword tlen, bool atEnd) {
  std::vector<byte> bytes(kFrameHeaderSize + kXmsgSize + f.clen + tlen);
  EncodeFrame(f, bytes.data());
  EncodeXmsg(x, bytes.data() + kFrameHeaderSize);
  if (f.clen > 0) std::memcpy(bytes.data() + kFrameHeaderSize + kXmsgSize, ctrl, f.clen);
  if (tlen > 0) std::memcpy(bytes.data() + kFrameHeaderSize + kXmsgSize + f.clen, text, tlen);
  if (!SqWrite(a, ofs, bytes.data(), bytes.size())) return Fail(MERR_NODS, false);
  uint64_t filled = bytes.size(), end = uint64_t{kFrameHeaderSize} + f.msg_length;
  if (filled < end && atEnd) {  // the gap of a new frame reads as zeros
    byte zero = 0;
    return SqWrite(a, uint64_t{ofs} + end - 1, &zero, 1) ? true : Fail(MERR_NODS, false);
  }
  std::vector<byte> zeros(static_cast<size_t>(std::min<uint64_t>(end - filled, 65536)));
  for (; filled < end; filled += zeros.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(end - filled, zeros.size()));
    if (!SqWrite(a, uint64_t{ofs} + filled, zeros.data(), n)) return Fail(MERR_NODS, false);
  }
  return true;
}

// The first write of a CREATE handle: the whole frame of a new or replacing message.
bool WriteFirstFrame(HAREA area, SquishMsg* m, XMSG* xmsg, const byte* text, dword tlen,
                     dword totlen, dword clen, const byte* ctrl) {
  SquishArea& a = Sq(area);
  // The text capacity is never smaller than the text given, so nothing is dropped.
  uint64_t need = uint64_t{kXmsgSize} + clen + std::max(totlen, tlen);
  if (need > kMaxOffset) return Fail(MERR_TOOBIG, false);
  size_t k = 0;
  dword prev = 0, next = 0, old = 0;
  UMSGID uid = 0;
  if (m->isNew) {
    // Each purged message is committed on its own, so a failure leaves a consistent base.
    while (a.hdr.max_msg != 0 && a.hdr.num_msg >= a.hdr.max_msg && a.hdr.num_msg > a.hdr.skip_msg) {
      if (!SqKillAt(area, a.hdr.skip_msg + 1) || !SqCommit(a)) return false;
    }
    // Frames that kills under the lock freed are put on the free chain first, so that a new
    // message may take one of them, as it would without the lock.
    if (!a.pendingFree.empty() && !SqFlush(a)) return false;
    k = IndexSize(a.index);
    prev = k > 0 ? IndexAt(a.index, k - 1).ofs : 0;
    if (k > 0 && prev == 0) return Fail(MERR_SHARE, false);  // the last one is being made
    SqFrame last;
    if (prev != 0 && !SqReadFrame(a, prev, &last)) return false;
    uid = a.hdr.uid;
  } else {
    k = IndexFind(a.index, m->umsgid);
    if (k == IndexSize(a.index) || IndexAt(a.index, k).ofs != m->ofs) {
      return Fail(MERR_NOENT, false);  // killed or replaced since it was opened
    }
    SqFrame f;
    if (!SqReadFrame(a, m->ofs, &f) || !FrameTypeOk(f)) return false;
    prev = k > 0 ? IndexAt(a.index, k - 1).ofs : 0;
    next = k + 1 < IndexSize(a.index) ? IndexAt(a.index, k + 1).ofs : 0;
    if ((k > 0 && prev == 0) || (k + 1 < IndexSize(a.index) && next == 0)) {
      return Fail(MERR_SHARE, false);
    }
    SqFrame neighbour;
    if (prev != 0 && !SqReadFrame(a, prev, &neighbour)) return false;
    if (next != 0 && !SqReadFrame(a, next, &neighbour)) return false;
    old = m->ofs;
    uid = m->umsgid;
    if (!a.pendingFree.empty() && !SqFlush(a)) return false;
    if (!SqFreeFrame(a, old, f)) return false;
  }
  dword ofs = 0, length = 0;
  bool atEnd = false;
  if (!AllocFrame(a, need, old, &ofs, &length, &atEnd)) return false;
  SqFrame f;
  f.next = next;
  f.prev = prev;
  f.frame_length = length;
  f.msg_length = static_cast<dword>(need);
  f.clen = clen;
  FixXmsg(xmsg, uid);
  if (!WriteFrame(a, ofs, f, *xmsg, ctrl, text, tlen, atEnd)) return false;
  SqIdx rec{ofs, uid, IndexHash(*xmsg)};
  if (m->isNew) {
    IndexPush(&a.index, rec);
    SqMarkIndex(a, k, k + 1);
    ++a.hdr.uid;
    ++a.hdr.num_msg;
    ++a.hdr.high_msg;
    if (prev == 0) a.hdr.begin_frame = ofs;
    a.hdr.last_frame = ofs;
    // Index and header first, then the link from the old last frame.
    if (!SqCommit(a) || (prev != 0 && !SqWriteLink(a, prev, true, ofs))) return false;
  } else {
    IndexSet(&a.index, k, rec);
    SqMarkIndex(a, k, k + 1);
    if (prev != 0 && !SqWriteLink(a, prev, true, ofs)) return false;
    if (prev == 0) a.hdr.begin_frame = ofs;
    if (next != 0 && !SqWriteLink(a, next, false, ofs)) return false;
    if (next == 0) a.hdr.last_frame = ofs;
    if (!SqCommit(a)) return false;
  }
  m->ofs = ofs;
  m->umsgid = uid;
  m->frame = f;
  m->xmsg = *xmsg;
  m->writePos = tlen;
  return true;
}

// Later writes, and every write of a WRITE/RW handle: inside the existing frame only.
bool WriteInPlace(HAREA area, SquishMsg* m, bool append, XMSG* xmsg, const byte* text, dword tlen,
                  dword totlen, dword clen, const byte* ctrl) {
  SquishArea& a = Sq(area);
  // The message as the base holds it now, by UMSGID: gone since it was opened (another writer
  // removed it), it is not written.
  size_t k = IndexFind(a.index, m->umsgid);
  if (k == IndexSize(a.index)) {
    a.lastGone = true;
    return Fail(MERR_NOENT, false);
  }
  if (IndexAt(a.index, k).ofs != m->ofs) return Fail(MERR_NOENT, false);
  SqFrame f;
  if (!SqLoadAt(a, k, &f, nullptr)) return false;
  bool first = !m->written;
  if (first && m->mode != MOPEN_CREATE && uint64_t{kXmsgSize} + totlen + clen > f.msg_length) {
    return Fail(MERR_TOOBIG, false);
  }
  bool writeCtrl = first && clen > 0;
  if (writeCtrl && clen > f.clen) return Fail(MERR_TOOBIG, false);
  dword room = f.msg_length - kXmsgSize - f.clen;
  dword pos = append ? m->writePos : 0;
  if (tlen > 0 && uint64_t{pos} + tlen > room) return Fail(MERR_TOOBIG, false);
  uint64_t data = uint64_t{m->ofs} + kFrameHeaderSize;
  if (xmsg != nullptr) {
    FixXmsg(xmsg, m->umsgid);
    if (!SqWriteXmsgAt(a, k, *xmsg)) return false;
    a.rewrittenSince.emplace_back(m->umsgid, *xmsg);
    dword added = xmsg->attr & ~m->xmsg.attr;
    if (added != 0) SqNoteSettledBits(a, k, added);
    if (a.lockCount == 0 && !SqFlushIndex(a)) return false;
    m->xmsg = *xmsg;
  }
  if (writeCtrl) {
    std::vector<byte> bytes(f.clen, 0);
    std::memcpy(bytes.data(), ctrl, clen);
    if (!SqWrite(a, data + kXmsgSize, bytes.data(), bytes.size())) {
      return Fail(MERR_NODS, false);
    }
  }
  if (tlen > 0) {
    if (!SqWrite(a, data + kXmsgSize + f.clen + pos, text, tlen)) {
      return Fail(MERR_NODS, false);
    }
    m->writePos = pos + tlen;
  }
  m->frame = f;
  return true;
}

}  // namespace

bool SqLoadAt(SquishArea& a, size_t k, SqFrame* f, XMSG* x) {
  const SqIdx& rec = IndexAt(a.index, k);
  if (rec.ofs == 0) return Fail(MERR_NOENT, false);
  byte raw[kFrameHeaderSize + kXmsgSize];
  if (!SqReadMessage(a, rec.ofs, rec.ofs, raw, sizeof raw)) return Fail(MERR_BADF, false);
  *f = DecodeFrame(raw);
  if (!SqMessageFrameValid(a, rec.ofs, *f)) return Fail(MERR_BADF, false);
  if (!FrameTypeOk(*f)) return false;
  // The attributes and the UMSGID, read where the XMSG keeps them, before it is decoded whole.
  const byte* xmsg = raw + kFrameHeaderSize;
  if ((GetDword(xmsg) & MSGUID) != 0 && GetDword(xmsg + kXmsgUmsgidAt) != rec.umsgid) {
    return Fail(MERR_BADF, false);
  }
  if (x != nullptr) *x = DecodeXmsg(xmsg);
  return true;
}

void SqNoteSettledBits(SquishArea& a, size_t k, dword bits) {
  UMSGID uid = IndexAt(a.index, k).umsgid;
  ++a.settledMarks;
  if (!a.settledBits.empty()) {
    SquishArea::SettledRun& last = a.settledBits.back();
    if (last.bits == bits && uid > last.to && k > 0 && IndexAt(a.index, k - 1).umsgid == last.to) {
      last.to = uid;
      return;
    }
  }
  a.settledBits.push_back(SquishArea::SettledRun{uid, uid, bits});
}

bool SqWriteXmsgAt(SquishArea& a, size_t k, const XMSG& x) {
  SqIdx rec = IndexAt(a.index, k);
  byte raw[kXmsgSize];
  EncodeXmsg(x, raw);
  if (rec.ofs == 0 || !SqWrite(a, uint64_t{rec.ofs} + kFrameHeaderSize, raw, sizeof raw)) {
    return Fail(MERR_NODS, false);
  }
  dword hash = IndexHash(x);
  if (rec.hash != hash) {
    rec.hash = hash;
    IndexSet(&a.index, k, rec);
    SqMarkIndex(a, k, k + 1);
  }
  return true;
}

bool SqKillAt(HAREA area, size_t k) {
  SquishArea& a = Sq(area);
  size_t num = IndexSize(a.index);
  if (k < 1 || k > num) return Fail(MERR_NOENT, false);
  dword ofs = IndexAt(a.index, k - 1).ofs;
  if (ofs == 0) return Fail(MERR_NOENT, false);
  SqFrame f, neighbour;
  if (!SqReadFrame(a, ofs, &f)) return false;
  if (f.frame_type == kFrameFree) return Fail(MERR_BADMSG, false);
  if (f.frame_type != kFrameNormal && f.frame_type != kFrameUpdate) return Fail(MERR_BADF, false);
  // The neighbours come from the index, so the chain follows the index even where it did not.
  dword prev = k > 1 ? IndexAt(a.index, k - 2).ofs : 0;
  dword next = k < num ? IndexAt(a.index, k).ofs : 0;
  if ((k > 1 && prev == 0) || (k < num && next == 0)) return Fail(MERR_SHARE, false);
  // Everything is checked before the first byte is written.
  if (prev != 0 && !SqReadFrame(a, prev, &neighbour)) return false;
  if (next != 0 && !SqReadFrame(a, next, &neighbour)) return false;
  if (prev != 0 && !SqWriteLink(a, prev, true, next)) return false;
  if (prev == 0) a.hdr.begin_frame = next;
  if (next != 0 && !SqWriteLink(a, next, false, prev)) return false;
  if (next == 0) a.hdr.last_frame = prev;
  a.pendingFree.emplace_back(ofs, f);
  a.killedSince.push_back(IndexAt(a.index, k - 1).umsgid);
  a.settledKills.push_back(IndexAt(a.index, k - 1).umsgid);
  IndexErase(&a.index, k - 1);
  SqMarkIndex(a, k - 1, num);
  --a.hdr.num_msg;
  --a.hdr.high_msg;
  if (k <= area->cur_msg) --area->cur_msg;
  return true;
}

namespace {

// Loads message `m` from the base just read again by its UMSGID `uid`: false with lastGone set
// where another writer removed it meanwhile.
bool LoadByUid(HAREA area, SquishArea& a, UMSGID uid, SquishMsg* m) {
  SqSyncFields(area);
  size_t k = IndexFind(a.index, uid);
  if (k == IndexSize(a.index)) {
    a.lastGone = true;
    return Fail(MERR_NOENT, false);
  }
  if (!LoadMessage(a, static_cast<dword>(k + 1), m)) return false;
  area->cur_msg = static_cast<dword>(k + 1);
  return true;
}

// Message n could not be loaded: another writer may have removed it since the index was read (a
// purge frees the oldest messages' frames and gives them to newer ones). The base is read again
// under the lock: a message whose UMSGID is gone from it is removed, not damaged (lastGone); one
// that stands elsewhere now is loaded from there. Else the first failure stands.
bool LoadAgain(HAREA area, SquishArea& a, dword n, SquishMsg* m) {
  word err = msgapierr;
  UMSGID uid = IndexAt(a.index, n - 1).umsgid;
  if (!SqReadAgain(a)) return Fail(err, false);
  return LoadByUid(area, a, uid, m);
}

}  // namespace

std::unique_ptr<SquishMsg> SquishOpenMsg(HAREA area, word mode, dword n) {
  SquishArea& a = Sq(area);
  a.lastGone = false;
  n = ResolveNumber(area, n);
  auto m = std::make_unique<SquishMsg>();
  m->mode = mode;
  if (mode != MOPEN_READ && !a.writable) return Fail(MERR_EACCES, nullptr);
  if (mode == MOPEN_CREATE) {
    if (n == 0 || n > a.hdr.num_msg || n > IndexSize(a.index)) {
      m->isNew = true;
      return m;
    }
    if (!LoadMessage(a, n, m.get())) return nullptr;
    m->replacing = true;
    return m;
  }
  if (n == 0) {
    area->cur_msg = 0;
    return Fail(MERR_NOENT, nullptr);
  }
  if (n > a.hdr.num_msg || n > IndexSize(a.index)) return Fail(MERR_NOENT, nullptr);
  if (LoadMessage(a, n, m.get())) {
    area->cur_msg = n;
    return m;
  }
  // A message with no frame yet is one that its writer is still creating, not one removed.
  if (msgapierr == MERR_NOENT || !LoadAgain(area, a, n, m.get())) return nullptr;
  return m;
}

sword SquishCloseMsg(HAREA, SquishMsg*) {
  return 0;
}

namespace {

// True when the frame of message `m` still holds it: its frame header as read, and its UMSGID
// where the XMSG keeps one. Without the lock a purge may give the frame to a newer message
// between the read of the header and that of the text; attributes that another program set
// meanwhile do not count.
bool FrameStillHolds(SquishArea& a, const SquishMsg& m) {
  byte raw[kFrameHeaderSize + kXmsgSize];
  if (!IoRead(a.sqd, m.ofs, raw, sizeof raw)) return false;
  SqFrame f = DecodeFrame(raw);
  const byte* x = raw + kFrameHeaderSize;
  bool uidOk = (GetDword(x) & MSGUID) == 0 || GetDword(x + kXmsgUmsgidAt) == m.umsgid;
  return uidOk && f.frame_length == m.frame.frame_length && f.msg_length == m.frame.msg_length &&
         f.clen == m.frame.clen && f.frame_type == m.frame.frame_type;
}

// Reads message `m` once: its header to *xmsg, control info and text to the buffers.
dword ReadMsgOnce(SquishArea& a, SquishMsg* m, XMSG* xmsg, dword ofs, dword tlen, byte* text,
                  dword clen, byte* ctrl) {
  if (xmsg != nullptr) *xmsg = m->xmsg;
  const SqFrame& f = m->frame;
  dword room = f.msg_length - kXmsgSize - f.clen;
  dword ctrlN = ctrl != nullptr && clen > 0 ? std::min(clen, f.clen) : 0;
  dword from = std::min(ofs, room);
  dword textN = text != nullptr && tlen > 0 ? std::min(room - from, tlen) : 0;
  if (ctrlN > 0 || textN > 0) {
    // One read from the first byte wanted to the last: control info and text lie together.
    uint64_t data = uint64_t{m->ofs} + kFrameHeaderSize + kXmsgSize;
    uint64_t start = ctrlN > 0 ? 0 : uint64_t{f.clen} + from;
    uint64_t end = textN > 0 ? uint64_t{f.clen} + from + textN : ctrlN;
    std::vector<byte> bytes(static_cast<size_t>(end - start));
    if (!SqReadMessage(a, m->ofs, data + start, bytes.data(), bytes.size())) {
      return Fail(MERR_BADF, dword(-1));
    }
    if (ctrlN > 0) std::memcpy(ctrl, bytes.data(), ctrlN);
    if (textN > 0) std::memcpy(text, bytes.data() + (f.clen + from - start), textN);
  }
  // Both parts end with a NUL where the caller's buffer has room for it.
  if (ctrl != nullptr && clen > ctrlN) ctrl[ctrlN] = 0;
  if (text != nullptr && tlen > textN) text[textN] = 0;
  return textN;
}

}  // namespace

dword SquishReadMsg(HAREA area, SquishMsg* m, XMSG* xmsg, dword ofs, dword tlen, byte* text,
                    dword clen, byte* ctrl) {
  SquishArea& a = Sq(area);
  if (m->mode != MOPEN_READ && m->mode != MOPEN_RW) return Fail(MERR_EACCES, dword(-1));
  // A frame given to another message while the text was read is read again, a few times at most.
  for (int tries = 0;; ++tries) {
    bool unlocked = !(a.lockCount > 0 && a.lockHeld);
    dword got = ReadMsgOnce(a, m, xmsg, ofs, tlen, text, clen, ctrl);
    if (got == dword(-1) || !unlocked || FrameStillHolds(a, *m)) return got;
    if (tries == 2) return Fail(MERR_SHARE, dword(-1));
    if (!SqReadAgain(a) || !LoadByUid(area, a, m->umsgid, m)) return dword(-1);
  }
}

sword SquishWriteMsg(HAREA area, SquishMsg* m, bool append, XMSG* xmsg, const byte* text,
                     dword tlen, dword totlen, dword clen, const byte* ctrl) {
  SquishArea& a = Sq(area);
  a.lastGone = false;
  if (m->mode == MOPEN_READ) return Fail(MERR_EACCES, sword{-1});
  bool firstFrame = (m->isNew || m->replacing) && !m->written;
  if (firstFrame && xmsg == nullptr) return Fail(MERR_BADA, sword{-1});
  if (!SqBeginExclusive(a)) return -1;
  bool ok = firstFrame ? WriteFirstFrame(area, m, xmsg, text, tlen, totlen, clen, ctrl)
                       : WriteInPlace(area, m, append, xmsg, text, tlen, totlen, clen, ctrl);
  if (!ok) SqAbort(a);
  SqEndExclusive(a);
  SqSyncFields(area);
  if (!ok) return -1;
  m->written = true;
  return 0;
}

sword SquishKillMsg(HAREA area, dword n) {
  SquishArea& a = Sq(area);
  a.lastGone = false;
  if (n < 1 || n > a.hdr.num_msg || n > IndexSize(a.index)) return Fail(MERR_NOENT, sword{-1});
  // The message is the one numbered n as the caller saw the base; the base read again may
  // number it otherwise, or have lost it to another writer.
  UMSGID uid = IndexAt(a.index, n - 1).umsgid;
  if (!SqBeginExclusive(a)) return -1;
  size_t k = IndexFind(a.index, uid);
  if (k == IndexSize(a.index)) {
    a.lastGone = true;
    SqEndExclusive(a);
    SqSyncFields(area);
    return Fail(MERR_NOENT, sword{-1});
  }
  bool ok = SqKillAt(area, k + 1) && SqCommit(a);
  if (!ok) SqAbort(a);
  SqEndExclusive(a);
  SqSyncFields(area);
  return ok ? 0 : -1;
}

dword SquishTextLen(const SquishMsg* m) {
  if (m->mode != MOPEN_READ && m->mode != MOPEN_RW) return Fail(MERR_EACCES, dword(-1));
  return m->frame.msg_length - kXmsgSize - m->frame.clen;
}

dword SquishCtrlLen(const SquishMsg* m) {
  if (m->mode != MOPEN_READ && m->mode != MOPEN_RW) return Fail(MERR_EACCES, dword(-1));
  return m->frame.clen;
}
