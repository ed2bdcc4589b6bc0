// SPDX-License-Identifier: GPL-2.0-or-later
// Lines of the Squish configuration that look like a ;Halbo marker line and are none: a slip
// that leaves the area after it to Squish's export, private mail included. Halbo and Dunel
// judge them alike; what flags an area is each program's own rule, untouched by this.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// True when `text` (one line as read, tabs as blanks or not, with or without its newline) begins
// like a marker line but its first word is not ;Halbo: a ';' and the word Halbo apart
// ("; Halbo 3"), or ;Halbo glued to what is no letter (";Halbo:", ";Halbo,", ";Halbo3"); Halbo
// in any case, as the rule compares it. ";Halboo" and ";Halbos" are other words. *shown gets
// the words as written (blanks as spaces), for the message.
bool IsMarkerNearMiss(std::string_view text, std::string* shown);

// What a line is to the program's own marker rule.
enum class RuleLine {
  Armed,     // a marker line, or any line while a marker is pending, or the area it flags
  Area,      // an EchoArea line that no marker flags
  Disabled,  // a line that Dunel commented out (;_DUNEL_): no area for Squish now
  Other,     // anything else, while no marker is pending
};

// The near misses that wait for the area line after them.
struct NearMissWatch {
  struct Slip {
    uint64_t line = 0;
    std::string shown;
  };
  std::vector<Slip> pending;
};

// Feeds the watch the line `number` of `file` as the program's rule judged it (`tag`: the
// area's tag on an Area line). At an Area line, each near miss since the last area line is
// reported through ConsoleAndLog, naming its line and the area:
// "Warning: line %llu of %s is not a ;Halbo marker (\"%s\"): area %s after it is not flagged,
// and Squish's export sends it to all its links, private mail included\n".
// A real marker before the area, or a ;_DUNEL_ line, drops them unsaid.
void WatchMarkerLine(NearMissWatch* watch, std::string_view text, uint64_t number, RuleLine role,
                     std::string_view tag, const std::string& file);
