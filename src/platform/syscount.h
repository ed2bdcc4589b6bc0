// SPDX-License-Identifier: GPL-2.0-or-later
// Every host call that the platform layer makes is counted here, by kind and in the group that
// the caller has set, so that the cost checks of the tests and the benchmark can read them.
#pragma once

#include <cstddef>
#include <cstdint>

enum class SysKind : uint8_t {
  Open,
  Close,
  Read,
  Write,
  Stat,
  Lock,
  Sync,
  Resize,
  Rename,
  Remove,
  MakeDir,
  Folder,  // one folder read: opening, reading and closing it (at least three host calls)
  Other,
};
constexpr size_t kSysKinds = 13;

// Halbo's packets on one side, everything else (bases, configuration, log) on the other.
enum class SysGroup : uint8_t { Base, Packets };
constexpr size_t kSysGroups = 2;

struct SysCounts {
  uint64_t byKind[kSysKinds] = {};
  uint64_t Total() const;
  uint64_t operator[](SysKind k) const { return byKind[static_cast<size_t>(k)]; }
};

// The counts of one group since the start or the last reset.
const SysCounts& SysCallCounts(SysGroup group);
void ResetSysCallCounts();

// Calls count in `group` from now on. Returns the group that was set before.
SysGroup SetSysGroup(SysGroup group);

// The group that calls count in now.
SysGroup CurrentSysGroup();

// Sets a group for the lifetime of the object, then restores the one before.
class SysGroupScope {
 public:
  explicit SysGroupScope(SysGroup group) : previous_(SetSysGroup(group)) {}
  ~SysGroupScope() { SetSysGroup(previous_); }
  SysGroupScope(const SysGroupScope&) = delete;
  SysGroupScope& operator=(const SysGroupScope&) = delete;

 private:
  SysGroup previous_;
};

// The name of a kind, for reports ("open", "write" ...).
const char* SysKindName(SysKind kind);

// Counts one host call of `kind` in the current group (for the platform layer's own use).
void CountSysCall(SysKind kind);
