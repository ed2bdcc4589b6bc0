// SPDX-License-Identifier: GPL-2.0-or-later
// The POSIX layer's folder read: readdir, with a look at the file where the entry has no type.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/dir.h"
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
    if (e->d_name[0] == '.') continue;
    if (!WildcardMatch(pattern, e->d_name)) continue;
#ifdef DT_UNKNOWN
    // The folder entry tells a regular file from the rest where the host gives its type and the
    // file system knows it; elsewhere the file itself has to be asked.
    if (e->d_type != DT_UNKNOWN) {
      if (e->d_type != DT_REG) continue;
      names->emplace_back(e->d_name);
      continue;
    }
#endif
    struct stat st;
    std::string full = host + "/" + e->d_name;
    CountSysCall(SysKind::Stat);
    if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    names->emplace_back(e->d_name);
  }
  closedir(d);
  // A folder read only in part would hide its other files: none then.
  if (!ok) names->clear();
  return ok;
}
