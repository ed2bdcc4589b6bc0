// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/config.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "halbo/outbound.h"
#include "halbo/tokens.h"
#include "platform/dir.h"
#include "platform/path.h"
#include "platform/process.h"

// Turns configuration text into the one Settings record. ReadConfig passes a file name to
// ReadConfigFile, which gives each line to HandleLine; that finds the first word in kKeywords and
// lets its handler take the remaining tokens. SquishCfg and KibraCfg lines call ReadConfigFile
// again, so a nested file is read to its end before the next line of its parent, and a failed open
// travels back up as false until ReadConfig ends the process. Address should come early, since
// AddToSeen and Password lines are parsed with the main address known at that moment.
SettingsRec Settings;
std::vector<std::string> ConfigFiles;

void ResetSettings() {
  // Also clears addressSet, so that the next Address line counts again; CreatedFolders keeps its
  // entries.
  Settings = SettingsRec();
  ConfigFiles.clear();
}

namespace {

bool ReadConfigFile(const std::string& name, CfgKind kind);

bool DoAddress(Tokens& c) {
  std::string_view w;
  if (!c.Next(' ', &w)) return true;
  ParseAddress(w, &Settings.Address);
  Settings.addressSet = true;
  return true;
}

bool DoPointNet(Tokens& c) {
  std::string_view w;
  if (c.Next(' ', &w)) Settings.PointNet = ParseNumber16(w);
  return true;
}

bool DoAddToSeen(Tokens& c) {
  std::string_view rest;
  if (!c.Rest(&rest)) return true;
  if (!Settings.addToSeenAllocated) {
    Settings.AddToSeen.items.reserve(kAddToSeenCapacity);
    Settings.addToSeenAllocated = true;
  }
  if (ParseAddrList(rest, Settings.Address, kAddToSeenCapacity, &Settings.AddToSeen) == 1) {
    ConsoleAndLog("Error: Too many addresses in AddToSeen !\n");
  }
  return true;
}

bool DoOrigin(Tokens& c) {
  std::string_view rest;
  // CopyBounded keeps one character less than it is given, so the + 1 lets the full kOriginMax
  // characters through.
  if (c.Rest(&rest)) Settings.Origin = CopyBounded(rest, kOriginMax + 1);
  return true;
}

bool DoLogFile(Tokens& c) {
  std::string_view w;
  if (c.Next(' ', &w)) Settings.LogFile = CopyBounded(w, kFileNameMax + 1);
  return true;
}

bool DoOutbound(Tokens& c) {
  std::string_view path, zone;
  if (!c.Next(' ', &path)) return true;
  bool hasZone = c.Next(' ', &zone);
  // Without a zone a line counts only as the first Outbound; later ones are dropped here.
  if (!hasZone && !Settings.Outbound.empty()) return true;
  OutboundEntry entry;
  entry.path = std::string(path);
  StripTrailingBackslash(&entry.path);
  entry.zone = hasZone ? ParseNumber16(zone) : 0;
  bool first = Settings.Outbound.empty();
  if (first) entry.zone = 0;  // the first outbound serves every zone
  // Newest first leaves the first outbound, the one with zone 0, at the back of the list, behind
  // those for a given zone.
  Settings.Outbound.push_front(entry);
  if (first) {
    MakeDirTree(entry.path);
    // A folder of that name in another case is found and kept: it is the packet folder then.
    MakeDirTree(entry.path + kPacketFolderSuffix);
  }
  return true;
}

bool DoPassword(Tokens& c) {
  std::string_view addr, password;
  if (!c.Next(' ', &addr)) return true;
  PasswordEntry entry;
  ParseRelAddress(addr, &entry.addr, Settings.Address);
  // An address without a password stores nothing.
  if (!c.Next(' ', &password)) return true;
  std::memcpy(entry.password.data(), password.data(), std::min<size_t>(password.size(), 8));
  Settings.Password.push_front(entry);
  return true;
}

bool DoMaxPkt(Tokens& c) {
  std::string_view w;
  if (c.Next(' ', &w)) Settings.MaxPkt = ParseNumber16(w);
  return true;
}

bool DoRemap(Tokens& c) {
  std::string_view point;
  if (!c.Next(' ', &point)) return true;
  // The name is all that is left of the line, not one token, since user names hold blanks.
  std::string_view name = c.Remainder();
  if (name.empty()) return true;
  RemapEntry entry;
  entry.point = ParseNumber16(point);
  entry.name = std::string(name);
  // RemapPointFor puts the addressee through the same function before it compares, so both sides
  // must keep using it.
  NormalizeName(&entry.name);
  // RemapPointFor takes the first match, so a later Remap line for the same name wins over an
  // earlier one.
  Settings.Remap.push_front(entry);
  return true;
}

bool DoSquishCfg(Tokens& c) {
  std::string_view w;
  if (!c.Next(' ', &w)) return true;
  Settings.SquishCfg = CopyBounded(w, kFileNameMax + 1);
  return ReadConfigFile(Settings.SquishCfg, CfgKind::Squish);
}

bool DoKibraCfg(Tokens& c) {
  std::string_view w;
  return !c.Next(' ', &w) || ReadConfigFile(std::string(w), CfgKind::Kibra);
}

bool DoKillRemapped(Tokens&) {
  Settings.KillRemapped = true;
  return true;
}

// The three flags tell which kinds of file may use the keyword. SquishCfg and KibraCfg are for the
// own file alone, which keeps nested reading to one level below it.
struct Keyword {
  const char* name;
  bool own, squish, kibra;
  bool (*handle)(Tokens&);  // false when a file that the line names cannot be opened
};

// In the order of matching; Address matches only until the main address is set.
const Keyword kKeywords[] = {
    {"Address", true, true, false, DoAddress},
    {"PointNet", true, true, false, DoPointNet},
    {"AddToSeen", true, true, false, DoAddToSeen},
    {"Origin", true, true, false, DoOrigin},
    {"LogFile", true, true, false, DoLogFile},
    {"Outbound", true, true, false, DoOutbound},
    {"Password", true, true, false, DoPassword},
    {"MaxPkt", true, true, false, DoMaxPkt},
    {"Remap", true, false, true, DoRemap},
    {"SquishCfg", true, false, false, DoSquishCfg},
    {"KibraCfg", true, false, false, DoKibraCfg},
    {"KillRemapped", true, false, false, DoKillRemapped},
};

bool Honoured(const Keyword& k, CfgKind kind) {
  if (k.handle == DoAddress && Settings.addressSet) return false;
  return kind == CfgKind::Own ? k.own : kind == CfgKind::Squish ? k.squish : k.kibra;
}

// False when a file that the line names cannot be opened.
bool HandleLine(std::string_view line, CfgKind kind) {
  if (line.empty() || line[0] == '%' || line[0] == ';') return true;
  // A semicolon ends the line wherever it stands, while a percent sign makes a comment only in the
  // first column. "Origin My board ; old" leaves "Origin My board ".
  line = line.substr(0, line.find(';'));
  Tokens cursor(line);
  std::string_view keyword;
  if (!cursor.Next(' ', &keyword)) return true;
  for (const Keyword& k : kKeywords) {
    // The keyword is a view without a terminator, so the lengths are compared first; this also
    // keeps "Out" from matching Outbound.
    if (Honoured(k, kind) && keyword.size() == std::strlen(k.name) &&
        strncasecmp(keyword.data(), k.name, keyword.size()) == 0) {
      return k.handle(cursor);
    }
  }
  // The other kinds of file may hold keywords that this table does not list, so they are passed
  // over in silence.
  if (kind == CfgKind::Own) {
    std::printf("Unknown config line: %.*s\n", static_cast<int>(keyword.size()), keyword.data());
  }
  return true;
}

// Reads one file into Settings. When it, or a file that one of its lines names, cannot be
// opened: "\n%s not found !\n\n" (or "\n%s is not a file !\n\n") with that name, no further
// line is read, and false once every file is closed, so the run ends holding nothing open.
bool ReadConfigFile(const std::string& name, CfgKind kind) {
  FileKind found;
  TextFile* file = TextOpenRead(name, true, &found);
  if (file == nullptr) {
    if (found == FileKind::Other) {
      std::printf("\n%s is not a file !\n\n", name.c_str());
    } else {
      std::printf("\n%s not found !\n\n", name.c_str());
    }
    return false;
  }
  ConfigFiles.push_back(name);
  char line[246];
  bool opened = true;
  while (opened && ReadCfgLine(line, sizeof line, file)) {
    opened = HandleLine(std::string_view(line), kind);
  }
  TextClose(file);
  return opened;
}

}  // namespace

// A piece shorter than the buffer allows ends its line even without a newline. With a size of 246,
// 100 characters without one give *ended true, but 245 give false. The test has to run before the
// newline is overwritten below.
bool ReadCfgLine(char* buffer, size_t size, TextFile* stream, bool* ended) {
  long n = TextReadLine(stream, buffer, size);
  if (n < 0) return false;
  // A piece that filled the buffer without its newline is continued by the next one.
  if (ended != nullptr) {
    *ended = n == 0 || buffer[n - 1] == '\n' || static_cast<size_t>(n) + 1 < size;
  }
  for (long i = 0; i < n; ++i) {
    if (buffer[i] == '\t') buffer[i] = ' ';
  }
  if (n > 0 && buffer[n - 1] == '\n') buffer[n - 1] = '\0';
  return true;
}

void ReadConfig(const std::string& name, CfgKind kind) {
  if (!ReadConfigFile(name, kind)) ExitProcess(1);
}

std::string CopyBounded(std::string_view source, size_t n) {
  // With n at 0, n - 1 would wrap round and substr would return the whole source.
  return n == 0 ? std::string() : std::string(source.substr(0, n - 1));
}

std::string CopyExact(std::string_view source, size_t n) {
  return std::string(source.substr(0, n));
}

void StripTrailingBackslash(std::string* path) {
  if (!path->empty() && IsPathSeparator(path->back())) path->pop_back();
}

void NormalizeName(std::string* name) {
  // The cut to 35 comes before blanks are collapsed, so surplus blanks use up part of the 35.
  std::string_view work = std::string_view(*name).substr(0, 35);
  work = work.substr(0, work.find('\0'));
  // Built apart from *name, because work still points into it. "  John   Smith " becomes "John
  // Smith".
  std::string out;
  size_t i = 0;
  while (i < work.size()) {
    while (i < work.size() && (work[i] == ' ' || work[i] == '\t')) ++i;
    size_t start = i;
    while (i < work.size() && work[i] != ' ' && work[i] != '\t') ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(work.substr(start, i - start));
    }
  }
  *name = out;
}

std::vector<std::string> CreatedFolders;

// Walks the path one name at a time, with work holding the part reached so far. For "C:\a\b" where
// only "C:\a" exists, work passes through "C:\a", then "C:\a\b" is missing: "C:\a" is recorded as
// its parent, the folder is made and recorded, and the result is 0.
int MakeDirTree(std::string_view path) {
  if (path.empty()) return 1;
  if (path.size() > kFileNameMax) return -1;
  // A drive prefix stays at the front of every folder on the way.
  size_t i = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  std::string work(path.substr(0, i));
  bool created = false;
  for (;;) {
    if (i < path.size() && IsPathSeparator(path[i])) work.push_back(path[i++]);
    size_t j = i;
    while (j < path.size() && !IsPathSeparator(path[j])) ++j;
    // No name follows: the path is used up or ended in a separator.
    if (j == i) break;
    work.append(path.substr(i, j - i));
    i = j;
    if (!PathExists(work)) {
      // Needed for the first new folder only; the parent of each later one was itself just created
      // and recorded.
      if (!created) {
        // The folder that holds the first new one gets its entry.
        size_t cut = work.find_last_of("\\/");
        std::string parent = cut == std::string::npos ? "." : work.substr(0, cut == 0 ? 1 : cut);
        // A bare "C:" means the current folder of that drive, so the separator is put back to name
        // its root.
        if (parent.size() == 2 && parent[1] == ':') parent += '\\';
        // An earlier call may have recorded this parent already.
        if (std::find(CreatedFolders.begin(), CreatedFolders.end(), parent) ==
            CreatedFolders.end()) {
          CreatedFolders.push_back(parent);
        }
      }
      // Folders made before the failure stay on disk and in CreatedFolders.
      if (!MakeDirectory(work)) return -1;
      created = true;
      CreatedFolders.push_back(work);
    }
  }
  return created ? 0 : 1;
}
