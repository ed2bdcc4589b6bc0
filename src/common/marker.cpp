// SPDX-License-Identifier: GPL-2.0-or-later
#include "common/marker.h"

#include <utility>

#include "common/report.h"

namespace {

// Longest text of a near miss shown in its message: the words, not a whole glued line.
constexpr size_t kShownMax = 24;

bool IsSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// True when `word` begins with "halbo" in any case and the character after it, if any, is no
// letter: Halbo itself, or Halbo glued to punctuation or digits.
bool StartsLikeHalbo(std::string_view word) {
  static constexpr std::string_view kName = "halbo";
  if (word.size() < kName.size()) return false;
  for (size_t i = 0; i < kName.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return word.size() == kName.size() || !IsAsciiLetter(word[kName.size()]);
}

}  // namespace

bool IsMarkerNearMiss(std::string_view text, std::string* shown) {
  size_t start = 0;
  while (start < text.size() && IsSeparator(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !IsSeparator(text[end])) ++end;
  std::string_view word = text.substr(start, end - start);
  if (word.empty() || word[0] != ';') return false;
  if (word.size() > 1) {
    // Glued: ;Halbo itself is the marker, ;Halbo with a letter after it another word.
    if (word.size() == 6 || !StartsLikeHalbo(word.substr(1))) return false;
  } else {
    // A lone ';', then blanks and the word Halbo.
    size_t next = end;
    while (next < text.size() && IsSeparator(text[next])) ++next;
    end = next;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    if (!StartsLikeHalbo(text.substr(next, end - next))) return false;
  }
  std::string words(text.substr(start, end - start));
  for (char& c : words) {
    if (c == '\t' || c == '\n') c = ' ';
  }
  if (words.size() > kShownMax) words = words.substr(0, kShownMax) + "...";
  *shown = words;
  return true;
}

void WatchMarkerLine(NearMissWatch* watch, std::string_view text, uint64_t number, RuleLine role,
                     std::string_view tag, const std::string& file) {
  switch (role) {
    case RuleLine::Armed:
    case RuleLine::Disabled:
      watch->pending.clear();
      return;
    case RuleLine::Area: {
      std::string area(tag);
      for (const NearMissWatch::Slip& slip : watch->pending) {
        ConsoleAndLog(
            "Warning: line %llu of %s is not a ;Halbo marker (\"%s\"): area %s after it is not "
            "flagged, and Squish's export sends it to all its links, private mail included\n",
            static_cast<unsigned long long>(slip.line), file.c_str(), slip.shown.c_str(),
            area.c_str());
      }
      watch->pending.clear();
      return;
    }
    case RuleLine::Other: {
      NearMissWatch::Slip slip;
      if (IsMarkerNearMiss(text, &slip.shown)) {
        slip.line = number;
        watch->pending.push_back(std::move(slip));
      }
      return;
    }
  }
}
