// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/scanreport.h"

#include <cctype>

#include "common/report.h"
#include "platform/dir.h"
#include "platform/path.h"

// The base an area names, as one name whatever its case and its trailing separators: two area
// lines for one base must never have it open together (two handles would each write it as they
// read it, and closing one would drop the other's lock).
std::string BaseKey(const AreaRec& area) {
  std::string key = HostPath(area.path);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Where the area's base lies on this host: a Squish base's name, a *.MSG area's folder.
std::string BaseShown(const AreaRec& area) {
  std::string path = HostPath(area.path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// True when the area has no base at all yet: no .sqd and no .sqi of a Squish base, no folder of
// a *.MSG area. Squish makes it when it tosses the area's first message.
bool BaseNotThereYet(const AreaRec& area) {
  std::string path = BaseShown(area);
  if (area.baseType == MSGTYPE_SDM) return PathMissing(path);
  return PathMissing(path + ".sqd") && PathMissing(path + ".sqi");
}

// Says what the opening of the area completed or refused of an interrupted run's rewrites.
void ReportRecovery(const AreaRec& area, HAREA handle) {
  RECOVERY r;
  if (MsgGetRecovery(handle, &r) != 0) return;
  const char* tag = area.tag.c_str();
  if (r.state == RECOVERY_REFUSED) {
    ConsoleAndLog(
        "Area %s: the journal %s is damaged at byte %llu: none of it is applied, it is "
        "kept as %s\n",
        tag, r.journal.c_str(), static_cast<unsigned long long>(r.damagedAt), r.keptAs.c_str());
    return;
  }
  if (r.state != RECOVERY_REPLAYED) return;
  if (r.applied > 0) {
    ConsoleAndLog(
        "Area %s: %lu rewrites that an interrupted run left unfinished were completed "
        "from %s\n",
        tag, static_cast<unsigned long>(r.applied), r.journal.c_str());
  }
  if (r.skipped > 0) {
    ConsoleAndLog(
        "Area %s: %lu rewrites of the journal were left out: their messages are gone "
        "or have changed since\n",
        tag, static_cast<unsigned long>(r.skipped));
  }
  if (r.tornBytes > 0) {
    ConsoleAndLog(
        "Area %s: the journal ended in %llu bytes that the interruption cut short: "
        "dropped, none of it had been written to the messages\n",
        tag, static_cast<unsigned long long>(r.tornBytes));
  }
}

// Says what the start of the run completed or refused of an interrupted run's journal.
void ReportRunRecovery(const RECOVERY& r) {
  const char* journal = r.journal.c_str();
  if (r.state == RECOVERY_REFUSED) {
    ConsoleAndLog(
        "The journal %s is damaged at byte %llu: none of it is applied, it is kept as %s\n",
        journal, static_cast<unsigned long long>(r.damagedAt), r.keptAs.c_str());
    return;
  }
  if (r.state != RECOVERY_REPLAYED) return;
  if (r.applied > 0) {
    ConsoleAndLog("%lu rewrites that an interrupted run left unfinished were completed from %s\n",
                  static_cast<unsigned long>(r.applied), journal);
  }
  if (r.skipped > 0) {
    ConsoleAndLog(
        "%lu rewrites of the journal %s were left out: their messages are gone or have "
        "changed since\n",
        static_cast<unsigned long>(r.skipped), journal);
  }
  if (r.tornBytes > 0) {
    ConsoleAndLog(
        "The journal %s ended in %llu bytes that the interruption cut short: dropped, none "
        "of it had been written to the messages\n",
        journal, static_cast<unsigned long long>(r.tornBytes));
  }
}
