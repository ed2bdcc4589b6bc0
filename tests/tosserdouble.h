// SPDX-License-Identifier: GPL-2.0-or-later
// A tosser at work beside Halbo, as the tests need one: it creates a Squish message in the two
// steps of the Squish family's message-base libraries (first the header counts the message and
// its index record gets its UMSGID with no frame yet; then the frame is written and its offset
// filled in), each step under the byte-0 lock or, as such a tosser does once it has given up
// waiting for the lock, without it. Raw file writes, so that the tests control every step.
#pragma once

#include <string>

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
