// SPDX-License-Identifier: GPL-2.0-or-later
// Cutting configuration lines and addresses into tokens, the way strtok does.
#pragma once

#include <cstddef>
#include <string_view>

// A token starts after any run of separators and ends before the next separator; the next call
// continues one character behind that separator. Each call may use its own separator.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  // The next token up to `sep`; false when only separators or nothing are left. One pass over
  // the characters: tokens are short, and this reads every SEEN-BY line of every message.
  bool Next(char sep, std::string_view* token) {
    while (pos_ < text_.size() && text_[pos_] == sep) ++pos_;
    if (pos_ >= text_.size()) return false;
    size_t end = pos_;
    while (end < text_.size() && text_[end] != sep) ++end;
    *token = text_.substr(pos_, end - pos_);
    pos_ = end < text_.size() ? end + 1 : end;
    return true;
  }

  // Everything behind the separator that ended the last token, untrimmed.
  std::string_view Remainder() const { return text_.substr(pos_); }

  // The remainder without leading and trailing blanks and tabs; false when nothing is left.
  bool Rest(std::string_view* rest) const {
    std::string_view r = Remainder();
    size_t b = r.find_first_not_of(" \t");
    if (b == std::string_view::npos) return false;
    size_t e = r.find_last_not_of(" \t");
    *rest = r.substr(b, e - b + 1);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};
