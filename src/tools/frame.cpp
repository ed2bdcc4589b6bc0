// SPDX-License-Identifier: GPL-2.0-or-later
#include "tools/frame.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/longopts.h"
#include "common/report.h"
#include "platform/dir.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/textfile.h"

ToolSettings Tool;

namespace {

constexpr size_t kCfgLineSize = 246;  // configuration reads of at most 245 characters
constexpr size_t kLineSize = 1024;    // Squish configuration reads of at most 1023 characters
constexpr size_t kTagMax = 39;
constexpr size_t kDirMax = 129;
constexpr size_t kBaseMax = 8;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

void OutOfMemory() {
  std::fputs("Out of memory\n", stdout);
  ExitProcess(255);
}

bool ValidArgument(const char* arg) {
  return arg[0] == '-' && (arg[1] == 'c' || arg[1] == 'C');
}

// Only regular files (and the null device) are read: a FIFO would block the run until a writer
// came, and could not be read again or replaced; a device could never end.
TextFile* OpenForReading(const std::string& name, FileKind* found) {
  return TextOpenRead(name, false, found);
}

// One line of a configuration file, newline removed and tabs already blanks.
void HandleToolLine(std::string_view line, bool nested) {
  if (line.empty() || line[0] == '%' || line[0] == ';') return;
  line = line.substr(0, line.find(';'));
  std::string_view words[2];
  size_t count = 0, pos = 0;
  while (count < 2) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos == line.size()) break;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    words[count++] = line.substr(pos, end - pos);
    pos = end;
  }
  if (count < 2) return;  // no word, or a keyword without its value
  if (EqualsFolded(words[0], "LogFile")) {
    Tool.LogFile = std::string(words[1].substr(0, kToolNameMax));
  } else if (!nested && EqualsFolded(words[0], "SquishCfg")) {
    Tool.SquishCfg = std::string(words[1].substr(0, kToolNameMax));
    std::string squish = Tool.SquishCfg;
    ReadToolConfig(squish, true);
  }
}

// Reports a file that cannot be opened; the exit code of that failure.
int FailCannotOpen(const std::string& name) {
  ConsoleAndLog("Error: Cannot open %s\n", name.c_str());
  return 2;
}

// Reports a Squish configuration that is no file to read; the exit code of that failure.
int FailNotAFile(const std::string& name) {
  ConsoleAndLog("Error: %s is not a file\n", name.c_str());
  return 2;
}

// Reports an area line that the tool changed.
void ReportArea(ToolKind kind, const std::string& tag) {
  if (kind == ToolKind::Dunel) {
    ConsoleAndLog("REMmed area %s\n", tag.c_str());
  } else {
    ConsoleAndLog("UnREMmed area %s\n", tag.c_str());
  }
}

// Copies `in` line by line into `out`, applying the tool's rule, up to the file's real end.
// The rules judge a line's text as a DOS program reads it, without its CRs; the copy puts every
// CR back where it stood, since the tosser on this host reads a CR before the LF as part of the
// line. So each line keeps its own line end, and only a changed keyword differs from the file.
// Returns 0, or 2 once a failure is reported.
int CopyLines(ToolKind kind, TextFile* in, TextFile* out, const std::string& squish,
              const std::string& temp) {
  std::unique_ptr<char[]> line(new char[kLineSize]);
  std::unique_ptr<uint64_t[]> crs(new uint64_t[kLineSize]);
  ScanState state = ScanState::Idle;
  NearMissWatch watch;
  uint64_t number = 1;
  long got;
  while ((got = TextReadLineWithCrs(in, line.get(), kLineSize, crs.get())) >= 0) {
    size_t n = static_cast<size_t>(got);
    std::string tag;
    ScanState before = state;
    bool changed = kind == ToolKind::Dunel ? DunelLine(line.get(), n, &state, &tag)
                                           : TorvaneLine(line.get(), n, &tag);
    if (changed) ReportArea(kind, tag);
    // Dunel runs right before the export: a slip in a marker is said while it can still be
    // mended.
    if (kind == ToolKind::Dunel) {
      std::string area;
      RuleLine role = DunelRuleLine(line.get(), n, before, state, &area);
      WatchMarkerLine(&watch, LineText(line.get(), n), number, role, area, squish);
    }
    if (n > 0 && line[n - 1] == '\n') ++number;
    if (!TextWriteWithCrs(out, line.get(), n, crs.get())) {
      ConsoleAndLog("Error: cannot write to %s\n", temp.c_str());
      return 2;
    }
  }
  // A copy that stopped short of the file's real end must never replace it.
  bool textAfterEnd = !TextReadFailed(in) && TextDataAfterEnd(in);
  if (TextReadFailed(in)) {
    ConsoleAndLog("Error: cannot read %s\n", squish.c_str());
    return 2;
  }
  if (textAfterEnd) {
    ConsoleAndLog("Error: text after the end-of-file mark in %s\n", squish.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int RewriteSquishCfg(ToolKind kind) {
  // Messages name the configuration as the user gave it. The work is done on the file that a
  // symbolic link finally names: the copy lies beside that file and replaces it, so the link
  // stays a link and the tosser goes on reading what the tools wrote.
  const std::string& squish = Tool.SquishCfg;
  std::string target;
  if (!ResolveLinks(squish, &target)) return FailCannotOpen(squish);
  std::string temp;
  bool tempFits = TempFileName(target, &temp);

  FileKind found;
  TextFile* in = OpenForReading(target, &found);
  if (in == nullptr) {
    return found == FileKind::Other ? FailNotAFile(squish) : FailCannotOpen(squish);
  }
  // Opening the copy truncates it, so it must never be the configuration itself.
  TextFile* out = tempFits && !SameFile(temp, target) ? TextOpen(temp, TextMode::Write) : nullptr;
  if (out == nullptr) {
    TextClose(in);
    return FailCannotOpen(temp);
  }
  int copied = CopyLines(kind, in, out, squish, temp);
  TextClose(in);
  // The copy reaches the disk before it takes the configuration's name.
  bool closed = copied == 0 && TextSync(out);
  closed = TextClose(out) && closed;
  if (copied != 0) return copied;
  if (!closed) {
    ConsoleAndLog("Error: cannot close %s\n", temp.c_str());
    return 2;
  }
  // The rename replaces the configuration in one step, so the old one is never deleted on its
  // own: this check stands in for the delete. The copy takes the original's owner (so the node's
  // user can still write it after a run by root) and then its permission bits, which a change of
  // owner may clear; so it is never open to more users than the original was.
  if (!MayReplace(target) || !CopyOwner(target, temp) || !CopyPermissions(target, temp)) {
    ConsoleAndLog("Error: cannot delete %s\n", squish.c_str());
    return 2;
  }
  if (!RenameFile(temp, target)) {
    ConsoleAndLog("Error: cannot rename %s to %s\n", temp.c_str(), squish.c_str());
    return 3;
  }
  return 0;
}

void ReadToolConfig(const std::string& name, bool nested) {
  FileKind found;
  TextFile* file = OpenForReading(name, &found);
  if (file == nullptr) {
    if (found == FileKind::Other) {
      std::printf("\n%s is not a file !\n\n", name.c_str());
    } else {
      std::printf("\n%s not found !\n\n", name.c_str());
    }
    ExitProcess(1);
  }
  Tool.read.push_back(name);
  char buffer[kCfgLineSize];
  long got;
  while ((got = TextReadLine(file, buffer, sizeof buffer)) >= 0) {
    std::string_view line = LineText(buffer, static_cast<size_t>(got));
    for (size_t i = 0; i < line.size(); ++i) {
      if (buffer[i] == '\t') buffer[i] = ' ';
    }
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    HandleToolLine(line, nested);
  }
  TextClose(file);
}

std::vector<NotTheLog> FilesThatAreNoLog() {
  std::vector<NotTheLog> files;
  for (const std::string& name : Tool.read) files.push_back({name, "configuration file"});
  // The copy is renamed into the configuration's place: log lines appended to it would land in
  // the new configuration. A configuration that cannot be resolved is never copied.
  std::string target, temp;
  if (ResolveLinks(Tool.SquishCfg, &target) && TempFileName(target, &temp)) {
    files.push_back({temp, "temporary file"});
  }
  return files;
}

bool TempFileName(const std::string& squishCfg, std::string* temp) {
  size_t drive = squishCfg.size() >= 2 && squishCfg[1] == ':' ? 2 : 0;
  size_t nameStart = drive;
  for (size_t i = drive; i < squishCfg.size(); ++i) {
    if (IsPathSeparator(squishCfg[i])) nameStart = i + 1;
  }
  std::string_view name = std::string_view(squishCfg).substr(nameStart);
  std::string_view base = name.substr(0, name.rfind('.')).substr(0, kBaseMax);
  *temp = squishCfg.substr(0, nameStart) + std::string(base) + ".$$$";
  return nameStart - drive <= kDirMax;
}

Word FirstWordW1(std::string_view text) {
  Word w;
  while (w.start < text.size() && (IsBlank(text[w.start]) || text[w.start] == '\n')) ++w.start;
  size_t end = w.start;
  while (end < text.size() && !IsBlank(text[end]) && text[end] != '\n') ++end;
  w.length = end - w.start;
  return w;
}

Word FirstWordW2(std::string_view text) {
  Word w;
  while (w.start < text.size() && IsBlank(text[w.start])) ++w.start;
  size_t end = w.start;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  w.length = end - w.start;
  return w;
}

bool WordIs(std::string_view text, Word word, std::string_view fixed) {
  return EqualsFolded(text.substr(word.start, word.length), fixed);
}

std::string AreaTag(std::string_view text, Word word) {
  size_t start = word.start + word.length;
  while (start < text.size() && IsBlank(text[start])) ++start;
  size_t end = start;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  return std::string(text.substr(start, std::min(end - start, kTagMax)));
}

std::string_view LineText(const char* line, size_t n) {
  std::string_view text(line, n);
  return text.substr(0, text.find('\0'));
}

int RunTool(ToolKind kind, int argc, char** argv) {
  InstallOutOfMemoryHandler(OutOfMemory);
  const ProgramInfo& program = kind == ToolKind::Dunel ? kDunelInfo : kTorvaneInfo;
  ReportInit(program);
  InitTimeZone();

  if (AnswerLongOption(program, argc, argv)) return 0;
  std::string cfgName = "Halbo.cfg";
  if (argc > 2 || (argc == 2 && !ValidArgument(argv[1]))) {
    std::printf("\nInvalid parameter on command line !\n\n");
    ExitProcess(1);
  }
  if (argc == 2) cfgName = std::string(argv[1] + 2).substr(0, kToolNameMax);

  ShowBanner();
  ReadToolConfig(cfgName, false);
  LogOpen(Tool.LogFile.c_str(), FilesThatAreNoLog());
  int code = RewriteSquishCfg(kind);
  if (code != 0) ExitProcess(code);
  LogClose();
  return 0;
}
