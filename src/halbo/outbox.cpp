// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/outbox.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

#include "halbo/packet.h"
#include "halbo/seams.h"
#include "platform/appendqueue.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/syncqueue.h"
#include "platform/syscount.h"

namespace {

// Buffers grow in blocks of this size, taken from a pool and given back after each write, so
// that the memory a flush needs is its bytes, not twice as much.
constexpr size_t kBlockSize = 64 * 1024;

struct Block {
  std::unique_ptr<char[]> data;
  size_t used = 0;
};

struct PendingPacket {
  std::string path;
  NodeAddr orig;
  NodeAddr dest;
  char flavour = 'O';
  std::vector<Block> blocks;  // the packed messages of this batch, no end marker
  size_t bytes = 0;
  std::vector<CopyTag> tags;  // the copies in `blocks`
  bool created = false;  // this run made the packet
  // Opened for the next write (prepared), then written and not yet synced:
  int fd = -1;
  bool prepared = false;
  uint64_t before = 0;  // the length before the write, to go back to
  std::vector<CopyTag> flightTags;
  // Appended by the host in the background: its end, not a sync of our own, decides.
  bool appending = false;
  bool appendEnded = false;
  bool appendOk = false;
  std::vector<Block> flightBlocks;  // the bytes it has not yet taken
  std::unique_ptr<uint8_t[]> header;  // a new packet's header, where the host reads it
};

std::vector<PendingPacket> g_packets;
std::unordered_map<std::string, size_t> g_byPath;
std::vector<std::unique_ptr<char[]>> g_freeBlocks;
size_t g_buffered = 0;
size_t g_flightBlocks = 0;  // blocks that background appends still read

void ReleaseFlightBlocks(PendingPacket* p) {
  for (Block& b : p->flightBlocks) g_freeBlocks.push_back(std::move(b.data));
  g_flightBlocks -= p->flightBlocks.size();
  p->flightBlocks.clear();
}

// Takes in what the background appends have done: blocks the host is done with go back to the
// pool, an append that ended tells its packet how.
void Drain(AppendWait wait) {
  SysGroupScope scope(SysGroup::Packets);  // also when a block is taken while messages are read
  std::vector<AppendEvent> events;
  CollectAppends(wait, &events);
  for (const AppendEvent& e : events) {
    if (e.tag >= g_packets.size()) continue;
    PendingPacket& p = g_packets[static_cast<size_t>(e.tag)];
    if (e.taken) ReleaseFlightBlocks(&p);
    if (e.ended) {
      p.appendEnded = true;
      p.appendOk = e.ok;
    }
  }
}

// Waits until the background append of `p` has ended; false when it failed.
bool AwaitAppend(PendingPacket* p) {
  while (!p->appendEnded) {
    Drain(AppendWait::One);
    if (!p->appendEnded && AppendsInFlight() == 0) break;  // the host has lost it: failed
  }
  bool ok = p->appendEnded && p->appendOk;
  p->appending = false;
  p->appendEnded = false;
  ReleaseFlightBlocks(p);
  return ok;
}

// A block for the buffers: from the pool, else one that a background append gives back (the
// appends of the last flush hold what the pool had, and take it back within a few milliseconds),
// else a new one. Memory stays what a flush needs, background appends or not.
std::unique_ptr<char[]> TakeBlock() {
  if (g_freeBlocks.empty() && g_flightBlocks > 0) {
    Drain(AppendWait::None);
    while (g_freeBlocks.empty() && g_flightBlocks > 0 && AppendsInFlight() > 0) {
      Drain(AppendWait::One);
    }
  }
  if (g_freeBlocks.empty()) {
    return std::make_unique_for_overwrite<char[]>(kBlockSize);  // filled before it is read
  }
  std::unique_ptr<char[]> b = std::move(g_freeBlocks.back());
  g_freeBlocks.pop_back();
  return b;
}

PendingPacket& PendingFor(const PacketEntry& e) {
  auto it = g_byPath.find(e.path);
  if (it != g_byPath.end()) return g_packets[it->second];
  g_byPath.emplace(e.path, g_packets.size());
  PendingPacket& p = g_packets.emplace_back();
  p.path = e.path;
  p.orig = e.orig;
  p.dest = e.dest;
  p.flavour = e.flavour;
  p.created = e.created;
  return p;
}

void Put(PendingPacket* p, const char* data, size_t n) {
  p->bytes += n;
  g_buffered += n;
  while (n > 0) {
    if (p->blocks.empty() || p->blocks.back().used == kBlockSize) {
      Block b;
      b.data = TakeBlock();
      p->blocks.push_back(std::move(b));
    }
    Block& b = p->blocks.back();
    size_t take = n < kBlockSize - b.used ? n : kBlockSize - b.used;
    std::memcpy(b.data.get() + b.used, data, take);
    b.used += take;
    data += take;
    n -= take;
  }
}

void ReleaseBlocks(PendingPacket* p) {
  for (Block& b : p->blocks) g_freeBlocks.push_back(std::move(b.data));
  p->blocks.clear();
  g_buffered -= p->bytes;
  p->bytes = 0;
}

// Puts a packet back to the length it had before this flush, with its end marker, so that it
// ends with its last whole message.
void Rollback(int fd, uint64_t before) {
  CutPacketBack(fd, before);
}

// The crash seam "torn": half of the bytes reach the file, then the process dies, as when it is
// killed while the kernel copies a write.
void TearAndCrash(int fd, uint64_t at, const std::vector<FilePiece>& pieces) {
  size_t total = 0;
  for (const FilePiece& p : pieces) total += p.size;
  std::vector<FilePiece> half;
  for (size_t left = total / 2, i = 0; left > 0 && i < pieces.size(); ++i) {
    size_t n = pieces[i].size < left ? pieces[i].size : left;
    half.push_back(FilePiece{pieces[i].data, n});
    left -= n;
  }
  FileWriteAtV(fd, at, half.data(), half.size());
  CrashNow();
}

// The pieces that append the buffered messages of `p` to its packet, `size` bytes long, and end
// it with the end marker again. A packet that held messages keeps its old end marker: the first
// two bytes of the new messages are left out, to go over it last (the commit).
std::vector<FilePiece> MessagePieces(uint64_t size, PendingPacket* p) {
  std::vector<FilePiece> pieces;
  pieces.reserve(p->blocks.size() + 2);
  if (size == 0) {
    p->header = std::make_unique<uint8_t[]>(kPacketHeaderSize);
    EncodePacketHeader(MakePacketHeader(p->orig, p->dest, NowSeconds()), p->header.get());
    pieces.push_back(FilePiece{p->header.get(), kPacketHeaderSize});
  }
  size_t skip = size == 0 ? 0 : 2;  // the first two bytes go last, over the old end marker
  for (const Block& b : p->blocks) {
    size_t from = std::min(skip, b.used);
    if (b.used > from) pieces.push_back(FilePiece{b.data.get() + from, b.used - from});
    skip -= from;
  }
  pieces.push_back(FilePiece{"\0\0", 2});  // the end of the packet
  return pieces;
}

// The commit over the old end marker: only the bytes that differ from it are written. The high
// byte of a message's type word is zero like the marker's, so the commit is one byte, which
// reaches the file whole or not at all. A two-byte write cut short would leave the type's low
// byte behind a cut back to the old length.
size_t CommitSize(const PendingPacket& p) {
  return p.blocks.front().data.get()[1] == '\0' ? 1 : 2;
}

// Appends the buffered messages of `p` to the packet open in `fd`, then commits them: at no
// moment, a crash included, does the file stop being a whole packet (what a crash leaves after
// its marker, the next run cuts off). A failed write puts the file back as it was.
bool WriteMessages(int fd, uint64_t size, PendingPacket* p, bool tear) {
  std::vector<FilePiece> pieces = MessagePieces(size, p);
  if (tear) TearAndCrash(fd, size, pieces);
  bool ok = FileWriteAtV(fd, size, pieces.data(), pieces.size());
  if (ok && size > 0) ok = FileWriteAt(fd, size - 2, p->blocks.front().data.get(), CommitSize(*p));
  if (!ok) FileResize(fd, size);
  return ok;
}

// The same steps handed to the host, to be done on its workers while the next messages are
// processed: the bytes, then the commit, then the sync, each only when the one before succeeded.
// The buffers go with the append until the host has taken their bytes.
bool StartAppend(size_t index, int fd, uint64_t size, PendingPacket* p) {
  std::vector<FilePiece> pieces = MessagePieces(size, p);
  QueuedAppend a;
  a.tag = index;
  a.fd = fd;
  a.offset = size;
  a.pieces = pieces.data();
  a.count = pieces.size();
  if (size > 0) {
    a.commitAt = size - 2;
    a.commit = p->blocks.front().data.get();
    a.commitSize = CommitSize(*p);
  }
  if (!QueueAppend(a)) return false;
  p->appending = true;
  p->appendEnded = false;
  g_flightBlocks += p->blocks.size();
  p->flightBlocks = std::move(p->blocks);
  p->blocks.clear();
  g_buffered -= p->bytes;
  p->bytes = 0;
  return true;
}

void FailTags(std::vector<CopyTag>* tags, std::vector<CopyTag>* failed) {
  failed->insert(failed->end(), tags->begin(), tags->end());
  tags->clear();
}

}  // namespace

void OutboxAdd(const PacketEntry& packet, const uint8_t* msgHeader, uint16_t msgHeaderLen,
               std::string_view areaLine, std::string_view ctrlLines, std::string_view text,
               std::string_view tail, const CopyTag& tag) {
  PendingPacket& p = PendingFor(packet);
  for (std::string_view piece :
       PackedMessage(msgHeader, msgHeaderLen, areaLine, ctrlLines, text, tail).part) {
    Put(&p, piece.data(), piece.size());
  }
  p.tags.push_back(tag);
}

size_t OutboxBufferedBytes() {
  return g_buffered;
}

namespace {

// A packet taken away as soon as it is made (a packer at work) is made again this many times.
constexpr int kReplaceTries = 16;

// Opens the packet of `p` for its append. One that cannot be had is given up for the run and a
// new packet for its triple takes its buffers (a packer took it away, another program holds it,
// it is no packet any more); -1 when not even that can be had.
int OpenForAppend(size_t index, PendingPacket* p, FileInfo* info) {
  for (int tries = 0;; ++tries) {
    FileError why = FileError::None;
    int fd = OpenShared(p->path, FileAccess::Write, FileShare::DenyReadWrite,
                        FileCreate::Existing, 0, kOpenRetries, info, &why);
    if (fd >= 0 && CanExtendPacket(info->size)) return fd;
    if (fd >= 0) {
      FileClose(fd);
      why = FileError::Other;
    }
    if (tries == kReplaceTries) return -1;
    const PacketEntry* next = ReplacePacket(p->path, p->orig, p->dest, p->flavour, why);
    if (next == nullptr || g_byPath.count(next->path) != 0) return -1;
    g_byPath.erase(p->path);
    p->path = next->path;
    p->created = next->created;
    g_byPath.emplace(p->path, index);
  }
}

}  // namespace

void OutboxPrepare(std::vector<PacketBefore>* before, std::vector<CopyTag>* failed) {
  SysGroupScope scope(SysGroup::Packets);
  for (size_t i = 0; i < g_packets.size(); ++i) {
    PendingPacket& p = g_packets[i];
    if (p.bytes == 0 || p.prepared) continue;
    FileInfo info;
    int fd = OpenForAppend(i, &p, &info);
    if (fd < 0) {
      FailTags(&p.tags, failed);
      ReleaseBlocks(&p);
      continue;
    }
    p.fd = fd;
    p.prepared = true;
    p.before = info.size;
    if (before != nullptr) {
      before->push_back(PacketBefore{p.path, info.device, info.inode, info.size, p.created});
    }
  }
}

void OutboxWrite(std::vector<CopyTag>* failed) {
  OutboxPrepare(nullptr, failed);
  SysGroupScope scope(SysGroup::Packets);
  bool background = BackgroundAppendsAvailable();
  for (size_t i = 0; i < g_packets.size(); ++i) {
    PendingPacket& p = g_packets[i];
    if (p.bytes == 0 || !p.prepared) continue;
    p.prepared = false;
    int fd = p.fd;
    // A write that the crash seam tears is made by the program itself.
    bool tear = TearThisWrite();
    if (background && !tear && StartAppend(i, fd, p.before, &p)) {
      p.flightTags.swap(p.tags);
      p.tags.clear();
      continue;
    }
    if (!WriteMessages(fd, p.before, &p, tear)) {
      FileClose(fd);
      p.fd = -1;
      FailTags(&p.tags, failed);
    } else {
      // Where the host can, it makes the data durable while the next messages are processed;
      // elsewhere the commit point's sync does it all.
      StartSync(fd);
      p.flightTags.swap(p.tags);
      p.tags.clear();
    }
    ReleaseBlocks(&p);
  }
  SubmitAppends();
}

void OutboxSync(std::vector<CopyTag>* failed) {
  SysGroupScope scope(SysGroup::Packets);
  if (AppendsInFlight() > 0) Drain(AppendWait::All);
  for (PendingPacket& p : g_packets) {
    if (p.fd < 0 || p.prepared) continue;
    bool synced = p.appending ? AwaitAppend(&p) : WaitSync(p.fd);
    if (!synced) Rollback(p.fd, p.before);
    bool closed = FileClose(p.fd);
    p.fd = -1;
    if (!synced || !closed) FailTags(&p.flightTags, failed);
    p.flightTags.clear();
  }
}

void OutboxAbandon() {
  for (PendingPacket& p : g_packets) {
    // The host may still be writing from the buffers into the file: it ends first.
    if (p.appending) AwaitAppend(&p);
    if (p.fd >= 0) FileClose(p.fd);
    p.fd = -1;
    p.prepared = false;
    p.flightTags.clear();
    p.tags.clear();
    ReleaseBlocks(&p);
  }
}

int WriteMsgToPacket(const NodeAddr& orig, const NodeAddr& dest, char flavour,
                     const uint8_t* msgHeader, uint16_t msgHeaderLen, const char* areaLine,
                     const char* ctrlLines, const char* text, uint32_t textLen, const char* tail) {
  const PacketEntry* packet = ChoosePacket(orig, dest, flavour);
  if (packet == nullptr) return 1;
  std::string_view body;
  if (text != nullptr) body = std::string_view(text, TextBeforeZero(text, textLen));
  OutboxAdd(*packet, msgHeader, msgHeaderLen, PieceOf(areaLine), PieceOf(ctrlLines), body,
            PieceOf(tail), CopyTag{});
  std::vector<CopyTag> failed;
  OutboxWrite(&failed);
  OutboxSync(&failed);
  return failed.empty() ? 0 : 1;
}
