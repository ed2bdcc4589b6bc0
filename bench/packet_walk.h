// SPDX-License-Identifier: GPL-2.0-or-later
// Counts what a run left in the packet folder: the packets, their bytes and the packed messages
// of each destination, walking each packet to its end marker so that a torn or short packet shows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct PacketFile {
  std::string name;
  uint64_t size = 0;
};

struct PacketTally {
  std::vector<PacketFile> files;  // in name order
  uint64_t bytes = 0;
  uint64_t copies = 0;
  std::map<std::string, uint64_t> copiesTo;  // "zone:net/node.point" -> packed messages
};

// Walks every file of `folder` but Halbo's run file. False, with the reason in *error, when a file is not a type 2
// packet made of whole packed messages and one end marker.
bool TallyPackets(const std::string& folder, PacketTally* tally, std::string* error);
