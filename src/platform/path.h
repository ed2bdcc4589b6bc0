// SPDX-License-Identifier: GPL-2.0-or-later
// Paths as the programs see them: DOS-style names from configuration files, mapped to the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The host form of a configuration path: every backslash becomes '/'. A drive prefix is kept.
std::string HostPath(std::string_view path);

// True when the base name (the last component, up to its first dot) is NUL in any case:
// NUL, nul.txt and C:\X\NUL.$$$ all name the null device.
bool IsNullDevice(std::string_view path);

// What a path names, for a reader of configuration files.
enum class FileKind {
  Missing,  // nothing is there, or nothing that may be looked at
  Regular,  // a regular file
  Pipe,     // a FIFO: a stream from a writer, read once
  Null,     // the null device (IsNullDevice): reads as empty
  Other,    // a directory, a socket or a device: nothing a file's reader may read
};

// The kind of file at `hostPath` as FindExisting gives it (links followed), learnt without
// opening it, so that a device is never set going by a look. Null for a name of the null device.
FileKind KindOfFile(std::string_view hostPath);

// The kind of file that mode bits (st_mode) of the host describe: never Missing or Null.
FileKind KindOfMode(unsigned mode);

// The host path to open for an existing file: the exact name when it exists, else the entry of
// its folder whose name differs only in case (last component only; the first in name order if
// several do), else the exact name. Never fails.
std::string FindExisting(std::string_view path);

// The file that `path` finally names, its symbolic links followed (a relative target from the
// link's folder, at most 40 links); `path` itself when it is no link, and for the null device.
// False when nothing is there, or when a link belongs to none of root, the user running the
// program and the owner of that file: such a link must not steer a rewrite elsewhere.
bool ResolveLinks(std::string_view path, std::string* target);

// How many times a folder has been read to find a name (for cost checks).
uint64_t FolderReads();
void CountFolderRead();

// True for '\\' and '/': both separate directories (DOS accepts either).
inline bool IsPathSeparator(char c) {
  return c == '\\' || c == '/';
}
