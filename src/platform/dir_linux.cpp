// SPDX-License-Identifier: GPL-2.0-or-later
// The Linux layer's folder read: the entries in blocks straight from the host (getdents64).
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/dir.h"
#include "platform/hostfile.h"
#include "platform/path.h"
#include "platform/syscount.h"

bool ListFiles(std::string_view hostDir, std::string_view pattern,
               std::vector<std::string>* names) {
  names->clear();
  const std::string host = hostDir.empty() ? std::string(".") : std::string(hostDir);
  CountFolderRead();
  // The folder's entries straight from the host, in blocks: an open, the reads to its end and a
  // close, and nothing more for a folder of any size.
  int fd;
  do {
    fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  alignas(struct dirent64) static char block[32768];
  bool ok = true;
  for (;;) {
    ssize_t n = getdents64(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(block + at);
      at += e->d_reclen;
      // The folder entry tells a regular file from the rest on most file systems; only where
      // it cannot does the file itself have to be asked.
      int regular = e->d_type == DT_UNKNOWN ? -1 : e->d_type == DT_REG ? 1 : 0;
      if (ListedEntry(host, e->d_name, pattern, regular)) names->emplace_back(e->d_name);
    }
  }
  close(fd);
  // A folder read only in part would hide its other files: none then.
  if (!ok) names->clear();
  return ok;
}
