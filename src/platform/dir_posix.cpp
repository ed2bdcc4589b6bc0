// SPDX-License-Identifier: GPL-2.0-or-later
// The POSIX layer's folder read: readdir, with a look at the file where the entry has no type.
#include <dirent.h>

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
  DIR* d = opendir(host.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  for (;;) {
    errno = 0;
    const struct dirent* e = readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    // The folder entry tells a regular file from the rest where the host gives its type and the
    // file system knows it; elsewhere the file itself has to be asked.
    int regular = -1;
#ifdef DT_UNKNOWN
    if (e->d_type != DT_UNKNOWN) regular = e->d_type == DT_REG ? 1 : 0;
#endif
    if (ListedEntry(host, e->d_name, pattern, regular)) names->emplace_back(e->d_name);
  }
  closedir(d);
  // A folder read only in part would hide its other files: none then.
  if (!ok) names->clear();
  return ok;
}
