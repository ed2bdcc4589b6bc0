// SPDX-License-Identifier: GPL-2.0-or-later
// The packet viewer's reader and writer: a FidoNet type 2 or 2+ packet read from untrusted
// bytes, with the offset of the first thing that is wrong, and a small test packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halbo/address.h"

struct ViewMessage {
  size_t offset = 0;  // of its type word, from the start of the file
  uint16_t origNet = 0, origNode = 0, destNet = 0, destNode = 0, attr = 0;
  std::string date, to, from, subj;  // as stored, up to their zero byte
  std::string area;                  // the tag of a leading AREA: line, or "" (netmail)
  std::string text;                  // everything up to the closing zero byte
};

struct ViewPacket {
  bool headerRead = false;  // the 58 header bytes were there
  NodeAddr orig, dest;      // zone and point from the type 2+ places where the packet is 2+
  bool typePlus = false;    // the capability word says type 2+
  uint16_t type = 0;
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // month 0 to 11
  std::string password;               // up to its first zero byte
  std::vector<ViewMessage> messages;  // every message read whole, in file order
  bool ended = false;                 // the end-of-packet marker was found
  size_t endOffset = 0;               // where that marker stands
  size_t size = 0;                    // of the whole file
  // What is wrong, or "" when the bytes are one whole packet: the offset it names, and a sentence.
  size_t problemOffset = 0;
  std::string problem;
};

// Reads `bytes` as one packet. Never reads outside them: a cut or damaged packet gives the
// messages before the fault and the fault with its offset. Bytes after the end marker are a
// problem too (the marker ends a packet; a tosser does not read on).
ViewPacket ReadViewPacket(std::string_view bytes);

// What the viewer shows besides one line a message.
struct ViewOptions {
  bool text = false;      // the messages' text lines
  bool password = false;  // the packet password itself, not only whether one is set
};

// What the viewer prints for packet `name`: one line for the packet, one a message (with its
// text lines when options.text), and a last line: the end marker, or the problem with its
// offset. The packet password is a link's secret, so it is shown only when asked for: output
// pasted into a mail or a forum must not give it away.
std::string FormatViewPacket(const std::string& name, const ViewPacket& packet,
                             const ViewOptions& options);

// A strict address, zone:net/node or zone:net/node.point, each part a decimal number below
// 65536. False for anything else.
bool ParseFullAddress(std::string_view text, NodeAddr* out);

struct TestPacketOrder {
  NodeAddr from, to;
  std::string area;      // the echo area's tag
  std::string password;  // at most 8 characters
  int64_t now = 0;       // seconds since 1970, for the dates and the MSGID
};

// The bytes of a type 2+ packet from `from` to `to` with one public echomail message in `area`,
// dated with the local time of `now`: a message a tosser takes as any other from that link.
std::string MakeTestPacket(const TestPacketOrder& order);
