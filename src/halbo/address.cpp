// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/address.h"

#include <algorithm>
#include <cstdio>

#include "halbo/tokens.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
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
  auto at = [&](size_t i) { return i < text.size() ? text[i] : '\0'; };
  auto stretch = [&](size_t from, std::string_view stops) {
    size_t end = text.find_first_of(stops, from);
    return (end == std::string_view::npos ? text.size() : end) - from;
  };
  size_t p = 0;
  size_t len = stretch(p, ":/.");
  NodeAddr a;
  if (at(p + len) == ':') {
    a.zone = ParseNumber16(text.substr(p));
    p += len + 1;
    len = stretch(p, "/.");
  } else {
    a.zone = ref.zone;
  }
  if (at(p + len) == '/') {
    a.net = ParseNumber16(text.substr(p));
    p += len + 1;
    len = stretch(p, ".");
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
  if (v.size() < 2) return;
  // Lists are sorted again after a few entries were added at the end: mostly nothing to do.
  if (std::is_sorted(v.begin(), v.end(), [](const NodeAddr& a, const NodeAddr& b) {
        return SortKey(a) < SortKey(b);
      })) {
    return;
  }
  std::sort(v.begin(), v.end(),
            [](const NodeAddr& a, const NodeAddr& b) { return SortKey(a) < SortKey(b); });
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
