// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/seenby.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "halbo/config.h"
#include "halbo/run.h"

namespace {

// A line of the text: it ends at a CR or at the end; the next one starts behind the run of CR,
// LF and soft-CR characters that follows.
struct LineSpan {
  size_t start;
  size_t end;  // the CR that ends it, or the end of the text
};

// Skips the whole run of terminators, so blank lines between two lines are not reported: behind
// "a" in "a\r\r\nb" the next start is at "b". The cast matters where char is signed, since a plain
// 0x8D byte would then compare as negative. With `end` at `len` it returns `len`, which ends the
// walk.
size_t NextLineStart(const char* text, size_t len, size_t end) {
  while (end < len && (text[end] == '\r' || text[end] == '\n' ||
                       static_cast<unsigned char>(text[end]) == 0x8D)) {
    ++end;
  }
  return end;
}

// `from` must be the start of a line. Only a CR ends a line here, so an LF or soft CR in the
// middle stays part of it, and a text without any CR is one line.
template <typename Fn>
void ForEachLine(const char* text, size_t len, size_t from, Fn&& fn) {
  size_t start = from;
  while (start < len) {
    const char* cr = static_cast<const char*>(std::memchr(text + start, '\r', len - start));
    size_t end = cr != nullptr ? static_cast<size_t>(cr - text) : len;
    fn(LineSpan{start, end});
    start = NextLineStart(text, len, end);
  }
}

// " %u" or " %u/%u" without the cost of a formatted print: this runs for every address of
// every SEEN-BY line of every message.
size_t FormatItem(char* out, bool withNet, unsigned net, unsigned node) {
  size_t n = 0;
  auto put = [&](unsigned v) {
    // Five digits hold values up to 65535. They come out lowest first and are copied back in
    // reverse.
    char digits[5];
    size_t k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (k > 0) out[n++] = digits[--k];
  };
  out[n++] = ' ';
  if (withNet) {
    put(net);
    out[n++] = '/';
  }
  put(node);
  return n;
}

// One string kept between calls, so that FormatAddrLine reuses its storage instead of allocating
// for each line. Its contents last only until the next call.
std::string& LineBuffer() {
  static std::string line;
  return line;
}

bool StartsWith(const char* text, const LineSpan& line, const char* key, size_t keyLen) {
  return line.end - line.start >= keyLen && std::memcmp(text + line.start, key, keyLen) == 0;
}

// Appends the addresses behind a control keyword (at most 127 characters are read). Returns 1
// when the list was full before the line ended.
int ReadAddressLine(const char* text, const LineSpan& line, size_t keyLen, const NodeAddr& ref,
                    size_t capacity, AddrList* list) {
  std::string_view rest(text + line.start + keyLen, line.end - line.start - keyLen);
  return ParseAddrList(rest.substr(0, 127), ref, capacity, list);
}

}  // namespace

uint32_t ScanControlLines(char* text, const NodeAddr& primary, AddrList* seenBy, AddrList* pathList,
                          ControlScan* found) {
  size_t len = std::strlen(text);
  *found = ControlScan();
  bool haveOrigin = false;
  LineSpan origin{0, 0};
  // Each match overwrites the one before, so the last origin line wins and one quoted higher up in
  // the text does not count.
  ForEachLine(text, len, 0, [&](const LineSpan& line) {
    if (StartsWith(text, line, " * Origin:", 10)) {
      origin = line;
      haveOrigin = true;
    }
  });

  size_t cut = len;
  if (haveOrigin) {
    found->originFound = true;
    // Reading begins behind the origin, so a SEEN-BY line quoted in the body is left alone as
    // text. It has to happen before the cut below, which ends the string there.
    ForEachLine(text, len, NextLineStart(text, len, origin.end), [&](const LineSpan& line) {
      if (StartsWith(text, line, "SEEN-BY:", 8)) {
        if (ReadAddressLine(text, line, 8, primary, kSeenByCapacity, seenBy) == 1) {
          ConsoleAndLog("Error: Too Many nodes in Seen-Bys !\n");
        }
      } else if (StartsWith(text, line, "\x01PATH:", 6)) {
        if (ReadAddressLine(text, line, 6, primary, kPathCapacity, pathList) == 1) {
          ConsoleAndLog("Error: Too Many nodes in Path !\n");
        }
      }
    });
    // Only SEEN-BY is sorted. PATH keeps the order of its entries, because AddToSeenAndPath
    // compares this system with the last one.
    SortAddrList(seenBy);
    cut = origin.end;
  } else {
    bool haveTear = false;
    LineSpan tear{0, 0};
    ForEachLine(text, len, 0, [&](const LineSpan& line) {
      bool endsWithCr = line.end < len;
      // "--- Name" counts, and so does a bare "---" that a CR ends; "----" does not, nor does
      // "---" as the very last characters of the text.
      if (StartsWith(text, line, "--- ", 4) || (line.end - line.start == 3 && endsWithCr &&
                                                std::memcmp(text + line.start, "---", 3) == 0)) {
        tear = line;
        haveTear = true;
      }
    });
    if (haveTear) {
      found->tearFound = true;
      cut = tear.end;
    }
  }
  // With no line to cut behind, `cut` is `len` and both bytes land at and behind the old
  // terminator: "Hi" becomes "Hi\r" and 3 is returned.
  text[cut] = '\r';
  text[cut + 1] = '\0';
  return static_cast<uint32_t>(cut + 1);
}

void AddToSeenAndPath(const AddrList& recipients, const NodeAddr& primary,
                      const AddrList& addToSeen, AddrList* seenBy, AddrList* pathList) {
  // The inner min keeps the subtraction from wrapping when the list is already over capacity. With
  // 398 entries and 5 recipients, room is 2 and the last three recipients are left out.
  size_t room = kSeenByCapacity - std::min(kSeenByCapacity, seenBy->count());
  size_t n = std::min(room, recipients.count());
  if (n < recipients.count()) ConsoleAndLog("Error: Too many nodes to add to seen-by !\n");
  seenBy->items.insert(seenBy->items.end(), recipients.items.begin(),
                       recipients.items.begin() + static_cast<std::ptrdiff_t>(n));
  if (n != 0) SortAddrList(seenBy);

  // Keeps places for `primary` and all of `addToSeen`, even if they turn out to be listed already.
  // With 399 entries and 2 to add, 402 exceeds 400, so the list is cut to 397 and can grow back to
  // 400 at most.
  if (seenBy->count() + 1 + addToSeen.count() > kSeenByCapacity) {
    ConsoleAndLog("Error: Too many nodes to add to seen-by !\n");
    seenBy->items.resize(kSeenByCapacity - 1 - addToSeen.count());
  }
  // `m` stays fixed while entries are appended, so the lookups cover just the entries present
  // before; the sort at the end brings the new ones into place.
  size_t m = seenBy->count();
  if (!InAddrList(primary, *seenBy, m)) seenBy->items.push_back(primary);
  for (const NodeAddr& a : addToSeen.items) {
    if (!InAddrList(a, *seenBy, m)) seenBy->items.push_back(a);
  }
  SortAddrList(seenBy);

  if (pathList->count() >= kPathCapacity) {
    ConsoleAndLog("Error: Cannot add to Path !\n");
  } else if (pathList->count() == 0 || !SameAddress(pathList->items.back(), primary)) {
    pathList->items.push_back(primary);
  }
}

void FormatAddrLine(std::string* out, const char* prefix, size_t maxLen, const AddrList& list,
                    size_t* index, bool skipPointNet, uint16_t pointNet) {
  auto printable = [&](const NodeAddr& a) {
    return a.point == 0 && !(skipPointNet && a.net == pointNet);
  };
  // Looks ahead for an entry that can be printed, since the prefix is written only if there is
  // one. Otherwise the line is a lone CR and *index ends at the count, which lets the caller's
  // loop finish.
  size_t count = list.count();
  while (*index < count && !printable(list.items[*index])) ++*index;
  // The line is put together here and appended once. An item is at most 12 characters and is
  // formatted behind what the line holds before it is measured, so the buffer holds the prefix,
  // maxLen and an item.
  size_t prefixLen = *index < count ? std::strlen(prefix) : 0;
  std::string& line = LineBuffer();
  line.resize(prefixLen + maxLen + 16);
  char* buf = line.data();
  std::memcpy(buf, prefix, prefixLen);
  size_t used = prefixLen;
  // Starts over with each line, so a line does not depend on the net of the one before: 100/1,
  // 100/2, 200/5 give " 100/1 2 200/5".
  unsigned prevNet = 0;
  while (*index < count) {
    const NodeAddr& a = list.items[*index];
    if (!printable(a)) {
      ++*index;
      continue;
    }
    size_t itemLen = FormatItem(buf + used, a.net != prevNet, a.net, a.node);
    // The 1 is for the CR. With maxLen 78 and 72 characters used, an item of 5 fits exactly and
    // one of 6 does not; *index then still points at it, and the next call begins with it.
    if (used + itemLen + 1 > maxLen) break;
    used += itemLen;
    prevNet = a.net;
    ++*index;
  }
  buf[used++] = '\r';
  out->append(buf, used);
}

void BuildTails(const ControlScan& found, std::string_view origin, const NodeAddr& primary,
                const AddrList& seenBy, const AddrList& pathList, uint16_t pointNet,
                std::string* fullTail, std::string* strippedTail) {
  fullTail->clear();
  if (!found.originFound) {
    char line[128];
    if (!found.tearFound) {
      std::snprintf(line, sizeof line, "--- Halbo %01d.%02d\r", kVersionMajor, kVersionMinor);
      fullTail->append(line);
    }
    std::string addr = FormatAddress(primary);
    // Origin text and address share 65 characters: an address of 11 leaves 54 for the text. With
    // the 14 fixed characters the line has at most 79 before its CR. The precision also bounds the
    // read, as a string_view need not end in a 0.
    int width = static_cast<int>(std::min(origin.size(), 65 - std::min<size_t>(65, addr.size())));
    std::snprintf(line, sizeof line, " * Origin: %*.*s (%s)\r", width, width, origin.data(),
                  addr.c_str());
    fullTail->append(line);
  }
  *strippedTail = *fullTail;

  auto seenByLines = [&](std::string* tail, bool skipPointNet) {
    size_t index = 0;
    while (index < seenBy.count()) {
      // Checked before each line: a tail of 1969 plus a line of 78 makes 2047, which with a
      // terminator just fills kTailSize.
      if (tail->size() > kTailLineLimit) {
        ConsoleAndLog("Too many Seen-by lines !\n");
        break;
      }
      // Even the widest item fits behind the prefix within kAddrLineMax, so each call moves
      // `index` on and the loop ends.
      FormatAddrLine(tail, "SEEN-BY:", kAddrLineMax, seenBy, &index, skipPointNet, pointNet);
    }
  };
  seenByLines(fullTail, false);
  seenByLines(strippedTail, true);

  // PATH is the same in both tails, so it is built once in `fullTail` and copied from here on. The
  // limit counts the SEEN-BY lines before it, so a long SEEN-BY leaves less room for PATH.
  size_t pathStart = fullTail->size();
  size_t index = 0;
  while (index < pathList.count()) {
    if (fullTail->size() > kTailLineLimit) {
      ConsoleAndLog("Too many Path lines !\n");
      break;
    }
    FormatAddrLine(fullTail, "\x01PATH:", kAddrLineMax, pathList, &index, false, pointNet);
  }
  strippedTail->append(*fullTail, pathStart, std::string::npos);
}

std::string MakeAreaLine(std::string_view tag) {
  std::string line = "AREA:";
  line.append(tag);
  line.push_back('\r');
  return line;
}
