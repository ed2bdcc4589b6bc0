// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstring>

#include "tools/frame.h"

namespace {

// Turns a disabled area line back into an EchoArea line in place and hands back its tag.
constexpr std::string_view kDisabled = ";_DUNEL_";
constexpr std::string_view kKeyword = "EchoArea";

}  // namespace

bool TorvaneLine(char* line, size_t n, std::string* tag) {
  std::string_view text = LineText(line, n);
  Word word = FirstWordW2(text);
  if (!WordIs(text, word, kDisabled)) return false;
  // Both words are 8 bytes, so `word` still fits for AreaTag.
  std::memcpy(line + word.start, kKeyword.data(), kKeyword.size());
  *tag = AreaTag(text, word);
  return true;
}
