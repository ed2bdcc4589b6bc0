// SPDX-License-Identifier: GPL-2.0-or-later
// Other programs at work beside Halbo, as the tests need them. A tosser creates a Squish message in
// the two steps of the Squish family's message-base libraries (first the header counts the message
// and its index record gets its UMSGID with no frame yet; then the frame is written and its offset
// filled in), each step under the byte-0 lock or, as such a tosser does once it has given up
// waiting for the lock, without it. Raw file writes, so that the tests control every step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgapi/msgapi.h"

struct TosserMessage {
  std::string from = "Tosser";
  std::string to = "All";
  std::string subj = "Tossed";
  NETADDR orig{2, 5020, 9, 0};
  std::string ctrl = "\x01MSGID: 2:5020/9 tossed";  // written with its NUL
  std::string text = "Tossed while Halbo was at work\r";
};

// Step one on the base at `base` (path without extension): counts one more message, whose index
// record holds the new UMSGID and frame offset 0. Takes the lock (without waiting; false when it
// is held) unless `withoutLock`. Returns the new UMSGID, or 0 on failure.
UMSGID TosserBeginMessage(const std::string& base, bool withoutLock);

// Step two: writes the message `uid` (counted by TosserBeginMessage) as a frame at the end of
// the data, links it after the last frame and fills in its index record. False on failure.
bool TosserFinishMessage(const std::string& base, UMSGID uid, const TosserMessage& msg,
                         bool withoutLock);

// Both steps, one right after the other.
bool TosserAddMessage(const std::string& base, const TosserMessage& msg, bool withoutLock);

// True when another process holds the byte-0 lock of the base.
bool SquishLockHeldElsewhere(const std::string& base);

// A base packer: writes the base's messages (the newest `keep` of them; the older ones are
// deleted and the later ones renumbered, their UMSGIDs kept) into a new .sqd with no free
// frames, deletes the old .sqd, renames the new one into its place and rewrites the .sqi in place
// (same file). With `tryLock` it tries the byte-0 lock first and goes on without it when another
// process holds it, as Squish's packer does; else it never asks. False on failure.
// With `indexLater` it stops after the rename, as a packer caught between the two steps;
// ReindexBase then does the rest.
struct PackOptions {
  dword keep = 0xFFFFFFFFu;
  bool tryLock = false;
  bool indexLater = false;
};
bool PackBase(const std::string& base, const PackOptions& options);

// Rewrites the .sqi in place from the .sqd's chain of messages.
bool ReindexBase(const std::string& base);

// A toss into an area at its message limit: the oldest `purge` messages are deleted (the index
// shifts down) and `added` new messages take their frames where they fit (else the end of the
// data); frames left over join the free chain. Under the byte-0 lock unless `withoutLock`.
bool PurgeBase(const std::string& base, dword purge, const std::vector<TosserMessage>& added,
               bool withoutLock);

// What an sqinfo-style check finds wrong with the base ("" when it is sound): the header's
// counts against the index records and the frames, each record's frame a message frame that
// names that message, the message chain in index order and the free chain, both linked both ways
// and bounded, no two frames overlapping.
std::string BaseSoundness(const std::string& base);

// A tosser that tries the base's lock once every `periodMillis` until it gets it (at most
// `maxTries` times), then holds it for a moment and lets it go: returns how long it waited in
// milliseconds, or -1 when it never got the lock.
int64_t TossWithRetries(const std::string& base, int periodMillis, int maxTries);

// Watches the base's lock for `millis` milliseconds, as fast as it can ask, and returns the
// longest time it was free between two times another process held it (0 when it never was).
int64_t LongestFreeBetweenHolds(const std::string& base, int millis);
