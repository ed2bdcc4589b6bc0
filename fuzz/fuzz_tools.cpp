// SPDX-License-Identifier: GPL-2.0-or-later
// Dunel, then Torvane, on a Squish configuration made of fuzzed bytes, through the tools' own
// rewrite of the file. What each must make of it is worked out here from the area-line rules, on
// the lines as a text-mode read of at most 1023 bytes gives them:
// - Dunel changes only a flagged EchoArea line (the first one after a ";Halbo" marker line that no
//   ";_DUNEL_" line has used up), and only its keyword, which becomes ";_DUNEL_"; every flagged
//   line is changed;
// - Torvane changes only the lines whose first word is ";_DUNEL_", into "EchoArea";
// - on a file with no ";_DUNEL_" line, Torvane after Dunel gives back every line byte for byte,
//   but for a keyword written in another case, which comes back as "EchoArea";
// - every CR of the file stays where it stood among the other bytes, so each line keeps its line
//   end, and the copy ends where the text does, without the end-of-file mark; no temporary file
//   stays; a file with text after its end-of-file mark is refused with exit code 2 and left as it
//   was.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/report.h"
#include "fuzz_run.h"
#include "fuzz_util.h"
#include "tools/frame.h"

namespace {

constexpr size_t kRead = 1023;  // the longest line one read of the tools takes
constexpr std::string_view kMarker = ";Halbo", kKeyword = "EchoArea", kDisabled = ";_DUNEL_";

// Kept in static storage: the tools run under RunCatchingExit.
ToolKind g_kind;
int g_result;

void RunTheTool() {
  Tool = ToolSettings();
  ReadToolConfig("halbo.cfg", false);
  ReportInit(g_kind == ToolKind::Dunel ? kDunelInfo : kTorvaneInfo);
  g_result = RewriteSquishCfg(g_kind);
}

[[noreturn]] void Fail(const char* what, size_t line) {
  std::fprintf(stderr, "%s (line %zu)\n", what, line);
  std::abort();
}

std::string ReadOrFail(const std::string& path) {
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Fail("file gone", 0);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  return bytes;
}

// The text a text-mode read gives: CRs dropped, up to the first Ctrl-Z. `more` tells whether
// anything but further Ctrl-Z bytes follows that mark.
std::string TextOf(std::string_view bytes, bool* more) {
  std::string text;
  size_t end = bytes.find('\x1a');
  for (char c : bytes.substr(0, end)) {
    if (c != '\r') text.push_back(c);
  }
  *more = end != std::string_view::npos &&
          bytes.find_first_not_of('\x1a', end) != std::string_view::npos;
  return text;
}

// Where the CRs stand among the other bytes, up to the end-of-file mark: with the text, the whole
// of what the copy must give back.
std::string CrPlaces(std::string_view bytes) {
  std::string places(bytes.substr(0, bytes.find('\x1a')));
  for (char& c : places) {
    if (c != '\r') c = '.';
  }
  return places;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    size_t len = std::min(nl == std::string::npos ? text.size() - at : nl + 1 - at, kRead);
    lines.push_back(text.substr(at, len));
    at += len;
  }
  return lines;
}

struct FirstWord {
  size_t start, length;
};

// The first word of a line's text (the bytes before its first NUL): blanks and tabs, and with
// `newlineSeparates` newlines too, are skipped before it and end it.
FirstWord WordOf(std::string_view line, bool newlineSeparates) {
  line = line.substr(0, line.find('\0'));
  auto separates = [&](char c) { return c == ' ' || c == '\t' || (newlineSeparates && c == '\n'); };
  size_t start = 0;
  while (start < line.size() && separates(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !separates(line[end])) ++end;
  return {start, end - start};
}

bool Is(std::string_view line, FirstWord w, std::string_view fixed) {
  if (w.length != fixed.size()) return false;
  for (size_t i = 0; i < fixed.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(line[w.start + i]) != fold(fixed[i])) return false;
  }
  return true;
}

std::string Replaced(std::string line, FirstWord w, std::string_view by) {
  return line.replace(w.start, w.length, by);
}

// Runs one tool on the scratch folder's squish.cfg; its result, the text it leaves, and the
// checks that hold for both tools.
std::string Run(ToolKind kind, const std::string& before, int* result) {
  g_kind = kind;
  g_result = -1;
  if (RunCatchingExit(RunTheTool) != -1) Fail("the tool ended the process", 0);
  *result = g_result;
  const std::string& dir = ScratchDir();
  std::string after = ReadOrFail(dir + "/squish.cfg");
  if (*result != 0) {
    if (after != before) Fail("a refused file was changed", 0);
    return std::string();
  }
  if (std::filesystem::exists(dir + "/squish.$$$")) Fail("the temporary file stayed", 0);
  if (after.find('\x1a') != std::string::npos) Fail("the end-of-file mark was copied", 0);
  if (CrPlaces(after) != CrPlaces(before)) Fail("a CR of the file was moved or lost", 0);
  bool more;
  return TextOf(after, &more);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  ClearScratchTree();
  const std::string& dir = ScratchDir();
  const std::string halboCfg = "SquishCfg squish.cfg\n";
  PutFile(dir + "/halbo.cfg", reinterpret_cast<const uint8_t*>(halboCfg.data()), halboCfg.size());
  PutFile(dir + "/squish.cfg", data, size);

  bool textAfterEnd;
  const std::vector<std::string> in = Lines(TextOf(input, &textAfterEnd));
  int result;
  const std::string dunel = Run(ToolKind::Dunel, input, &result);
  if (result != (textAfterEnd ? 2 : 0)) Fail("unexpected result of Dunel", 0);
  if (textAfterEnd) return 0;

  // Dunel: the flagged EchoArea lines, and nothing else, get ";_DUNEL_" for their keyword.
  const std::vector<std::string> out = Lines(dunel);
  if (out.size() != in.size()) Fail("Dunel's copy has other lines than the file", 0);
  bool armed = false, hasDisabled = false;
  std::vector<bool> changed(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    std::string want = in[i];
    FirstWord w1 = WordOf(in[i], true), w2 = WordOf(in[i], false);
    hasDisabled = hasDisabled || Is(in[i], w2, kDisabled);
    if (!armed) {
      armed = Is(in[i], w1, kMarker);
    } else if (Is(in[i], w2, kDisabled)) {
      armed = false;
    } else if (Is(in[i], w2, kKeyword)) {
      want = Replaced(in[i], w2, kDisabled);
      changed[i] = true;
      armed = false;
    }
    if (out[i] != want) {
      Fail(changed[i] ? "Dunel left a flagged EchoArea line or changed more than its keyword"
                      : "Dunel changed a line that is no flagged EchoArea line",
           i + 1);
    }
  }

  // Torvane on what Dunel wrote: every ";_DUNEL_" line, and nothing else, gets "EchoArea" back.
  const std::string torvane = Run(ToolKind::Torvane, ReadOrFail(dir + "/squish.cfg"), &result);
  if (result != 0) Fail("unexpected result of Torvane", 0);
  const std::vector<std::string> back = Lines(torvane);
  if (back.size() != out.size()) Fail("Torvane's copy has other lines than the file", 0);
  for (size_t i = 0; i < out.size(); ++i) {
    FirstWord w2 = WordOf(out[i], false);
    std::string want = Is(out[i], w2, kDisabled) ? Replaced(out[i], w2, kKeyword) : out[i];
    if (back[i] != want) Fail("Torvane changed a line other than by its rule", i + 1);
    if (hasDisabled) continue;
    // The round trip, on a file that had no disabled line.
    std::string original = changed[i] ? Replaced(in[i], w2, kKeyword) : in[i];
    if (back[i] != original) Fail("Torvane after Dunel did not give the line back", i + 1);
  }
  return 0;
}
