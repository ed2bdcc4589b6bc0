// SPDX-License-Identifier: GPL-2.0-or-later
// Halbo's configuration from fuzzed bytes: the input is the own file, the Squish configuration and
// the Kibra configuration, parted by lines "%%%%" (a comment to every reader). They are written as
// halbo.cfg, squish.cfg and kibra.cfg in the scratch folder; an own file that names no Squish or no
// Kibra configuration gets a line naming that file in front. The configuration is read, then every
// flagged area of the result. What the readers keep must fit its fields: cut texts, lists within
// their capacity, sorted where they must be; addresses print and parse back to themselves. A run
// that ends with a reported error (exit code 1 or 2) ends the input; any other exit is a fault.
//
// Every path the files name stays inside the scratch folder (the current directory meanwhile): a
// '/' or '\' that begins a word and the second dot of ".." become '_'.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/report.h"
#include "fuzz_run.h"
#include "fuzz_util.h"
#include "halbo/arealist.h"
#include "halbo/config.h"

namespace {

constexpr std::string_view kPart = "%%%%\n";

// Kept in static storage: an exit leaves the reading by a longjmp.
AreaRec g_area;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void CheckAddress(const NodeAddr& a) {
  NodeAddr back;
  ParseAddress(FormatAddress(a), &back);
  Check(SameAddress(a, back) == 1 && CompareAddress(a, back) == 0,
        "an address does not parse back from its text");
}

void CheckList(const AddrList& list, size_t capacity, bool sorted) {
  Check(list.count() <= capacity, "a list beyond its capacity");
  for (size_t i = 0; i < list.count(); ++i) {
    CheckAddress(list.items[i]);
    if (!sorted) continue;
    if (i > 0) Check(CompareAddress(list.items[i - 1], list.items[i]) <= 0, "a list not sorted");
    Check(InAddrList(list.items[i], list) == 1, "an entry not found in its list");
  }
  if (!sorted || list.count() == 0 || list.items.back().point == 0xFFFF) return;
  NodeAddr above = list.items.back();  // after every entry, so in none
  above.point += 1;
  Check(InAddrList(above, list) == 0, "an address found in a list without it");
}

void CheckSettings() {
  Check(Settings.Origin.size() <= kOriginMax && Settings.LogFile.size() <= kFileNameMax &&
            Settings.SquishCfg.size() <= kFileNameMax,
        "a text longer than its field");
  CheckAddress(Settings.Address);
  CheckList(Settings.AddToSeen, kAddToSeenCapacity, false);
  Check(Settings.Outbound.empty() || Settings.Outbound.back().zone == 0,
        "the first outbound does not serve every zone");
  for (const PasswordEntry& p : Settings.Password) CheckAddress(p.addr);
  for (const RemapEntry& r : Settings.Remap) {
    const std::string& n = r.name;
    Check(n.size() <= 35 && n.find('\t') == std::string::npos &&
              n.find("  ") == std::string::npos &&
              (n.empty() || (n.front() != ' ' && n.back() != ' ')),
          "a Remap name not in its normal form");
  }
}

void CheckArea(const AreaRec& a) {
  Check(a.tag.size() <= kTagMax && a.path.size() <= kAreaPathMax, "an area text beyond its field");
  Check(a.passThru <= 1 && (a.baseType == 1 || a.baseType == 2), "an area flag out of range");
  Check(a.baseType == 2 || a.path.empty() || a.path.back() == '\\',
        "a *.MSG path without its backslash");
  CheckAddress(a.primary);
  CheckList(a.markList, kMarkCapacity, true);
  CheckList(a.linkList, kLinkCapacity, true);
}

void ReadEverything() {
  static const std::string own = "halbo.cfg";
  ReadConfig(own, CfgKind::Own);
  CheckSettings();
  ReportAreaListSlips();  // as a run does before its areas
  for (bool first = true; NextFlaggedArea(&g_area, first) == 0; first = false) CheckArea(g_area);
  AreaRec after;
  Check(NextFlaggedArea(&after, false) == 1, "the area list did not stay ended");
}

// The input's three parts, cut at lines that are exactly "%%%%".
void Split(std::string_view in, std::string parts[3]) {
  size_t part = 0, from = 0, at = 0;
  while (part < 2) {
    if (in.substr(at, kPart.size()) == kPart) {
      parts[part++] = std::string(in.substr(from, at - from));
      at = from = at + kPart.size();
      continue;
    }
    at = in.find('\n', at);
    if (at == std::string_view::npos) break;
    ++at;
  }
  parts[part] = std::string(in.substr(from));
}

void KeepPathsInside(std::string* text) {
  char before = '\n';
  for (char& c : *text) {
    if (c == '\r') continue;  // text reading drops it
    bool wordStart = before == ' ' || before == '\t' || before == '\n';
    if (((c == '/' || c == '\\') && wordStart) || (c == '.' && before == '.')) c = '_';
    before = c;
  }
}

bool Names(const std::string& text, std::string_view keyword) {
  auto fold = [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); };
  return std::search(text.begin(), text.end(), keyword.begin(), keyword.end(), fold) != text.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string parts[3];
  Split(std::string_view(reinterpret_cast<const char*>(data), size), parts);
  for (std::string& p : parts) KeepPathsInside(&p);
  if (!Names(parts[0], "KibraCfg")) parts[0].insert(0, "KibraCfg kibra.cfg\n");
  if (!Names(parts[0], "SquishCfg")) parts[0].insert(0, "SquishCfg squish.cfg\n");

  ClearScratchTree();
  const std::string& dir = ScratchDir();
  const char* names[3] = {"/halbo.cfg", "/squish.cfg", "/kibra.cfg"};
  for (int i = 0; i < 3; ++i) {
    PutFile(dir + names[i], reinterpret_cast<const uint8_t*>(parts[i].data()), parts[i].size());
  }
  ResetSettings();
  ReportInit(kHalboInfo);
  int code = RunCatchingExit(ReadEverything);
  // A missing or unreadable configuration file; nothing else ends the reading.
  Check(code == -1 || code == 1 || code == 2, "an exit code of no reader");
  ResetSettings();
  return 0;
}
