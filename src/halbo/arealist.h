// SPDX-License-Identifier: GPL-2.0-or-later
// The flagged areas of the Squish configuration: EchoArea lines behind a ";Halbo" marker line.
#pragma once

#include <cstdint>
#include <string>

#include "halbo/address.h"

constexpr size_t kMarkCapacity = 30;
constexpr size_t kLinkCapacity = 128;
constexpr size_t kTagMax = 39;
constexpr size_t kAreaPathMax = 143;

struct AreaRec {
  AddrList markList;  // marker-line addresses, sorted
  AddrList linkList;  // links of the EchoArea line, sorted
  std::string tag;    // at most 39 characters
  std::string path;   // a *.MSG path ends in a backslash
  uint8_t passThru = 0;
  uint8_t baseType = 1;  // 1 *.MSG, 2 Squish
  NodeAddr primary;
};

// Fills `area` with the next flagged area of Settings.SquishCfg. Returns 0 when it did, 1 when
// there are no more (the file is then closed). On the first call (`first` true) a file that
// cannot be opened ends the process with exit code 2: "Error: Cannot open %s\n", or
// "Error: %s is not a file\n" for a directory, a socket or a device. On the marker line
// and among the options and links, a word beginning with ';' starts a comment; a marker or link
// word without a digit is skipped with a warning that names it and the area's tag.
uint16_t NextFlaggedArea(AreaRec* area, bool first);

// Before the areas: says where a line of Settings.SquishCfg looks like a ;Halbo marker and is
// none (IsMarkerNearMiss), naming the area after it, and which area lines are still commented
// out by Dunel (";_DUNEL_"), with torvane as the fix. Reads the file on its own and changes
// nothing that NextFlaggedArea delivers; a file it cannot open (or a FIFO) it leaves unsaid.
void ReportAreaListSlips();
