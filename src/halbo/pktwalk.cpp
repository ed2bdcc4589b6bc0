// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/pktwalk.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "halbo/packet.h"
#include "platform/file.h"

namespace {

// The parts of a packed message in the order the walk meets them, and the two ends of a walk.
enum Part : uint8_t {
  kType,     // the message type word
  kFixed,    // node and net numbers, attribute, cost and date: 32 bytes after the type word
  kTo,       // the three names, each with a maximum length that includes its zero byte
  kFrom,     //
  kSubject,  //
  kText,     // the text, up to its zero byte
  kMarker,   // a type word 0 was read: the end-of-packet marker
  kForeign,  // the bytes are not a packed message's
};

constexpr uint32_t kFixedAfterType = 32;
// A header and an end marker: the shortest file that can be a packet.
constexpr uint64_t kShortestPacket = kPacketHeaderSize + 2;

uint32_t NameMax(uint8_t part) {
  return part == kSubject ? 72 : 36;
}

// The type word is complete: a message, the marker, or the end of what the walk can read.
void TakeType(PacketWalker* w, uint16_t type) {
  w->inPart = 0;
  if (type == 2) {
    w->part = kFixed;
  } else if (type == 0) {
    w->part = kMarker;
  } else {
    w->part = kForeign;
    w->stop = w->boundary;
  }
}

bool Settled(const PacketWalker& w) {
  return w.part == kForeign || (w.part == kMarker && w.fed > w.boundary + 2);
}

}  // namespace

bool FeedPacketWalk(PacketWalker* w, const uint8_t* bytes, size_t n) {
  size_t i = 0;
  while (i < n && w->part != kMarker && w->part != kForeign) {
    size_t left = n - i;
    switch (w->part) {
      case kType:
        if (w->inPart == 1) {
          TakeType(w, static_cast<uint16_t>(w->typeLow | bytes[i] << 8));
          i += 1;
        } else if (left >= 2) {
          TakeType(w, static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
          i += 2;
        } else {
          w->typeLow = bytes[i];
          w->inPart = 1;
          i += 1;
        }
        break;
      case kFixed: {
        size_t take = std::min<size_t>(left, kFixedAfterType - w->inPart);
        i += take;
        w->inPart += static_cast<uint32_t>(take);
        if (w->inPart == kFixedAfterType) {
          w->part = kTo;
          w->inPart = 0;
        }
        break;
      }
      case kTo:
      case kFrom:
      case kSubject: {
        uint32_t max = NameMax(w->part);
        size_t look = std::min<size_t>(left, max - w->inPart);
        const void* zero = std::memchr(bytes + i, 0, look);
        if (zero != nullptr) {
          i = static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) + 1;
          w->part = static_cast<uint8_t>(w->part + 1);
          w->inPart = 0;
          break;
        }
        i += look;
        w->inPart += static_cast<uint32_t>(look);
        if (w->inPart == max) {
          // The field's room is used up and no zero byte came: no writer of packets made this.
          w->part = kForeign;
          w->stop = w->fed + i - max;
        }
        break;
      }
      case kText: {
        const void* zero = std::memchr(bytes + i, 0, left);
        if (zero == nullptr) {
          i = n;
          break;
        }
        i = static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes) + 1;
        w->messages += 1;
        w->boundary = w->fed + i;
        w->part = kType;
        w->inPart = 0;
        break;
      }
      default:
        break;
    }
  }
  w->fed += n;
  return !Settled(*w);
}

PacketWalk FinishPacketWalk(const PacketWalker& w) {
  PacketWalk r;
  r.length = kPacketHeaderSize + w.fed;
  if (r.length < kShortestPacket) return r;  // Foreign: no room for a header and a marker
  r.end = kPacketHeaderSize + w.boundary;
  r.messages = w.messages;
  if (w.part == kForeign) {
    r.verdict = PacketVerdict::Foreign;
    r.stop = kPacketHeaderSize + w.stop;
  } else if (w.part == kMarker) {
    r.verdict = w.fed == w.boundary + 2 ? PacketVerdict::Whole : PacketVerdict::Torn;
    r.dropped = w.fed - w.boundary - 2;
  } else {
    r.verdict = PacketVerdict::Torn;
    r.dropped = w.fed - w.boundary;
  }
  return r;
}

PacketWalk WalkPacketFile(int fd, uint64_t length, size_t blockSize) {
  if (length < kShortestPacket) {
    PacketWalk r;
    r.length = length;
    return r;
  }
  // One block for the whole walk: its size is bounded by blockSize, whatever the packet's.
  std::vector<uint8_t> block(static_cast<size_t>(
      std::min<uint64_t>(std::max<size_t>(blockSize, 1), length - kPacketHeaderSize)));
  PacketWalker walker;
  uint64_t at = kPacketHeaderSize;
  while (at < length) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), length - at));
    size_t got = 0;
    if (!FileReadAt(fd, at, block.data(), want, &got) || got != want) {
      PacketWalk r;
      r.verdict = PacketVerdict::Unreadable;
      r.length = length;
      r.stop = at + got;
      return r;
    }
    at += got;
    if (!FeedPacketWalk(&walker, block.data(), got)) break;
  }
  // Bytes after a settled verdict change nothing: they are counted, not read.
  walker.fed = length - kPacketHeaderSize;
  return FinishPacketWalk(walker);
}

bool RepairPacket(int fd, const PacketWalk& walk) {
  if (walk.verdict == PacketVerdict::Whole) return true;
  if (walk.verdict != PacketVerdict::Torn || walk.end < kPacketHeaderSize ||
      walk.end > walk.length) {
    return false;
  }
  // A walk of the file as it was: cutting a file that has changed since could drop a message.
  uint64_t length = 0;
  if (!FileLength(fd, &length) || length != walk.length) return false;
  // The marker first: killed before the cut, the file still reads to the marker, and the next
  // walk finds the bytes after it and repairs again. The sync keeps that order on the disk too.
  static constexpr uint8_t kEndMarker[2] = {0, 0};
  if (!FileWriteAt(fd, walk.end, kEndMarker, sizeof kEndMarker)) return false;
  if (length <= walk.end + 2) return true;
  return FileSync(fd) && FileResize(fd, walk.end + 2);
}
