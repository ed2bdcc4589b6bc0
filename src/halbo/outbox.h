// SPDX-License-Identifier: GPL-2.0-or-later
// Copies on their way into packets: gathered per packet in memory, written with one open, lock,
// append and close per packet and flush, and synced to disk before anything marks the messages
// they came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "halbo/address.h"
#include "halbo/batchlog.h"
#include "halbo/outbound.h"

// Which copy: the area scan it came from, the message (its sequence number in that scan) and the
// link it goes to.
struct CopyTag {
  uint32_t area = 0;
  uint32_t seq = 0;
  uint16_t recipient = 0;  // index in the message's recipient list
  NodeAddr dest;
};

// Adds one packed message to the buffer of `packet` (chosen by ChoosePacket). The pieces are
// those of AppendToPacket, measured once by the caller for all of a message's copies; the text
// holds no zero byte (the caller ends it at its first one, TextBeforeZero). Nothing is written
// yet.
void OutboxAdd(const PacketEntry& packet, const uint8_t* msgHeader, uint16_t msgHeaderLen,
               std::string_view areaLine, std::string_view ctrlLines, std::string_view text,
               std::string_view tail, const CopyTag& tag);

// The bytes waiting in the buffers.
size_t OutboxBufferedBytes();

// Opens and locks the packet of every buffer, so that nothing changes them until they are
// written, and appends to *before what each packet is now (its identity and length), for the
// run's journal. A packet that cannot be opened (held beyond the retries, gone, too short to be
// a packet) is given up for this run, and its copies go into the new packet that takes its
// place; the tags of copies that found no packet at all are appended to *failed. Packets
// written by an earlier OutboxWrite must have been synced first.
void OutboxPrepare(std::vector<PacketBefore>* before, std::vector<CopyTag>* failed);

// Writes every buffer into its packet, opened by OutboxPrepare (or here, as it does): append
// with the end marker, start the write-back; where the host can, its workers append, commit and
// sync while the program goes on. The packets stay open for OutboxSync. A packet that cannot be
// written (a failed or short write) is put back to its last whole message and closed; the tags
// of its copies are appended to *failed.
void OutboxWrite(std::vector<CopyTag>* failed);

// Makes every packet that OutboxWrite left open durable and closes it. A packet whose sync fails
// is put back as it stood before the write and its tags are appended to *failed; a failed close
// also fails its copies. Afterwards nothing is in flight.
void OutboxSync(std::vector<CopyTag>* failed);

// Gives up what is buffered or written and not yet synced: open packets are closed without a
// sync. Used when the run ends in the middle of an area; none of these messages gets marked.
void OutboxAbandon();

// Appends one message to the packet for (orig, dest, flavour) and makes it durable at once (all
// that is buffered is written and synced with it). Returns 0, or 1 when nothing or not all of it
// could be written.
int WriteMsgToPacket(const NodeAddr& orig, const NodeAddr& dest, char flavour,
                     const uint8_t* msgHeader, uint16_t msgHeaderLen, const char* areaLine,
                     const char* ctrlLines, const char* text, uint32_t textLen, const char* tail);
