// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/address.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "halbo/tokens.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The usual shapes of an address, "node", "net/node" and "zone:net/node", each with an optional
// ".point", all numbers plain digits: read in one pass, with the same result as the general
// reading below. Anything else returns false and is read by that.
bool ParsePlainAddress(std::string_view text, NodeAddr* out, const NodeAddr& ref) {
  size_t i = 0;
  auto number = [&](uint16_t* v) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    uint16_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      n = static_cast<uint16_t>(n * 10u + static_cast<unsigned>(text[i] - '0'));
    }
    *v = n;
    return true;
  };
  auto next = [&] { return i < text.size() ? text[i] : '\0'; };
  NodeAddr a;
  a.zone = ref.zone;
  a.net = ref.net;
  uint16_t first = 0;
  if (!number(&first)) return false;
  if (next() == ':') {
    ++i;
    a.zone = first;
    if (!number(&a.net) || next() != '/') return false;
    ++i;
    if (!number(&a.node)) return false;
  } else if (next() == '/') {
    ++i;
    a.net = first;
    if (!number(&a.node)) return false;
  } else {
    a.node = first;
  }
  if (next() == '.') {
    ++i;
    if (!number(&a.point)) return false;
  }
  if (i != text.size()) return false;
  *out = a;
  return true;
}

}  // namespace

uint16_t ParseNumber16(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint16_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(text[i] - '0'));
    ++i;
  }
  return negative ? static_cast<uint16_t>(0u - value) : value;
}

void ParseAddress(std::string_view text, NodeAddr* out) {
  *out = NodeAddr{};
  Tokens tokens(text);
  std::string_view t;
  if (text.find(':') != std::string_view::npos) {
    if (tokens.Next(':', &t)) out->zone = ParseNumber16(t);
  }
  if (!tokens.Next('/', &t)) return;
  out->net = ParseNumber16(t);
  if (!tokens.Next('.', &t)) return;
  out->node = ParseNumber16(t);
  if (!tokens.Next(' ', &t)) return;
  out->point = ParseNumber16(t);
}

void ParseAddressWord(std::string_view text, NodeAddr* out) {
  std::string_view word = text.substr(0, text.find(' '));
  ParseAddress(word.substr(0, 79), out);
}

void ParseRelAddress(std::string_view text, NodeAddr* out, const NodeAddr& ref) {
  if (ParsePlainAddress(text, out, ref)) return;
  auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
  // How far from `from` to the first '.', or '/' and ':' where asked; by hand, because
  // find_first_of searches its set for every character, and this runs for every SEEN-BY item.
  auto stretch = [&](size_t from, bool slash, bool colon) {
    size_t i = from;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c == '.' || (slash && c == '/') || (colon && c == ':')) break;
    }
    return i - from;
  };
  size_t p = 0;
  size_t len = stretch(p, true, true);
  NodeAddr a;
  if (at(p + len) == ':') {
    a.zone = ParseNumber16(text.substr(p));
    p += len + 1;
    len = stretch(p, true, false);
  } else {
    a.zone = ref.zone;
  }
  if (at(p + len) == '/') {
    a.net = ParseNumber16(text.substr(p));
    p += len + 1;
    len = stretch(p, false, false);
  } else {
    a.net = ref.net;
  }
  if (at(p) == '.') {
    a.node = ref.node;
  } else {
    a.node = ParseNumber16(text.substr(p));
    p += len;
  }
  a.point = at(p) == '.' ? ParseNumber16(text.substr(p + 1)) : 0;
  *out = a;
}

int ParseAddrList(std::string_view text, const NodeAddr& ref, size_t capacity, AddrList* list) {
  Tokens tokens(text);
  std::string_view t;
  NodeAddr reference = ref;
  while (tokens.Next(' ', &t)) {
    if (list->items.size() >= capacity) return 1;
    NodeAddr a;
    ParseRelAddress(t, &a, reference);
    list->items.push_back(a);
    reference = a;
  }
  return 0;
}

int CompareAddress(const NodeAddr& a, const NodeAddr& b) {
  const uint16_t x[4] = {a.zone, a.net, a.node, a.point};
  const uint16_t y[4] = {b.zone, b.net, b.node, b.point};
  for (int i = 0; i < 4; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

namespace {

// The four fields in one number whose order is the order of CompareAddress.
uint64_t SortKey(const NodeAddr& a) {
  return uint64_t{a.zone} << 48 | uint64_t{a.net} << 32 | uint64_t{a.node} << 16 | a.point;
}

}  // namespace

void SortAddrList(AddrList* list) {
  std::vector<NodeAddr>& v = list->items;
  auto less = [](const NodeAddr& a, const NodeAddr& b) { return SortKey(a) < SortKey(b); };
  // Lists are sorted again after a few entries were added at the end (a message's links behind
  // its SEEN-BY): each of those few goes into its place in the sorted part. Entries of equal key
  // are equal, so the order is the same as a full sort's.
  auto sorted = v.begin();
  if (sorted != v.end()) {
    // The key of each entry once, not twice as a comparison of neighbours would take it.
    uint64_t last = SortKey(*sorted);
    for (++sorted; sorted != v.end(); ++sorted) {
      uint64_t key = SortKey(*sorted);
      if (key < last) break;
      last = key;
    }
  }
  constexpr std::ptrdiff_t kFew = 32;
  if (v.end() - sorted > kFew) {
    std::sort(v.begin(), v.end(), less);
    return;
  }
  for (auto it = sorted; it != v.end(); ++it) {
    std::rotate(std::upper_bound(v.begin(), it, *it, less), it, it + 1);
  }
}

int InAddrList(const NodeAddr& key, const AddrList& list, size_t count) {
  size_t lo = 0, hi = std::min(count, list.items.size());
  uint64_t k = SortKey(key);
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    uint64_t m = SortKey(list.items[mid]);
    if (m == k) return 1;
    if (m < k) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return 0;
}

std::string FormatAddress(const NodeAddr& a) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%d/%d.%d", static_cast<int16_t>(a.zone),
                static_cast<int16_t>(a.net), static_cast<int16_t>(a.node),
                static_cast<int16_t>(a.point));
  return buf;
}
