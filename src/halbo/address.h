// SPDX-License-Identifier: GPL-2.0-or-later
// FidoNet addresses zone:net/node.point and lists of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct NodeAddr {
  uint16_t zone = 0;
  uint16_t net = 0;
  uint16_t node = 0;
  uint16_t point = 0;
};

// Entries in parse order until the owner sorts them; the owner fixes the capacity and passes it
// to every call that adds entries, so the list never grows past it.
struct AddrList {
  std::vector<NodeAddr> items;
  size_t count() const { return items.size(); }
};

// A decimal number as the C conversion reads it: leading white space, an optional sign, digits
// up to the first other character (none give 0), reduced to 16 bits (-1 gives 65535).
uint16_t ParseNumber16(std::string_view text);

// A complete address; missing parts are 0 (80 gives net 80, node 0).
void ParseAddress(std::string_view text, NodeAddr* out);

// ParseAddress of the text up to its first space, cut to 79 characters.
void ParseAddressWord(std::string_view text, NodeAddr* out);

// A short-form address completed from `ref`: 3:470/80.1, 470/80, 80, 80.1, .1, 3:80. The point is
// never taken from ref.
void ParseRelAddress(std::string_view text, NodeAddr* out, const NodeAddr& ref);

// Appends the blank-separated addresses of `text`, each completed from the one before it (the
// first from `ref`). Returns 1 when the list reached `capacity` with addresses left over (they are
// dropped), else 0.
int ParseAddrList(std::string_view text, const NodeAddr& ref, size_t capacity, AddrList* list);

// 1 when all four parts are equal, else 0. Inline: a run compares addresses for every copy.
inline int SameAddress(const NodeAddr& a, const NodeAddr& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point;
}

// -1, 0 or 1 by zone, net, node, point, each compared unsigned.
int CompareAddress(const NodeAddr& a, const NodeAddr& b);

// Sorts ascending by CompareAddress; duplicates stay.
void SortAddrList(AddrList* list);

// 1 when `key` is among the first `count` entries of the sorted list (bisection), else 0.
int InAddrList(const NodeAddr& key, const AddrList& list, size_t count);
inline int InAddrList(const NodeAddr& key, const AddrList& list) {
  return InAddrList(key, list, list.count());
}

// "%d:%d/%d.%d" with each part as a signed 16-bit number (65535 prints -1).
std::string FormatAddress(const NodeAddr& a);
