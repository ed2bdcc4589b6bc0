// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstring>

#include "common/marker.h"
#include "tools/frame.h"

namespace {

constexpr std::string_view kMarker = ";Halbo";
constexpr std::string_view kKeyword = "EchoArea";
constexpr std::string_view kDisabled = ";_DUNEL_";

}  // namespace

// One marker line disables at most one area: it arms the scan, which stays armed across unrelated
// lines until an area line uses it up.
bool DunelLine(char* line, size_t n, ScanState* state, std::string* tag) {
  std::string_view text = LineText(line, n);
  if (*state == ScanState::Idle) {
    if (WordIs(text, FirstWordW1(text), kMarker)) *state = ScanState::Armed;
    return false;
  }
  // Unlike FirstWordW1, this keeps a newline in the word, so a bare "EchoArea\n" does not match.
  Word word = FirstWordW2(text);
  // An area disabled earlier also uses up its marker; otherwise a second run would disable the
  // next EchoArea line.
  if (WordIs(text, word, kDisabled)) {
    *state = ScanState::Idle;
    return false;
  }
  if (!WordIs(text, word, kKeyword)) return false;
  // Same length as the keyword, so everything behind it keeps its place.
  std::memcpy(line + word.start, kDisabled.data(), kDisabled.size());
  *tag = AreaTag(text, word);
  *state = ScanState::Idle;
  return true;
}

RuleLine DunelRuleLine(const char* line, size_t n, ScanState before, ScanState after,
                       std::string* tag) {
  if (before == ScanState::Armed || after == ScanState::Armed) return RuleLine::Armed;
  std::string_view text = LineText(line, n);
  Word word = FirstWordW2(text);
  if (WordIs(text, word, kDisabled)) return RuleLine::Disabled;
  if (!WordIs(text, word, kKeyword)) return RuleLine::Other;
  // A tag at the end of its line brings the newline along (rule W2): not in this message.
  *tag = AreaTag(text, word);
  if (!tag->empty() && tag->back() == '\n') tag->pop_back();
  return RuleLine::Area;
}
