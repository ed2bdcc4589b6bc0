// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/arealist.h"

#include <strings.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/marker.h"
#include "common/report.h"
#include "halbo/config.h"
#include "platform/process.h"
#include "platform/textfile.h"

namespace {

constexpr size_t kLineSize = 1024;

struct ReaderState {
  TextFile* file = nullptr;
  std::unique_ptr<char[]> line;
  std::string marker;  // address text of the pending marker line
};

ReaderState g_reader;

[[noreturn]] void ExitSquishCfgUnreadable(FileKind found) {
  if (found == FileKind::Other) {
    ConsoleAndLog("Error: %s is not a file\n", Settings.SquishCfg.c_str());
  } else {
    ConsoleAndLog("Error: Cannot open %s\n", Settings.SquishCfg.c_str());
  }
  ExitProcess(2);
}

// Words of a line separated by the space character only.
class Words {
 public:
  explicit Words(std::string_view line) : line_(line) {}
  bool Next(std::string_view* word) {
    while (pos_ < line_.size() && line_[pos_] == ' ') ++pos_;
    if (pos_ >= line_.size()) return false;
    size_t end = line_.find(' ', pos_);
    if (end == std::string_view::npos) end = line_.size();
    *word = line_.substr(pos_, end - pos_);
    pos_ = end;
    return true;
  }
  // Skips the spaces ahead and gives what follows, without consuming it.
  std::string_view Rest() {
    while (pos_ < line_.size() && line_[pos_] == ' ') ++pos_;
    return line_.substr(pos_);
  }
  bool PeekStartsWithDash() { return !Rest().empty() && Rest()[0] == '-'; }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

bool IsWord(std::string_view word, const char* keyword) {
  size_t n = std::strlen(keyword);
  return word.size() == n && strncasecmp(word.data(), keyword, n) == 0;
}

// What the first word of a line is to the area list's rule.
enum class Kind { Marker, EchoArea, Other };

Kind KindOf(bool hasWord, std::string_view word) {
  if (hasWord && IsWord(word, ";Halbo")) return Kind::Marker;
  if (hasWord && IsWord(word, "EchoArea")) return Kind::EchoArea;
  return Kind::Other;
}

bool HasDigit(std::string_view word) {
  for (char c : word) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

// The address words of a marker line or of the links of an EchoArea line, blank-separated. A
// word that begins with ';' ends the line: the rest is the sysop's comment. A word without any
// digit is no address (read as one it would name the net's host and become the reference of the
// next address), so it is reported and left out.
std::string AddressWords(std::string_view text, const std::string& tag) {
  Words words(text);
  std::string kept;
  std::string_view word;
  while (words.Next(&word)) {
    if (word[0] == ';') break;
    if (!HasDigit(word)) {
      ConsoleAndLog("Warning: '%s' in the line of area %s is not an address, skipped\n",
                    std::string(word).c_str(), tag.c_str());
      continue;
    }
    if (!kept.empty()) kept.push_back(' ');
    kept.append(word);
  }
  return kept;
}

// Builds the area from an EchoArea line (the keyword already read). Returns false when the area
// must be refused: its path does not fit the path field.
bool BuildArea(Words& words, AreaRec* area) {
  std::string_view tag, path, word;
  // The tag and the path are the two words after the keyword, whatever they begin with; a
  // comment can end the line only among the options and the links.
  words.Next(&tag);
  words.Next(&path);
  area->tag = CopyExact(tag, kTagMax);
  area->path = std::string(path);
  area->passThru = 0;
  area->baseType = 1;
  area->primary = Settings.Address;
  while (words.PeekStartsWithDash()) {
    words.Next(&word);
    char option = word.size() > 1 ? word[1] : '\0';
    if (option == '0') {
      area->passThru = 1;
    } else if (option == '$') {
      area->baseType = 2;
    } else if (option == 'p') {
      ParseAddressWord(word.substr(2), &area->primary);
    }
  }
  // A missing path stays empty: a lone backslash would name the root directory.
  if (area->baseType == 1 && !area->path.empty() && area->path.back() != '\\') {
    area->path.push_back('\\');
  }
  if (area->path.size() > kAreaPathMax) {
    ConsoleAndLog("Error: Path too long in area %s !\n", area->tag.c_str());
    return false;
  }
  area->markList.items.clear();
  if (ParseAddrList(AddressWords(g_reader.marker, area->tag), area->primary, kMarkCapacity,
                    &area->markList) == 1) {
    ConsoleAndLog("Error: Too Many Addresses in ;HALBO line !\n");
  }
  SortAddrList(&area->markList);
  area->linkList.items.clear();
  if (ParseAddrList(AddressWords(words.Rest(), area->tag), area->primary, kLinkCapacity,
                    &area->linkList) == 1) {
    ConsoleAndLog("Error: Too Many Addresses in Echoarea line !\n");
  }
  SortAddrList(&area->linkList);
  return true;
}

void CloseReader(AreaRec* area) {
  TextClose(g_reader.file);
  g_reader = ReaderState();
  area->markList.items = std::vector<NodeAddr>();
  area->linkList.items = std::vector<NodeAddr>();
}

}  // namespace

uint16_t NextFlaggedArea(AreaRec* area, bool first) {
  if (first) {
    // Read a second time: a FIFO must be written once more for this open.
    FileKind found;
    g_reader.file = TextOpenRead(Settings.SquishCfg, true, &found);
    if (g_reader.file == nullptr) ExitSquishCfgUnreadable(found);
    g_reader.line = std::make_unique<char[]>(kLineSize);
    area->markList.items.reserve(kMarkCapacity);
    area->linkList.items.reserve(kLinkCapacity);
  }
  if (g_reader.file == nullptr) return 1;
  bool armed = false;
  char* line = g_reader.line.get();
  while (ReadCfgLine(line, kLineSize, g_reader.file)) {
    Words words{std::string_view(line)};
    std::string_view word;
    Kind kind = KindOf(words.Next(&word), word);
    if (!armed) {
      if (kind == Kind::Marker) {
        g_reader.marker = std::string(words.Rest());
        armed = true;
      }
    } else if (kind == Kind::EchoArea) {
      if (BuildArea(words, area)) return 0;
      armed = false;  // a refused area uses up its marker like a delivered one
    }
  }
  CloseReader(area);
  return 1;
}

void ReportAreaListSlips() {
  // Read once more, on its own, so that the areas are read exactly as always. A FIFO gives its
  // text to one reader only: it is left to the area list.
  TextFile* file = TextOpenRead(Settings.SquishCfg, false);
  if (file == nullptr) return;  // the area list says why
  struct Disabled {
    uint64_t line;
    std::string tag;
  };
  std::vector<Disabled> disabled;
  NearMissWatch watch;
  auto line = std::make_unique<char[]>(kLineSize);
  bool armed = false;
  bool ended = true;
  for (uint64_t number = 1; ReadCfgLine(line.get(), kLineSize, file, &ended);
       number += ended ? 1 : 0) {
    std::string_view text(line.get());
    Words words{text};
    std::string_view word, tag;
    bool hasWord = words.Next(&word);
    Kind kind = KindOf(hasWord, word);
    RuleLine role = armed ? RuleLine::Armed : RuleLine::Other;
    if (armed) {
      armed = kind != Kind::EchoArea;
    } else if (kind == Kind::Marker) {
      armed = true;
      role = RuleLine::Armed;
    } else if (kind == Kind::EchoArea) {
      role = RuleLine::Area;
      words.Next(&tag);
    }
    // The lines that Torvane restores: its word, and the tag after it.
    if (hasWord && IsWord(word, ";_DUNEL_") && words.Next(&tag)) {
      disabled.push_back({number, CopyExact(tag, kTagMax)});
      if (role == RuleLine::Other) role = RuleLine::Disabled;
    }
    WatchMarkerLine(&watch, text, number, role, CopyExact(tag, kTagMax), Settings.SquishCfg);
  }
  TextClose(file);
  for (const Disabled& d : disabled) {
    ConsoleAndLog("Warning: line %llu of %s: area %s is still commented out by Dunel (;_DUNEL_)\n",
                  static_cast<unsigned long long>(d.line), Settings.SquishCfg.c_str(),
                  d.tag.c_str());
  }
  if (disabled.size() == 1) {
    ConsoleAndLog(
        "Warning: run torvane to restore this area line: until then Squish puts the area's "
        "mail into the bad-messages area, and Halbo does not forward it\n");
  } else if (disabled.size() > 1) {
    ConsoleAndLog(
        "Warning: run torvane to restore these %llu area lines: until then Squish puts their "
        "mail into the bad-messages area, and Halbo does not forward them\n",
        static_cast<unsigned long long>(disabled.size()));
  }
}
