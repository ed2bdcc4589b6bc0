// SPDX-License-Identifier: GPL-2.0-or-later
// Halbo's settings and the reader of its configuration, the Squish and the Kibra configuration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "halbo/address.h"
#include "platform/textfile.h"

struct OutboundEntry {
  std::string path;  // as written, without a trailing separator
  uint16_t zone = 0;
};

struct PasswordEntry {
  NodeAddr addr;
  std::array<char, 8> password{};  // the first 8 characters, zero-filled; no terminator at 8
};

struct RemapEntry {
  uint16_t point = 0;
  std::string name;  // normalised
};

// Field capacities (characters, without the terminator).
constexpr size_t kOriginMax = 79;
constexpr size_t kFileNameMax = 143;
constexpr size_t kAddToSeenCapacity = 20;

struct SettingsRec {
  NodeAddr Address;
  bool addressSet = false;
  uint16_t PointNet = 0;
  AddrList AddToSeen;
  bool addToSeenAllocated = false;
  std::string Origin;
  std::string LogFile = "NUL";
  std::deque<OutboundEntry> Outbound;  // newest first
  std::deque<PasswordEntry> Password;  // newest first
  uint16_t MaxPkt = 256;
  std::deque<RemapEntry> Remap;  // newest first
  std::string SquishCfg = "NUL";
  bool KillRemapped = false;
};

// The one configuration record of the run; read-only once ReadConfig has returned.
extern SettingsRec Settings;

enum class CfgKind { Own = 1, Squish = 2, Kibra = 3 };

// Reads one configuration file into Settings, following SquishCfg and KibraCfg lines of the own
// file. A file that cannot be opened ends the process with exit code 1: "\n%s not found !\n\n",
// or "\n%s is not a file !\n\n" for a directory, a socket or a device (the null device reads as
// empty, a FIFO is read as it comes).
void ReadConfig(const std::string& name, CfgKind kind);

// Every configuration file that ReadConfig has opened in this run, named as given, in the order
// of reading: the files that the log must never be.
extern std::vector<std::string> ConfigFiles;

// Reads one line of at most size-1 characters (a longer one comes in pieces), tabs turned into
// blanks and the newline removed. Returns false when no line was read. *ended (if given) tells
// whether the piece ended its line (a newline, or the file's end), for counting lines.
bool ReadCfgLine(char* buffer, size_t size, TextFile* stream, bool* ended = nullptr);

// The first n-1 characters of `source`: what a buffer of n bytes holds.
std::string CopyBounded(std::string_view source, size_t n);

// The first n characters of `source`.
std::string CopyExact(std::string_view source, size_t n);

// Removes one trailing directory separator of a non-empty path.
void StripTrailingBackslash(std::string* path);

// A user name in the form names are compared in: the first 35 characters, words separated by
// single blanks, no leading or trailing blanks or tabs.
void NormalizeName(std::string* name);

// Creates every missing directory along the path. Returns -1 when a creation failed (or the path
// is longer than 143 characters: nothing is created), 0 when a directory was created, 1 when
// there was nothing to create. Every folder it creates is added to CreatedFolders, after the
// existing folder that holds the first one of the path.
int MakeDirTree(std::string_view path);

// The folders that MakeDirTree created in this run, each after the folder its name lives in:
// what must be synced before anything relies on a file's name inside them.
extern std::vector<std::string> CreatedFolders;

// Settings as they stand before any configuration is read (for tests).
void ResetSettings();
