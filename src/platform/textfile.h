// SPDX-License-Identifier: GPL-2.0-or-later
// Text files that may come from DOS: reading drops every CR and takes a Ctrl-Z as the end, as a
// DOS program's text mode does (a copy that must give a file back reads its lines with their
// CRs); writing puts each newline down as the file's line end, LF on this host unless the file
// already ends its lines with CR LF. The null device reads as empty and swallows writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/path.h"

struct TextFile;

enum class TextMode {
  Read,    // an existing regular file, FIFO or null device, as TextOpenRead opens them
  Write,   // created or truncated; its line ends are LF
  Append,  // created if missing, every write goes to the end; line ends as the file has them
};

// How far back from its end a file opened for appending is searched for its last line end: far
// more than the longest log line.
constexpr size_t kLineEndLook = 4096;

// Opens a file in text mode. Returns nullptr on failure. New files get `perms` (before umask).
// A regular file opened for appending keeps the line end of its last line: CR LF when the last
// LF within its last kLineEndLook bytes follows a CR, else LF (also for an empty file, one without
// any LF there, and one that cannot be read).
TextFile* TextOpen(std::string_view path, TextMode mode, unsigned perms = 0666);

// Opens an existing file for reading in text mode: a regular file, the null device, and with
// `pipes` a FIFO (its open waits for a writer, as a FIFO's does). Anything else is never opened,
// so no device is set going, and what the open gave is checked again before anything is read.
// Returns nullptr on failure; *kind (if given) receives the kind of file found there, also then.
TextFile* TextOpenRead(std::string_view path, bool pipes, FileKind* kind = nullptr);

// Reads one line as fgets does: at most size-1 bytes, up to and including the newline, and a 0
// after them. Returns the number of bytes stored (NUL bytes in the line count), or -1 when
// nothing was read: at the end of the file or after a read error.
long TextReadLine(TextFile* file, char* buf, size_t size);

// TextReadLine for a copy that must give back the file's own bytes: the same line in `buf`, and
// in `crs` (room for `size` counts) the CRs that its text leaves out: crs[i] of them stood right
// before its byte i, and crs[n] after its last byte n-1. CRs that stand last before the end of
// the file's text come as a line of no bytes whose crs[0] counts them.
long TextReadLineWithCrs(TextFile* file, char* buf, size_t size, uint64_t* crs);

// True once a read has failed (as opposed to reaching the end of the file).
bool TextReadFailed(const TextFile* file);

// True when reading stopped at a Ctrl-Z that more of the file follows (anything but further
// Ctrl-Z bytes): text that a text-mode copy would drop. Reads the rest of the file to find out;
// a read error on the way counts as such text (and TextReadFailed then tells so).
bool TextDataAfterEnd(TextFile* file);

// Writes n bytes, each '\n' as the file's line end. Returns false unless every byte was stored.
bool TextWrite(TextFile* file, const char* data, size_t n);
inline bool TextWrite(TextFile* file, std::string_view s) {
  return TextWrite(file, s.data(), s.size());
}

// Writes a line that TextReadLineWithCrs gave, with its CRs where they stood and no other
// translation. Returns false unless every byte was stored.
bool TextWriteWithCrs(TextFile* file, const char* data, size_t n, const uint64_t* crs);

// Makes the bytes written so far durable (fsync), so a file renamed into place after a crash
// holds them. False on an I/O error; a file where syncing has no meaning (a device) is fine.
bool TextSync(TextFile* file);

// Closes the file and releases it (nullptr is allowed). Returns false if the close failed.
bool TextClose(TextFile* file);
