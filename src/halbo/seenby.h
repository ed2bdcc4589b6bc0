// SPDX-License-Identifier: GPL-2.0-or-later
// Echomail control lines: the origin and tear line, SEEN-BY and PATH, the tails that follow the
// text in every copy of a message, and the AREA line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "halbo/address.h"

constexpr size_t kSeenByCapacity = 400;
constexpr size_t kPathCapacity = 100;
constexpr size_t kTailSize = 2048;       // a tail's buffer, terminator included
constexpr size_t kTailLineLimit = 1969;  // no new line once a tail holds more than this
constexpr size_t kAddrLineMax = 78;      // longest SEEN-BY or PATH line, CR included

// What ScanControlLines found.
struct ControlScan {
  bool originFound = false;  // the text has an origin line
  bool tearFound = false;    // no origin line, but a tear line
};

// Finds the last origin line (else the last tear line) of the 0-terminated `text`, reads the
// SEEN-BY and PATH lines behind an origin line against `primary`, and cuts the text behind the
// origin or tear line (else at its end) with a CR and a 0. `text` needs room for two bytes behind
// its terminator's position. Returns the new text length, the CR included.
uint32_t ScanControlLines(char* text, const NodeAddr& primary, AddrList* seenBy, AddrList* pathList,
                          ControlScan* found);

// Adds the recipients, this system (`primary`) and `addToSeen` to SEEN-BY, and `primary` to PATH.
void AddToSeenAndPath(const AddrList& recipients, const NodeAddr& primary,
                      const AddrList& addToSeen, AddrList* seenBy, AddrList* pathList);

// Builds the tail for this system's own points (`fullTail`) and the one for everybody else
// (`strippedTail`, without the addresses on the point net): generated tear and origin lines when
// the text has none, then SEEN-BY, then PATH lines.
void BuildTails(const ControlScan& found, std::string_view origin, const NodeAddr& primary,
                const AddrList& seenBy, const AddrList& pathList, uint16_t pointNet,
                std::string* fullTail, std::string* strippedTail);

// Appends one SEEN-BY or PATH line of at most `maxLen` characters (CR included) in 2D form, from
// entry *index on; advances *index past what it wrote. Points are never written; with
// `skipPointNet` neither are addresses whose net is `pointNet`.
void FormatAddrLine(std::string* out, const char* prefix, size_t maxLen, const AddrList& list,
                    size_t* index, bool skipPointNet, uint16_t pointNet);

// "AREA:%s\r" with the tag.
std::string MakeAreaLine(std::string_view tag);
