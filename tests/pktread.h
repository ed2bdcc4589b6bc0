// SPDX-License-Identifier: GPL-2.0-or-later
// A reader for FidoNet type 2+ packets, for checking what the programs wrote: the header fields,
// and each packed message split into AREA line, kludges, text and tail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "halbo/address.h"

struct PktHeaderFields {
  NodeAddr orig;  // zone and point from the type 2+ places (46 to 53)
  NodeAddr dest;
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint16_t baud = 0;
  uint16_t type = 0;
  uint16_t origZoneQ = 0, destZoneQ = 0;  // the FTS-0001 zone places (34, 36)
  uint16_t auxNet = 0;
  uint16_t capWord = 0;      // offset 44
  uint16_t capWordCopy = 0;  // offset 40, byte-swapped
  uint8_t productLow = 0, productHigh = 0, revMajor = 0, revMinor = 0;
  std::string passwordBytes;  // all 8 bytes
  std::string password;       // up to the first zero byte
  std::string productData;    // the 4 bytes at 54
};

struct PktMessage {
  uint16_t type = 0, origNode = 0, destNode = 0, origNet = 0, destNet = 0, attr = 0, cost = 0;
  std::string date;  // the 20 bytes of the date field
  std::string to, from, subj;
  std::string body;  // everything up to the terminating zero byte
  bool hasArea = false;
  std::string area;                  // the tag of a leading "AREA:" line
  std::vector<std::string> kludges;  // the 0x01 lines after the AREA line, without their CR
  std::string text;                  // what lies between the kludges and the tail
  std::string tail;                  // the trailing run of SEEN-BY and 0x01 PATH lines, with CRs
};

struct PktFile {
  PktHeaderFields header;
  std::vector<PktMessage> messages;
};

// Parses a whole packet. False, with the reason in *error, unless the bytes are exactly a
// 58-byte header, packed messages of type 2 and the two-byte end marker at the end.
bool ReadPacket(const std::string& bytes, PktFile* out, std::string* error);

// As ReadPacket, but what follows the end marker is not read, as a tosser reads a packet behind
// whose end a killed writer left bytes.
bool ReadPacketToMarker(const std::string& bytes, PktFile* out, std::string* error);

// ReadPacket of a file.
bool ReadPacketFile(const std::string& path, PktFile* out, std::string* error);

// The packed-message bytes of a message as a writer lays them out (for expected values).
std::string PackedBytes(const PktMessage& m);
