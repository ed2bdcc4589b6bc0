// SPDX-License-Identifier: GPL-2.0-or-later
// Directories and whole files: existence, creation, search, removal and renaming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// True when the path's attributes can be read (a file or a directory of that name exists).
bool PathExists(std::string_view path);

// True only when nothing is there under that name in any case: a folder on the way that cannot
// be searched, or a file where a folder should be, is no proof of absence.
bool PathMissing(std::string_view path);

// True when a file or directory of exactly this name exists (no search for other cases, so it
// never reads the folder).
bool PathExistsExact(std::string_view path);

// True when the path names a directory.
bool IsDirectory(std::string_view path);

// Creates one directory. Returns false on failure.
bool MakeDirectory(std::string_view path);

// The names of the regular files in `dir` whose names match the DOS wildcard `pattern`
// ('*' any run, '?' one character), compared without regard to case, in directory order.
// Directories and names beginning with a dot are left out. An unreadable folder gives none.
std::vector<std::string> FindFiles(std::string_view dir, std::string_view pattern);

// FindFiles of a folder at a host path taken exactly as it stands: the names into *names; false
// (none) when the folder cannot be read, so that the read is also the look for the folder.
bool ListFiles(std::string_view hostDir, std::string_view pattern,
               std::vector<std::string>* names);

// True when `name` matches the DOS wildcard `pattern` without regard to case.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// Deletes a file. The null device is never deleted: false.
bool RemoveFile(std::string_view path);

// Deletes the file at a host path taken exactly as it stands (no lookup of other cases).
bool RemoveExact(std::string_view hostPath);

// True when `path` is a regular file that a rename may replace: it exists, is not the null
// device, is a regular file or a link to one, and its folder may be written to.
bool MayReplace(std::string_view path);

// True when `a` and `b` name one file: when both exist, the same device and inode (links
// followed, names found without regard to case); when neither exists yet, the same host path
// with the last component compared without regard to case, since the file that one of them
// creates is the file the other then finds. Never for the null device.
bool SameFile(std::string_view a, std::string_view b);

// Renames `from` to `to`, replacing `to` at once if it exists. Neither may be the null device.
bool RenameFile(std::string_view from, std::string_view to);

// Renames between host paths taken exactly as they stand, replacing `hostTo` at once.
bool RenameExact(std::string_view hostFrom, std::string_view hostTo);

// Gives `to` the owner and group of `from`; a change the system does not permit leaves them as
// they were and is no failure. False on any other failure, and when `to` is not a regular file of
// one name (a link, or another file's second name), which must never replace a file.
bool CopyOwner(std::string_view from, std::string_view to);

// Gives `to` the permission bits of `from`. Returns false on failure.
bool CopyPermissions(std::string_view from, std::string_view to);
