// SPDX-License-Identifier: GPL-2.0-or-later
// Addresses as text in test expectations: "zone:net/node.point" with unsigned parts, and lists
// of them separated by blanks.
#pragma once

#include <string>

#include "halbo/address.h"

inline std::string Text(const NodeAddr& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) + "." +
         std::to_string(a.point);
}

inline std::string Text(const AddrList& list) {
  std::string s;
  for (const NodeAddr& a : list.items) {
    if (!s.empty()) s += ' ';
    s += Text(a);
  }
  return s;
}
