// SPDX-License-Identifier: GPL-2.0-or-later
// The walk over the packed messages of a packet that is about to be appended to, and the repair
// of a tail that a crash tore. A write of a message and its end marker is not atomic: a process
// killed while it ran leaves the first bytes of the message, and a message appended after them
// would make the packet unreadable from there on.
//
// The walk starts at offset 58, behind the packet header (which it does not examine), and gives
// one of these verdicts:
// - Whole: whole packed messages, then the end-of-packet marker 00 00 as the file's last bytes.
// - Torn: no foreign byte was met, but the file does not end that way: it ends inside a message
//   (its fixed part, a name field or its text), one byte after a message (a lone byte cannot
//   hold a type word, whatever its value), at the end of a message without the marker, or has
//   bytes after the marker. The repair keeps the whole messages and writes the marker after them.
// - Foreign: something that is not a packed message stands where one must begin, so the file is
//   not one this program may cut: a type word other than 2 and 0 after a message, or a to-name,
//   from-name or subject of 36, 36 or 72 bytes without its zero byte. Only bytes that are there
//   count: a file that ends before the rule is broken (one byte of a type word, 20 bytes of a
//   to-name) is Torn. A file of 1 to 59 bytes cannot hold a header and a marker: Foreign, as
//   for the writer, which does not append to it. A file of 0 bytes is a packet about to be
//   created and is not walked; if asked, it is Foreign like any file shorter than 60 bytes.
// - Unreadable: the file could not be read to its length; neither repair nor append to it.
// The date field and the message text are not examined: the text runs to its zero byte, without
// a limit; a text that reaches the end of the file without one is Torn.
#pragma once

#include <cstddef>
#include <cstdint>

enum class PacketVerdict : uint8_t { Whole, Torn, Foreign, Unreadable };

// What a walk found. Offsets count from the start of the file.
struct PacketWalk {
  PacketVerdict verdict = PacketVerdict::Foreign;
  uint64_t length = 0;  // the length of the file walked
  // End of the last whole message (58 if none): where the marker is or belongs. 0 for a file
  // shorter than 60 bytes and for Unreadable.
  uint64_t end = 0;
  uint64_t messages = 0;  // the whole packed messages between 58 and `end`
  // Torn: bytes the repair removes, all after `end` except a marker already there (0 when only
  // the marker is missing).
  uint64_t dropped = 0;
  // Foreign: where the walk stopped, the type word or the name field that is no message's
  // (0 for a file shorter than 60 bytes). Unreadable: the offset where reading failed.
  uint64_t stop = 0;
};

// The state of a walk fed the bytes of a packet from offset 58 on, in pieces of any size; a few
// counters, never the bytes themselves. Filled in by the functions below.
struct PacketWalker {
  uint64_t fed = 0;       // bytes fed, counted from offset 58
  uint64_t boundary = 0;  // end of the last whole message, counted from offset 58
  uint64_t messages = 0;  // whole messages up to `boundary`
  uint64_t stop = 0;      // where a foreign field begins, counted from offset 58
  uint32_t inPart = 0;    // bytes of the current part seen so far
  uint8_t part = 0;       // which part of a message the next byte belongs to
  uint8_t typeLow = 0;    // the first byte of a type word while its second is missing
};

// Feeds the next `n` bytes of the packet; returns false once the verdict can no longer change,
// after which further bytes are only counted.
bool FeedPacketWalk(PacketWalker* walker, const uint8_t* bytes, size_t n);

// The verdict for a file that ends after the bytes fed so far (never Unreadable). The bytes fed
// begin at offset 58, so the file is taken to be at least 58 bytes long: only WalkPacketFile
// sees a shorter one.
PacketWalk FinishPacketWalk(const PacketWalker& walker);

// Bytes read at a time by WalkPacketFile.
constexpr size_t kPacketWalkBlock = 256 * 1024;

// Walks the packet open for reading in `fd`, of `length` bytes, reading it in blocks of
// `blockSize` bytes (tests use small ones) and stopping once the verdict is settled. Unreadable
// when a read fails or the file ends before `length`.
PacketWalk WalkPacketFile(int fd, uint64_t length, size_t blockSize = kPacketWalkBlock);

// Repairs a Torn packet open for writing in `fd` whose walk is `walk`: writes the marker at
// walk.end and, if bytes remain after it, syncs and cuts the file to walk.end + 2, so that a
// process killed in between leaves whole messages and the marker, with trailing bytes that a
// reader stops before and the next walk finds Torn again. True when the packet ends with its
// last whole message and the marker: at once for Whole, after the repair for Torn. False, with
// the file untouched, for Foreign and Unreadable and when the file's length is no longer
// walk.length. False when a write, sync or cut fails: the file is then still Torn, with the
// same whole messages, for the next walk.
bool RepairPacket(int fd, const PacketWalk& walk);
