// SPDX-License-Identifier: GPL-2.0-or-later
// Times Halbo on large Squish and *.MSG areas against the floor of the I/O that such a run
// cannot avoid, counts its system calls, reads its peak memory, checks a second run over a *.MSG
// area whose 1.MSG is a real message, and checks each figure against its target.
//
//   halbo_bench [--dir <folder>] [--keep] all [runs] [divisor]
//   halbo_bench [--dir <folder>] [--keep] <sq|msg> <messages> <links> [runs]
//   halbo_bench [--dir <folder>] [--keep] many <sq|msg> [areas] [messages] [runs]
//   halbo_bench [--dir <folder>] [--keep] quick <sq|msg> [runs]
//
// Halbo runs on the host's clock, as on a node, and every run is timed whole, from its start to
// its end.
//
// Each scenario fills an area once, then runs Halbo `runs` times on a fresh copy of it, each run
// followed by the floor. For the packets: files of the sizes of the packets that run wrote,
// written to the same folder in 1 MiB writes with one fdatasync per file. For a *.MSG area, its
// message files as well: the area Halbo left is compared with the pristine one, and on a fresh
// copy each file is opened and read once, its bytes from the first changed one to its new end
// written in place (the file cut when shorter), then one syncfs. The *.MSG target is on the two
// together; the packets alone are shown for reference. One more run, inside a child of this
// program, reads the platform layer's call counts.
//
// A *.MSG scenario then checks a second run, in an area laid out as a tosser leaves it (1.msg a
// real message, no high-water message) with one more link, a point, which no SEEN-BY line can
// spare: after a first run and one new message, the counted second run must send only the new
// message, write only its file and read little of the base.
//
// `many` is the shape of a real node: many areas (default 2,000) of a few new messages each
// (default 5), 20 links in all, area k with links k%20 .. k%20+4 (mod 20); *.MSG areas as a
// tosser leaves them, so that Halbo keeps each mark in halbo.hwm. Every run must deliver to each
// link exactly the copies of the areas it is a link of. Its floor: the packets' bytes in rounds
// that together hold 8 MiB, as Halbo's batches do, each packet synced once a round; then each
// base's own I/O (Squish: each area's header and index read, each new message's header read and
// written, the header written where the run moved the mark; *.MSG: as above, and halbo.hwm
// written); then one syncfs. A counted run with the host's rings refused gives the syncs and the
// calls, per area and per message; one more counted run on the node as it left it finds nothing
// new: it must leave the packets as they were, and its syncs and calls are figures like the rest.
//
// `quick` is a node's quick run, as cron starts one on a quiet node: 200 areas with one new
// message each, 20 links in all, 5 an area, laid out and timed as `many` is, against a floor of
// the same kind. Its run is short, so what a run spends beyond its work shows.
//
// `all` runs Squish 20,000 x 10, *.MSG 5,000 x 10 and Squish 100,000 x 10 (the message counts
// divided by `divisor` for a quick look), then `many` on Squish and on *.MSG (2,000 areas
// divided by `divisor`), then `quick` on both (200 areas divided by `divisor`).
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "bench_node.h"
#include "packet_walk.h"
#include "platform/file.h"

namespace fs = std::filesystem;

namespace {

constexpr double kFloorRatio = 1.5;
constexpr double kPacketCallsPerCopy = 0.02;
// A second run's reads and opens on the base side are a constant, whatever the area's size:
// the configurations (halbo.cfg once and squish.cfg twice, each opened and read to its end: 9),
// the log (2: its open, and the read of its end for its line end), the look for a journal (1),
// 1.MSG's header (2), the mark's file and the check of the message it names (4), the new message
// (2), the journal and its folder (2), the area's sync (1), the mark written (1): 24 or 25. A
// read of every old message would be thousands.
constexpr uint64_t kSecondRunReadsAndOpens = 30;
constexpr double kLinearity = 5.2;
constexpr long kMemoryBaseKb = 16 * 1024;  // 16 MiB
constexpr long kIndexBytesPerMessage = 12;

// The folder holds this file once the bench owns it; a folder without it is never wiped.
constexpr const char* kMarker = ".halbo_bench";

double BaseCallsTarget(const Scenario& s) {
  return s.squish ? 1.5 : 6.0;
}
long MemoryBoundKb(const Scenario& s) {
  return kMemoryBaseKb + (s.messages * kIndexBytesPerMessage + 1023) / 1024;
}

const char* Verdict(double value, double limit) {
  return value <= limit ? "ok" : "over";
}

// The second run of a *.MSG scenario, as its child sends it back.
struct SecondRunFigures {
  uint32_t newNumber = 0;  // the new message's number
  int links = 0;
  uint64_t copies = 0;
  int linksOnce = 0;           // links that received exactly one copy
  char copiesNote[200] = {};   // the first that did not, or a copy to no link
  uint64_t oldWritten = 0;     // files other than the new message's and Halbo's own, written
  uint64_t oldChanged = 0;     // of those, with other bytes now
  char writtenNote[200] = {};  // the first few of them
  bool newWritten = false;
  bool markFile = false;     // halbo.hwm is there after the run
  bool journalLeft = false;  // halbo.jnl is
  SysCounts base, packets;
  char logLine[160] = {};  // the area's count line of the second run

  bool SentOnce() const {
    return linksOnce == links && copies == static_cast<uint64_t>(links) && copiesNote[0] == 0;
  }
  bool OnlyNewWritten() const { return oldWritten == 0; }
  uint64_t ReadsAndOpens() const { return base[SysKind::Read] + base[SysKind::Open]; }
  bool Passed() const { return SentOnce() && OnlyNewWritten(); }
};
static_assert(std::is_trivially_copyable_v<SecondRunFigures>);

struct Figures {
  Scenario s;
  bool done = false;
  std::vector<double> halbo, floor;  // seconds, in run order; floor: the one the target is on
  std::vector<double> packetFloor;   // the packets alone (*.MSG: the floor less its files)
  InPlaceCost inPlace;               // *.MSG: what the message files' floor did
  uint64_t copies = 0, bytes = 0, files = 0;
  SysCounts base, packets;
  bool packetsDerived = false;  // packet side taken as the difference to a run without links
  long peakKb = 0;
  bool secondTried = false, secondRan = false;
  std::string secondError;
  SecondRunFigures second;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Name(const Scenario& s) {
  return std::string(s.squish ? "Squish " : "*.MSG ") + std::to_string(s.messages) + " x " +
         std::to_string(s.links);
}

std::string FolderName(const Scenario& s) {
  return std::string(s.squish ? "sq-" : "msg-") + std::to_string(s.messages) + "x" +
         std::to_string(s.links);
}

double Mb(uint64_t bytes) {
  return static_cast<double>(bytes) / 1e6;
}

// Each of `links` must have received exactly the copies `due` gives it, and nobody else any.
bool CheckCopiesDue(const std::vector<std::string>& links, const std::vector<uint64_t>& due,
                    const PacketTally& tally, std::string* error) {
  for (size_t i = 0; i < links.size(); ++i) {
    const std::string& link = links[i];
    auto it = tally.copiesTo.find(link);
    uint64_t got = it == tally.copiesTo.end() ? 0 : it->second;
    if (got != due[i]) {
      *error = link + " received " + std::to_string(got) + " copies, not " + std::to_string(due[i]);
      return false;
    }
  }
  for (const auto& [to, count] : tally.copiesTo) {
    if (std::find(links.begin(), links.end(), to) == links.end()) {
      *error = to + ", no link of the area, received " + std::to_string(count) + " copies";
      return false;
    }
  }
  return true;
}

// Each of `links` must have received exactly `each` copies, and nobody else any.
bool CheckCopies(const std::vector<std::string>& links, uint64_t each, const PacketTally& tally,
                 std::string* error) {
  return CheckCopiesDue(links, std::vector<uint64_t>(links.size(), each), tally, error);
}

// Halbo's run must have ended well and left every copy: a broken run gives no figure.
bool CheckRun(const Scenario& s, int status, const BenchNode& node, PacketTally* tally,
              std::string* error) {
  if (status != 0) {
    *error = "halbo ended with " + DescribeStatus(status);
    return false;
  }
  if (!TallyPackets(node.packets, tally, error)) return false;
  return CheckCopies(LinkNames(s), static_cast<uint64_t>(s.messages), *tally, error);
}

SysCounts Minus(const SysCounts& a, const SysCounts& b) {
  SysCounts d;
  for (size_t k = 0; k < kSysKinds; ++k) {
    d.byKind[k] = a.byKind[k] > b.byKind[k] ? a.byKind[k] - b.byKind[k] : 0;
  }
  return d;
}

SysCounts Plus(const SysCounts& a, const SysCounts& b) {
  SysCounts c;
  for (size_t k = 0; k < kSysKinds; ++k) c.byKind[k] = a.byKind[k] + b.byKind[k];
  return c;
}

// With no unit, the counts alone.
void PrintCounts(const char* side, const SysCounts& c, uint64_t per, const char* unit) {
  double each = static_cast<double>(per ? per : 1);
  std::printf("  %s: %llu calls", side, static_cast<unsigned long long>(c.Total()));
  if (unit != nullptr) {
    const char* article = std::strchr("aeiou", unit[0]) != nullptr ? "an" : "a";
    std::printf(", %.3f %s %s", static_cast<double>(c.Total()) / each, article, unit);
  }
  std::printf(":");
  for (size_t k = 0; k < kSysKinds; ++k) {
    if (c.byKind[k] == 0) continue;
    std::printf(" %s %llu", SysKindName(static_cast<SysKind>(k)),
                static_cast<unsigned long long>(c.byKind[k]));
    if (unit != nullptr) std::printf(" (%.3f)", static_cast<double>(c.byKind[k]) / each);
  }
  std::printf("\n");
}

// The counted run, and when Halbo puts no call in the packet group (code that does not tell its
// packet side apart), the same run without links, whose calls are all on the base side.
bool CountCalls(const BenchNode& node, Figures* f, std::string* error) {
  CountedRun counted;
  PacketTally tally;
  if (!ResetNode(node, error) || !CountHalbo(node, &counted, error) ||
      !CheckRun(f->s, counted.status, node, &tally, error)) {
    return false;
  }
  f->base = counted.base;
  f->packets = counted.packets;
  if (counted.packets.Total() != 0 || f->copies == 0) return true;

  CountedRun alone;
  if (!WriteAreaConfig(node, f->s, 0, error) || !ResetNode(node, error) ||
      !CountHalbo(node, &alone, error)) {
    return false;
  }
  if (!CheckRun(Scenario{f->s.squish, f->s.messages, 0}, alone.status, node, &tally, error)) {
    *error = "without links: " + *error;
    return false;
  }
  if (!WriteAreaConfig(node, f->s, f->s.links, error)) return false;
  f->packets = Minus(counted.base, alone.base);
  f->base = alone.base;
  f->packetsDerived = true;
  return true;
}

void Note(char* field, size_t size, const std::string& text) {
  std::snprintf(field, size, "%s", text.c_str());
}

// Halbo's own files in an area folder, which a run may write besides the message files.
bool HalboFile(const std::string& name) {
  return strcasecmp(name.c_str(), "halbo.hwm") == 0 || strcasecmp(name.c_str(), "halbo.jnl") == 0;
}

// The area's count line ("Public: ...") that the last run wrote to the node's log.
std::string LastCountLine(const BenchNode& node) {
  std::ifstream in(node.node + "/halbo.log", std::ios::binary);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find("Public:") != std::string::npos) last = line;
  }
  while (!last.empty() && (last.back() == '\r' || last.back() == '\n')) last.pop_back();
  size_t text = last.find_first_not_of(' ');
  return text == std::string::npos ? std::string() : last.substr(text);
}

// Compares the area before and after the second run: every file but the new message's and
// Halbo's own must be as it was, to its inode and times, not only its bytes.
void CompareAreas(const std::vector<FileState>& before, const std::vector<FileState>& after,
                  const std::string& newName, SecondRunFigures* r) {
  std::string note;
  auto written = [&](const std::string& name, const char* how, bool bytes) {
    ++r->oldWritten;
    if (bytes) ++r->oldChanged;
    if (r->oldWritten <= 3) note += (note.empty() ? "" : "; ") + name + " " + how;
  };
  size_t a = 0, b = 0;
  while (a < before.size() || b < after.size()) {
    bool takeA = b == after.size() || (a < before.size() && before[a].name < after[b].name);
    bool takeB = a == before.size() || (b < after.size() && after[b].name < before[a].name);
    const std::string& name = takeA ? before[a].name : after[b].name;
    bool allowed = HalboFile(name) || name == newName;
    if (takeA) {
      if (!allowed) written(name, "removed", true);
      ++a;
    } else if (takeB) {
      if (!allowed) written(name, "created", true);
      if (name == newName) r->newWritten = true;
      ++b;
    } else {
      if (!(before[a] == after[b])) {
        if (name == newName) {
          r->newWritten = true;
        } else if (!allowed) {
          bool bytes = before[a].hash != after[b].hash || before[a].size != after[b].size;
          bool inode = before[a].inode != after[b].inode;
          written(name,
                  inode ? (bytes ? "replaced by another file, other bytes"
                                 : "replaced by another file, same bytes")
                        : (bytes ? "rewritten, other bytes" : "written, same bytes"),
                  bytes);
        }
      }
      ++a;
      ++b;
    }
  }
  for (const FileState& f : after) {
    if (strcasecmp(f.name.c_str(), "halbo.hwm") == 0) r->markFile = true;
    if (strcasecmp(f.name.c_str(), "halbo.jnl") == 0) r->journalLeft = true;
  }
  Note(r->writtenNote, sizeof r->writtenNote, note);
}

// The second-run check, in the child that InChild runs it in: its node, its two runs and its
// comparisons stay out of the bench's own memory.
bool SecondRunIn(const std::string& folder, const BenchNode& first, const Scenario& s,
                 SecondRunFigures* r, std::string* error) {
  Scenario t = s;
  t.point = true;
  BenchNode node;
  std::error_code ec;
  if (!MakeNode(folder, t, &node, error)) return false;
  fs::copy(first.pristine + "/area", node.pristine + "/area", fs::copy_options::recursive, ec);
  if (ec) {
    *error = "cannot copy the pristine area: " + ec.message();
    return false;
  }
  if (!RenumberFromOne(node, t, error)) return false;
  std::vector<std::string> links = LinkNames(t);
  r->links = static_cast<int>(links.size());

  TimedRun firstRun;
  PacketTally tally;
  if (!ResetNode(node, error) || !RunHalbo(node, &firstRun, error)) return false;
  if (!CheckRun(t, firstRun.status, node, &tally, error)) {
    *error = "first run: " + *error;
    return false;
  }
  std::printf("  first run: %ld copies to each of %d links (the last a point), %.3f s\n",
              t.messages, r->links, firstRun.seconds);
  if (!AddMessage(node, t, &r->newNumber, error)) return false;
  std::string newName = std::to_string(r->newNumber) + ".msg";
  std::printf("  one new message added through the layer: %s\n", newName.c_str());

  std::vector<FileState> before, after;
  CountedRun counted;
  std::string area = node.node + "/area";
  if (!EmptyFolder(node.packets, error) || !Snapshot(area, &before, error) ||
      !CountHalbo(node, &counted, error)) {
    return false;
  }
  if (counted.status != 0) {
    *error = "the second run ended with " + DescribeStatus(counted.status);
    return false;
  }
  if (!TallyPackets(node.packets, &tally, error) || !Snapshot(area, &after, error)) return false;
  r->base = counted.base;
  r->packets = counted.packets;
  r->copies = tally.copies;
  std::string copiesNote;
  for (const std::string& link : links) {
    auto it = tally.copiesTo.find(link);
    uint64_t got = it == tally.copiesTo.end() ? 0 : it->second;
    if (got == 1) {
      ++r->linksOnce;
    } else if (copiesNote.empty()) {
      copiesNote = link + " received " + std::to_string(got) + " copies";
    }
  }
  for (const auto& [to, count] : tally.copiesTo) {
    if (copiesNote.empty() && std::find(links.begin(), links.end(), to) == links.end()) {
      copiesNote = to + ", no link of the area, received " + std::to_string(count) + " copies";
    }
  }
  Note(r->copiesNote, sizeof r->copiesNote, copiesNote);
  CompareAreas(before, after, newName, r);
  Note(r->logLine, sizeof r->logLine, LastCountLine(node));

  std::printf("  second run: %llu copies in %zu packets; log: %s\n",
              static_cast<unsigned long long>(r->copies), tally.files.size(),
              r->logLine[0] ? r->logLine : "(no count line)");
  std::printf(
      "  area after it: %llu old files written (%llu with other bytes), new message %s; "
      "halbo.hwm %s, halbo.jnl %s\n",
      static_cast<unsigned long long>(r->oldWritten),
      static_cast<unsigned long long>(r->oldChanged), r->newWritten ? "written" : "not written",
      r->markFile ? "there" : "none", r->journalLeft ? "left" : "none");
  PrintCounts("second run, base side", r->base, 0, nullptr);
  PrintCounts("second run, packet side", r->packets, r->copies, "copy");
  return true;
}

bool RunScenario(const std::string& root, int runs, bool keep, Figures* f, std::string* error) {
  const Scenario& s = f->s;
  std::printf("\n%s: %s area of %ld messages, %d links, %d runs\n", Name(s).c_str(),
              s.squish ? "Squish" : "*.MSG", s.messages, s.links, runs);
  BenchNode node;
  std::string folder = root + "/" + FolderName(s);
  std::string result = folder + "/result";  // *.MSG: the area as Halbo's run left it
  if (!MakeNode(folder, s, &node, error) || !FillArea(node, s, error)) return false;

  for (int run = 0; run < runs; ++run) {
    // Each timed part starts with nothing of the part before still waiting to be written.
    TimedRun timed;
    PacketTally tally;
    if (!ResetNode(node, error)) return false;
    sync();
    if (!RunHalbo(node, &timed, error) || !CheckRun(s, timed.status, node, &tally, error) ||
        !EmptyFolder(node.packets, error)) {
      return false;
    }
    sync();
    double packets = WriteFloor(node.packets, tally.files, error);
    if (packets < 0 || !EmptyFolder(node.packets, error)) return false;
    double floor = packets;
    if (!s.squish) {
      // A *.MSG run also writes back its message files: the floor brings a fresh copy of the
      // area to what this run left, with the least I/O that can.
      std::error_code ec;
      fs::remove_all(result, ec);
      fs::rename(node.node + "/area", result, ec);
      if (ec) {
        *error = "cannot keep Halbo's area: " + ec.message();
        return false;
      }
      if (!ResetNode(node, error)) return false;
      sync();
      if (!InPlaceFloor(node.pristine + "/area", result, node.node + "/area", &f->inPlace, error)) {
        return false;
      }
      fs::remove_all(result, ec);
      floor += f->inPlace.seconds;
      std::printf(
          "  run %d: message files' floor %.3f s (its syncfs %.3f s), packets' floor %.3f s\n",
          run + 1, f->inPlace.seconds, f->inPlace.syncSeconds, packets);
    }
    f->halbo.push_back(timed.seconds);
    f->floor.push_back(floor);
    f->packetFloor.push_back(packets);
    f->peakKb = std::max(f->peakKb, timed.maxRssKb);
    f->copies = tally.copies;
    f->bytes = tally.bytes;
    f->files = tally.files.size();
    std::printf("  run %d: halbo %.3f s, floor %.3f s, ratio %.2f, peak memory %ld KB\n", run + 1,
                timed.seconds, floor, timed.seconds / floor, timed.maxRssKb);
  }
  std::printf("  %llu copies in %llu packets, %.1f MB (%.0f bytes a copy)\n",
              static_cast<unsigned long long>(f->copies), static_cast<unsigned long long>(f->files),
              Mb(f->bytes),
              static_cast<double>(f->bytes) / static_cast<double>(f->copies ? f->copies : 1));
  if (!s.squish) {
    const InPlaceCost& c = f->inPlace;
    std::printf(
        "  message files' floor: %llu read once, %llu written in place from the first changed "
        "byte (%.2f MB, %llu cut shorter), %llu created, %llu removed\n",
        static_cast<unsigned long long>(c.files), static_cast<unsigned long long>(c.written),
        Mb(c.bytes), static_cast<unsigned long long>(c.shortened),
        static_cast<unsigned long long>(c.created), static_cast<unsigned long long>(c.removed));
  }

  if (!CountCalls(node, f, error)) return false;
  PrintCounts("base side", f->base, static_cast<uint64_t>(s.messages), "message");
  PrintCounts(f->packetsDerived ? "packet side (run minus a run without links)" : "packet side",
              f->packets, f->copies, "copy");
  // Each run's own ratio too: on a busy machine the two medians may come from different moments.
  std::vector<double> ratios, packetRatios;
  for (size_t i = 0; i < f->halbo.size(); ++i) {
    ratios.push_back(f->halbo[i] / f->floor[i]);
    packetRatios.push_back(f->halbo[i] / f->packetFloor[i]);
  }
  std::printf(
      "  halbo median %.3f s, floor median %.3f s, ratio %.2f (median of the runs' own "
      "ratios %.2f)\n",
      Median(f->halbo), Median(f->floor), Median(f->halbo) / Median(f->floor), Median(ratios));
  if (!s.squish) {
    std::printf("  the packets alone: floor median %.3f s, ratio %.2f (of the runs' own %.2f)\n",
                Median(f->packetFloor), Median(f->halbo) / Median(f->packetFloor),
                Median(packetRatios));
  }
  std::printf("  peak memory %ld KB; bound %ld KB (16 MiB and an index of %ld KB)\n", f->peakKb,
              MemoryBoundKb(s), MemoryBoundKb(s) - kMemoryBaseKb);
  f->done = true;

  if (!s.squish) {
    // Its own figures: whatever it finds, the scenario's stand and the bench goes on.
    std::printf("  second run, in an area from 1.msg with no high-water message and a point:\n");
    f->secondTried = true;
    std::string why;
    f->secondRan = InChild(
        [&](std::string* e) { return SecondRunIn(folder + "/second", node, s, &f->second, e); },
        &f->second, sizeof f->second, &why);
    if (!f->secondRan) {
      f->secondError = why;
      std::printf("  second run FAILED: %s\n", why.c_str());
    }
  }

  if (keep) {
    // Left as a run finds it, for a look by hand (the second run's node as it left it).
    if (!ResetNode(node, error)) return false;
    std::printf("  kept: %s\n", node.node.c_str());
    if (f->secondTried) std::printf("  kept: %s/second/node\n", folder.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  return true;
}

// The second run's line of the table, and whether its checks passed.
bool PrintSecondRun(const Figures& f) {
  std::string name = "*.MSG " + std::to_string(f.s.messages) + " 2nd run";
  if (!f.secondRan) {
    std::printf("%-20s FAILED: %s\n", name.c_str(), f.secondError.c_str());
    return false;
  }
  const SecondRunFigures& r = f.second;
  uint64_t reads = r.base[SysKind::Read], opens = r.base[SysKind::Open];
  uint64_t both = r.ReadsAndOpens();
  std::printf(
      "%-20s sent once to %d of %d links (%llu copies) %s; old files written %llu %s; base "
      "reads %llu + opens %llu = %llu %s\n",
      name.c_str(), r.linksOnce, r.links, static_cast<unsigned long long>(r.copies),
      r.SentOnce() ? "ok" : "FAILED", static_cast<unsigned long long>(r.oldWritten),
      r.OnlyNewWritten() ? "ok" : "FAILED", static_cast<unsigned long long>(reads),
      static_cast<unsigned long long>(opens), static_cast<unsigned long long>(both),
      both < kSecondRunReadsAndOpens ? "ok" : "over");
  if (r.copiesNote[0]) std::printf("%-20s   %s\n", "", r.copiesNote);
  if (r.writtenNote[0]) {
    std::printf("%-20s   %llu of them with other bytes; the first: %s\n", "",
                static_cast<unsigned long long>(r.oldChanged), r.writtenNote);
  }
  return r.Passed();
}

// Prints the table; false when a second run's check failed.
bool PrintTable(const std::vector<Figures>& all, bool linearity) {
  bool passed = true;
  std::printf("\n%-20s %9s %9s %12s %17s %17s %24s\n", "scenario", "halbo", "floor", "ratio",
              "packet calls/copy", "base calls/msg", "peak memory of bound");
  bool derived = false;
  for (const Figures& f : all) {
    if (!f.done) continue;
    double halbo = Median(f.halbo), floor = Median(f.floor), ratio = halbo / floor;
    double perCopy =
        static_cast<double>(f.packets.Total()) / static_cast<double>(f.copies ? f.copies : 1);
    double perMsg =
        static_cast<double>(f.base.Total()) / static_cast<double>(f.s.messages ? f.s.messages : 1);
    long bound = MemoryBoundKb(f.s);
    derived = derived || f.packetsDerived;
    char ratioText[32], copyText[32], msgText[32], memText[48];
    std::snprintf(ratioText, sizeof ratioText, "%.2f %s", ratio, Verdict(ratio, kFloorRatio));
    std::snprintf(copyText, sizeof copyText, "%s%.3f %s", f.packetsDerived ? "*" : "", perCopy,
                  Verdict(perCopy, kPacketCallsPerCopy));
    std::snprintf(msgText, sizeof msgText, "%.3f %s", perMsg,
                  Verdict(perMsg, BaseCallsTarget(f.s)));
    std::snprintf(memText, sizeof memText, "%.1f of %.1f MiB %s", f.peakKb / 1024.0, bound / 1024.0,
                  Verdict(static_cast<double>(f.peakKb), static_cast<double>(bound)));
    std::printf("%-20s %7.3f s %7.3f s %12s %17s %17s %24s\n", Name(f.s).c_str(), halbo, floor,
                ratioText, copyText, msgText, memText);
    if (!f.s.squish) {
      std::printf("%-20s %9s %7.3f s %7.2f      (the packets alone, for reference)\n", "", "",
                  Median(f.packetFloor), halbo / Median(f.packetFloor));
      if (f.secondTried && !PrintSecondRun(f)) passed = false;
    }
  }
  std::printf(
      "targets: ratio %.1f to the floor (*.MSG: its packets and its message files); packet "
      "calls/copy %.2f;\n  base calls/msg 1.5 (Squish), 6 (*.MSG); memory 16 MiB + 12 bytes a "
      "message;\n  *.MSG second run: one copy to each link, no old file written, base reads + "
      "opens below %llu\n",
      kFloorRatio, kPacketCallsPerCopy, static_cast<unsigned long long>(kSecondRunReadsAndOpens));
  if (derived) {
    std::printf(
        "* this Halbo puts none of its calls in the packet group: the packet side is its "
        "run minus a run without links\n");
  }
  if (linearity && all.size() == 3 && all[0].done && all[2].done) {
    double growth = Median(all[2].halbo) / Median(all[0].halbo);
    double size = static_cast<double>(all[2].s.messages) / static_cast<double>(all[0].s.messages);
    std::printf("time %ld / %ld messages: %.2f (target %.1f at 5 times the messages) %s\n",
                all[2].s.messages, all[0].s.messages, growth, kLinearity * size / 5,
                Verdict(growth, kLinearity * size / 5));
    // The disk's own growth: a Halbo close to the floor grows as the floor does.
    std::printf("floor %ld / %ld messages: %.2f\n", all[2].s.messages, all[0].s.messages,
                Median(all[2].floor) / Median(all[0].floor));
  }
  return passed;
}

// The many-areas scenarios: a node of many areas with a few new messages each.

constexpr long kManyAreas = 2000;
constexpr long kManyMessages = 5;
constexpr long kQuickAreas = 200;
constexpr long kQuickMessages = 1;
constexpr double kManySyncs = 300;
constexpr double kIdleCallsPerArea = 12;

// The target on a run's calls, both groups together: so many an area and so many a message.
struct CallsTarget {
  double perArea = 0, perMessage = 0;
};
CallsTarget ManyCallsTarget(const ManyScenario& s) {
  return s.squish ? CallsTarget{15, 3} : CallsTarget{20, 5};
}

uint64_t ManyMessages(const ManyScenario& s) {
  return static_cast<uint64_t>(s.areas) * static_cast<uint64_t>(s.messages);
}
double ManyCallsBound(const ManyScenario& s) {
  CallsTarget t = ManyCallsTarget(s);
  return t.perArea * static_cast<double>(s.areas) +
         t.perMessage * static_cast<double>(ManyMessages(s));
}
long ManyMemoryBoundKb(const ManyScenario& s) {
  return kMemoryBaseKb + static_cast<long>((ManyMessages(s) * kIndexBytesPerMessage + 1023) / 1024);
}

struct ManyFigures {
  ManyScenario s;
  bool done = false;
  std::vector<double> halbo, floor;  // seconds, in run order
  ManyFloorCost floorCost;           // the last run's floor
  uint64_t copies = 0, bytes = 0, files = 0;
  SysCounts base, packets;          // the counted run, the host's rings refused
  SysCounts idleBase, idlePackets;  // the counted run after it, which finds nothing new
  long peakKb = 0;

  // Both groups together, as the targets count them.
  SysCounts Both() const { return Plus(base, packets); }
  SysCounts IdleBoth() const { return Plus(idleBase, idlePackets); }
};

std::string ManyName(const ManyScenario& s) {
  return std::string(s.squish ? "Squish " : "*.MSG ") + std::to_string(s.areas) + " areas x " +
         std::to_string(s.messages);
}

std::string ManyFolderName(const ManyScenario& s) {
  return std::string(s.squish ? "many-sq-" : "many-msg-") + std::to_string(s.areas) + "x" +
         std::to_string(s.messages);
}

// Halbo's run must have ended well and every link must have received exactly its due.
bool CheckManyRun(const ManyScenario& s, int status, const BenchNode& node, PacketTally* tally,
                  std::string* error) {
  if (status != 0) {
    *error = "halbo ended with " + DescribeStatus(status);
    return false;
  }
  if (!TallyPackets(node.packets, tally, error)) return false;
  std::vector<uint64_t> due;
  for (int link = 0; link < s.links; ++link) due.push_back(CopiesDue(s, link));
  return CheckCopiesDue(ManyLinkNames(s), due, *tally, error);
}

// The packets after a run that finds nothing new must be those before it, to their sizes.
bool SamePackets(const PacketTally& before, const PacketTally& after, std::string* error) {
  bool same = before.files.size() == after.files.size() && before.copies == after.copies &&
              before.copiesTo == after.copiesTo;
  for (size_t i = 0; same && i < before.files.size(); ++i) {
    same =
        before.files[i].name == after.files[i].name && before.files[i].size == after.files[i].size;
  }
  if (!same) {
    *error = "the run that found nothing new changed the packets: " +
             std::to_string(after.copies - std::min(after.copies, before.copies)) +
             " copies more, " + std::to_string(after.files.size()) + " packets where there were " +
             std::to_string(before.files.size());
  }
  return same;
}

// The counted runs, the host's rings refused: a first one on a fresh node, then one on the node
// as that run left it, which finds nothing new.
bool CountMany(const BenchNode& node, ManyFigures* f, std::string* error) {
  CountedRun counted, idle;
  PacketTally first, again;
  if (!ResetNode(node, error) || !CountHalbo(node, &counted, error, false)) return false;
  if (!CheckManyRun(f->s, counted.status, node, &first, error)) {
    *error = "counted run: " + *error;
    return false;
  }
  f->base = counted.base;
  f->packets = counted.packets;
  if (!CountHalbo(node, &idle, error, false)) return false;
  if (idle.status != 0) {
    *error = "the run that finds nothing new ended with " + DescribeStatus(idle.status);
    return false;
  }
  if (!TallyPackets(node.packets, &again, error) || !SamePackets(first, again, error)) return false;
  f->idleBase = idle.base;
  f->idlePackets = idle.packets;
  return true;
}

bool RunMany(const std::string& root, int runs, bool keep, ManyFigures* f, std::string* error) {
  const ManyScenario& s = f->s;
  std::printf("\n%s: %ld %s areas of %ld messages, %d links in all, %d an area, %d runs\n",
              ManyName(s).c_str(), s.areas, s.squish ? "Squish" : "*.MSG", s.messages, s.links,
              s.linksPerArea, runs);
  BenchNode node;
  std::string folder = root + "/" + ManyFolderName(s);
  std::string result = folder + "/result";  // the areas as Halbo's run left them
  if (!MakeManyNode(folder, s, &node, error) || !FillAreas(node, s, error)) return false;

  for (int run = 0; run < runs; ++run) {
    // Each timed part starts with nothing of the part before still waiting to be written.
    TimedRun timed;
    PacketTally tally;
    if (!ResetNode(node, error)) return false;
    sync();
    if (!RunHalbo(node, &timed, error) || !CheckManyRun(s, timed.status, node, &tally, error)) {
      return false;
    }
    // The floor brings fresh copies of the areas to what this run left, and writes its packets.
    std::error_code ec;
    fs::remove_all(result, ec);
    fs::rename(node.node + "/areas", result, ec);
    if (ec) {
      *error = "cannot keep Halbo's areas: " + ec.message();
      return false;
    }
    ManyFloorCost& c = f->floorCost;
    if (!ResetNode(node, error) || !ManyFloor(node, s, result, tally.files, &c, error) ||
        !EmptyFolder(node.packets, error)) {
      return false;
    }
    fs::remove_all(result, ec);
    f->halbo.push_back(timed.seconds);
    f->floor.push_back(c.seconds);
    f->peakKb = std::max(f->peakKb, timed.maxRssKb);
    f->copies = tally.copies;
    f->bytes = tally.bytes;
    f->files = tally.files.size();
    std::printf(
        "  run %d: halbo %.3f s, floor %.3f s (packets %.3f s, syncfs %.3f s), ratio %.2f, peak "
        "memory %ld KB\n",
        run + 1, timed.seconds, c.seconds, c.packetSeconds, c.syncSeconds,
        timed.seconds / c.seconds, timed.maxRssKb);
  }
  const ManyFloorCost& c = f->floorCost;
  std::printf("  %llu copies in %llu packets, %.1f MB (%.0f bytes a copy)\n",
              static_cast<unsigned long long>(f->copies), static_cast<unsigned long long>(f->files),
              Mb(f->bytes),
              static_cast<double>(f->bytes) / static_cast<double>(f->copies ? f->copies : 1));
  std::printf("  floor: packets in %llu round%s of 8 MiB, %llu fdatasyncs; %llu areas",
              static_cast<unsigned long long>(c.rounds), c.rounds == 1 ? "" : "s",
              static_cast<unsigned long long>(c.packetSyncs),
              static_cast<unsigned long long>(c.areas));
  if (s.squish) {
    std::printf(
        ", %llu message headers read and written, %llu areas' headers written; one syncfs\n",
        static_cast<unsigned long long>(c.headers), static_cast<unsigned long long>(c.areaHeaders));
  } else {
    std::printf(
        ", %llu files read once, %llu written in place (%.2f MB, %llu cut shorter), %llu created, "
        "%llu removed; one syncfs\n",
        static_cast<unsigned long long>(c.inPlace.files),
        static_cast<unsigned long long>(c.inPlace.written), Mb(c.inPlace.bytes),
        static_cast<unsigned long long>(c.inPlace.shortened),
        static_cast<unsigned long long>(c.inPlace.created),
        static_cast<unsigned long long>(c.inPlace.removed));
  }

  if (!CountMany(node, f, error)) return false;
  uint64_t areas = static_cast<uint64_t>(s.areas), messages = ManyMessages(s);
  std::printf("  counted run, the host's rings refused:\n");
  PrintCounts("both groups", f->Both(), areas, "area");
  PrintCounts("both groups", f->Both(), messages, "message");
  PrintCounts("base side", f->base, 0, nullptr);
  PrintCounts("packet side", f->packets, 0, nullptr);
  std::printf("  again on the node as it left it, nothing new:\n");
  PrintCounts("both groups", f->IdleBoth(), areas, "area");
  std::vector<double> ratios;
  for (size_t i = 0; i < f->halbo.size(); ++i) ratios.push_back(f->halbo[i] / f->floor[i]);
  std::printf(
      "  halbo median %.3f s, floor median %.3f s, ratio %.2f (median of the runs' own "
      "ratios %.2f)\n",
      Median(f->halbo), Median(f->floor), Median(f->halbo) / Median(f->floor), Median(ratios));
  std::printf("  peak memory %ld KB; bound %ld KB (16 MiB and an index of %ld KB)\n", f->peakKb,
              ManyMemoryBoundKb(s), ManyMemoryBoundKb(s) - kMemoryBaseKb);
  f->done = true;

  if (keep) {
    // Left as a run finds it, for a look by hand.
    if (!ResetNode(node, error)) return false;
    std::printf("  kept: %s\n", node.node.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  return true;
}

void PrintManyTable(const std::vector<ManyFigures>& all) {
  std::printf("\n%-22s %9s %9s %10s %12s %10s %26s %16s %16s %22s\n", "many areas", "halbo",
              "floor", "ratio", "runs' ratio", "syncs", "calls of target", "calls/area",
              "calls/msg", "peak memory of bound");
  for (const ManyFigures& f : all) {
    if (!f.done) continue;
    double halbo = Median(f.halbo), floor = Median(f.floor), ratio = halbo / floor;
    std::vector<double> ratios;
    for (size_t i = 0; i < f.halbo.size(); ++i) ratios.push_back(f.halbo[i] / f.floor[i]);
    double runs = Median(ratios);
    double syncs = static_cast<double>(f.Both()[SysKind::Sync]);
    double calls = static_cast<double>(f.Both().Total()), bound = ManyCallsBound(f.s);
    double areas = static_cast<double>(f.s.areas);
    double messages = static_cast<double>(ManyMessages(f.s));
    double idleSyncs = static_cast<double>(f.IdleBoth()[SysKind::Sync]);
    double idlePerArea = static_cast<double>(f.IdleBoth().Total()) / areas;
    long memBound = ManyMemoryBoundKb(f.s);
    char ratioText[32], runsText[32], syncText[32], callsText[48], memText[48];
    std::snprintf(ratioText, sizeof ratioText, "%.2f %s", ratio, Verdict(ratio, kFloorRatio));
    std::snprintf(runsText, sizeof runsText, "%.2f %s", runs, Verdict(runs, kFloorRatio));
    std::snprintf(syncText, sizeof syncText, "%.0f %s", syncs, Verdict(syncs, kManySyncs));
    std::snprintf(callsText, sizeof callsText, "%.0f of %.0f %s", calls, bound,
                  Verdict(calls, bound));
    std::snprintf(memText, sizeof memText, "%.1f of %.1f MiB %s", f.peakKb / 1024.0,
                  memBound / 1024.0,
                  Verdict(static_cast<double>(f.peakKb), static_cast<double>(memBound)));
    std::printf("%-22s %7.3f s %7.3f s %10s %12s %10s %26s %16.2f %16.2f %22s\n",
                ManyName(f.s).c_str(), halbo, floor, ratioText, runsText, syncText, callsText,
                calls / areas, calls / messages, memText);
    std::printf("%-22s nothing new: %.0f syncs %s, %.0f calls, %.2f an area (target %.0f) %s\n", "",
                idleSyncs, Verdict(idleSyncs, 0), static_cast<double>(f.IdleBoth().Total()),
                idlePerArea, kIdleCallsPerArea, Verdict(idlePerArea, kIdleCallsPerArea));
  }
  std::printf(
      "targets: ratio %.1f to the floor (its packets in rounds of 8 MiB, each synced once a "
      "round, the bases' own I/O,\n  one syncfs), on the medians and on the runs' own ratios; "
      "counted with the host's rings refused: syncs %.0f a run,\n  calls of both groups 15 an "
      "area + 3 a message (Squish), 20 an area + 5 a message (*.MSG); a run that finds\n  nothing "
      "new: no sync, %.0f calls an area; memory 16 MiB + 12 bytes a message\n",
      kFloorRatio, kManySyncs, kIdleCallsPerArea);
}

int Usage() {
  std::fprintf(stderr,
               "usage: halbo_bench [--dir <folder>] [--keep] all [runs] [divisor]\n"
               "       halbo_bench [--dir <folder>] [--keep] <sq|msg> <messages> <links> [runs]\n"
               "       halbo_bench [--dir <folder>] [--keep] many <sq|msg> [areas] [messages] "
               "[runs]\n"
               "       halbo_bench [--dir <folder>] [--keep] quick <sq|msg> [runs]\n"
               "  runs: timed runs of each scenario (default 5); divisor divides the message\n"
               "  counts of 'all' (20000, 5000, 100000) and the areas of its many-areas and\n"
               "  quick scenarios (2000, 200) for a short look. Each run, on the host's clock,\n"
               "  is timed whole against the floor of its I/O: its packets, and for *.MSG its\n"
               "  message files read once and written in place from the first changed byte;\n"
               "  a *.MSG scenario also checks a second run\n"
               "  in an area from 1.msg. 'many' fills a node of many areas (default 2000) of a\n"
               "  few messages each (default 5), 20 links in all and 5 an area, and times it\n"
               "  against its packets written in rounds of 8 MiB and each base's own I/O. 'quick'\n"
               "  is a node's quick run, 200 areas of one message, timed whole like 'many'. The\n"
               "  folder (default ./halbo_bench.work) must be new, empty or one the bench made\n"
               "  before; --keep leaves each scenario's node there, ready for a run by hand.\n");
  return 2;
}

bool Number(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

// Takes the folder for the bench's own use: new, empty, or marked as the bench's.
bool ClaimFolder(const std::string& root) {
  std::error_code ec;
  if (fs::exists(root, ec) && !fs::is_empty(root, ec) && !fs::exists(root + "/" + kMarker, ec)) {
    std::fprintf(stderr, "%s holds files the bench did not make; give another folder\n",
                 root.c_str());
    return false;
  }
  fs::create_directories(root, ec);
  std::ofstream(root + "/" + kMarker) << "scratch folder of halbo_bench\n";
  return fs::exists(root + "/" + kMarker, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = "halbo_bench.work";
  bool keep = false;
  int first = 1;
  for (;;) {
    if (argc > first + 1 && std::strcmp(argv[first], "--dir") == 0) {
      root = argv[first + 1];
      first += 2;
    } else if (argc > first && std::strcmp(argv[first], "--keep") == 0) {
      keep = true;
      ++first;
    } else {
      break;
    }
  }
  int rest = argc - first;
  if (rest < 1) return Usage();
  const char* mode = argv[first];
  std::vector<Figures> all;
  std::vector<ManyFigures> many;
  long runs = 5;
  bool linearity = false;
  if (std::strcmp(mode, "all") == 0) {
    long divisor = 1;
    if (rest > 3 || (rest >= 2 && !Number(argv[first + 1], 1, 100, &runs)) ||
        (rest == 3 && !Number(argv[first + 2], 1, 1000, &divisor))) {
      return Usage();
    }
    for (long count : {20000L, 5000L, 100000L}) {
      Figures f;
      f.s.squish = count != 5000;
      f.s.messages = std::max(1L, count / divisor);
      f.s.links = 10;
      all.push_back(f);
    }
    linearity = true;
    for (long areas : {kManyAreas, kQuickAreas}) {
      for (bool squish : {true, false}) {
        ManyFigures f;
        f.s.squish = squish;
        f.s.areas = std::max(1L, areas / divisor);
        f.s.messages = areas == kQuickAreas ? kQuickMessages : kManyMessages;
        many.push_back(f);
      }
    }
  } else if (std::strcmp(mode, "many") == 0) {
    long areas = kManyAreas, messages = kManyMessages;
    if (rest < 2 || rest > 5 ||
        (std::strcmp(argv[first + 1], "sq") != 0 && std::strcmp(argv[first + 1], "msg") != 0) ||
        (rest >= 3 && !Number(argv[first + 2], 1, 99999, &areas)) ||
        (rest >= 4 && !Number(argv[first + 3], 1, 10000, &messages)) ||
        (rest == 5 && !Number(argv[first + 4], 1, 100, &runs))) {
      return Usage();
    }
    ManyFigures f;
    f.s.squish = std::strcmp(argv[first + 1], "sq") == 0;
    f.s.areas = areas;
    f.s.messages = messages;
    many.push_back(f);
  } else if (std::strcmp(mode, "quick") == 0) {
    if (rest < 2 || rest > 3 ||
        (std::strcmp(argv[first + 1], "sq") != 0 && std::strcmp(argv[first + 1], "msg") != 0) ||
        (rest == 3 && !Number(argv[first + 2], 1, 100, &runs))) {
      return Usage();
    }
    ManyFigures f;
    f.s.squish = std::strcmp(argv[first + 1], "sq") == 0;
    f.s.areas = kQuickAreas;
    f.s.messages = kQuickMessages;
    many.push_back(f);
  } else if (std::strcmp(mode, "sq") == 0 || std::strcmp(mode, "msg") == 0) {
    long messages = 0, links = 0;
    // *.MSG numbers are 16-bit in places (the high-water mark).
    long maxMessages = std::strcmp(mode, "sq") == 0 ? 5000000 : 65000;
    if (rest < 3 || rest > 4 || !Number(argv[first + 1], 1, maxMessages, &messages) ||
        !Number(argv[first + 2], 1, kMaxLinks, &links) ||
        (rest == 4 && !Number(argv[first + 3], 1, 100, &runs))) {
      return Usage();
    }
    Figures f;
    f.s.squish = std::strcmp(mode, "sq") == 0;
    f.s.messages = messages;
    f.s.links = static_cast<int>(links);
    all.push_back(f);
  } else {
    return Usage();
  }
  std::error_code ec;
  root = fs::absolute(root, ec).lexically_normal().string();
  if (!ClaimFolder(root)) return 1;
  std::printf("halbo %s, scratch folder %s\n", HALBO_BIN, root.c_str());
  // The floor pays what the layer's host must: one syncfs, or each file and changed folder.
  std::printf("platform layer: %s\n",
              SyncsFileSystemAtOnce() ? "one sync of the file system (syncfs)"
                                      : "no syncfs: each file written synced as it is closed, "
                                        "then the changed folders (the floor's too)");
#ifndef NDEBUG
  std::printf("note: not a release build; its times and memory are not the program's\n");
#endif

  auto start = std::chrono::steady_clock::now();
  int failed = 0;
  for (Figures& f : all) {
    std::string error;
    if (!RunScenario(root, static_cast<int>(runs), keep, &f, &error)) {
      std::printf("  FAILED: %s\n", error.c_str());
      ++failed;
    }
  }
  for (ManyFigures& f : many) {
    std::string error;
    if (!RunMany(root, static_cast<int>(runs), keep, &f, &error)) {
      std::printf("  FAILED: %s\n", error.c_str());
      ++failed;
    }
  }
  // A second run that sends mail again or writes old messages is a fault, not a slow figure.
  if (!all.empty() && !PrintTable(all, linearity)) ++failed;
  if (!many.empty()) PrintManyTable(many);
  struct rusage self = {};
  getrusage(RUSAGE_SELF, &self);
  std::printf(
      "bench: %.0f s in all; its own peak memory %ld KB (no child's figure is below the "
      "bench's size when it forked)\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
      self.ru_maxrss);
  return failed ? 1 : 0;
}
