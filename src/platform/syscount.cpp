// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/syscount.h"

namespace {

// Tallies host calls in a table with one row per group and one column per kind. CountSysCall adds
// to the row of the current group, which SetSysGroup selects, so a group must be set before the
// calls it is to be charged with.
SysCounts g_counts[kSysGroups];
SysGroup g_group = SysGroup::Base;

}  // namespace

uint64_t SysCounts::Total() const {
  uint64_t total = 0;
  for (uint64_t n : byKind) total += n;
  return total;
}

const SysCounts& SysCallCounts(SysGroup group) {
  return g_counts[static_cast<size_t>(group)];
}

void ResetSysCallCounts() {
  for (SysCounts& c : g_counts) c = SysCounts{};
}

// Returns the group it replaces, so that a caller can put it back afterwards.
SysGroup SetSysGroup(SysGroup group) {
  SysGroup previous = g_group;
  g_group = group;
  return previous;
}

SysGroup CurrentSysGroup() {
  return g_group;
}

const char* SysKindName(SysKind kind) {
  // Indexed by the value of SysKind, so the names must stay in the order of its enumerators.
  static const char* const kNames[kSysKinds] = {"open",  "close",  "read",   "write",  "stat",
                                                "lock",  "sync",   "resize", "rename", "remove",
                                                "mkdir", "folder", "other"};
  return kNames[static_cast<size_t>(kind)];
}

void CountSysCall(SysKind kind) {
  ++g_counts[static_cast<size_t>(g_group)].byKind[static_cast<size_t>(kind)];
}
