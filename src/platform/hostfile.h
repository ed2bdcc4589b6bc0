// SPDX-License-Identifier: GPL-2.0-or-later
// Between the parts of the platform layer that every host shares and the file of its host
// family (file_linux.cpp, file_posix.cpp): for the layer's own use, not for its callers.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <string>
#include <string_view>

// One gathered write at `offset`, as pwritev: the bytes written (possibly fewer than asked), or -1
// with errno.
ssize_t HostWriteV(int fd, const iovec* iov, int count, off_t offset);

// Makes everything of the open file durable (fsync, or what reaches the disk where fsync does
// not): 0, or -1 with errno.
int HostSyncAll(int fd);

// The bytes, the length or the mode of the open file `fd` are about to change or have changed.
void NoteFileChanged(int fd);

// An entry of the folder that holds `hostPath` was (or may have been) made, renamed or removed.
void NoteFolderChanged(std::string_view hostPath);

// True when the current group's write limit (SetWriteLimit) is set and used up.
bool WriteLimitReached();

// True when the folder entry `name` of folder `host` is one that a folder search lists: no dot
// file, a name that `pattern` matches, and a regular file. `knownRegular` is what the entry's
// type says (1 regular, 0 not, -1 not known: then the file itself is asked).
bool ListedEntry(const std::string& host, const char* name, std::string_view pattern,
                 int knownRegular);
