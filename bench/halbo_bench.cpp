// SPDX-License-Identifier: GPL-2.0-or-later
// Times Halbo on large Squish and *.MSG areas against the floor of writing the same packet
// bytes, counts its system calls and reads its peak memory, and checks each figure against its
// target.
//
//   halbo_bench [--dir <folder>] [--keep] all [runs] [divisor]
//   halbo_bench [--dir <folder>] [--keep] <sq|msg> <messages> <links> [runs]
//
// Each scenario fills an area once, then runs Halbo `runs` times on a fresh copy of it, each run
// followed by the floor: files of the sizes of the packets that run wrote, written to the same
// folder in 1 MiB writes with one fdatasync per file. One more run, inside a child of this
// program, reads the platform layer's call counts. `all` runs Squish 20,000 x 10, *.MSG 5,000 x
// 10 and Squish 100,000 x 10 (the message counts divided by `divisor` for a quick look).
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
#include <vector>

#include "bench_node.h"
#include "packet_walk.h"

namespace fs = std::filesystem;

namespace {

constexpr double kPacketCallsPerCopy = 0.02;
constexpr double kLinearity = 5.2;
constexpr long kMemoryBaseKb = 16 * 1024;  // 16 MiB
constexpr long kIndexBytesPerMessage = 12;

// The folder holds this file once the bench owns it; a folder without it is never wiped.
constexpr const char* kMarker = ".halbo_bench";

double FloorRatioTarget(const Scenario& s) {
  return s.squish ? 1.5 : 3.0;
}
double BaseCallsTarget(const Scenario& s) {
  return s.squish ? 1.5 : 9.0;
}
long MemoryBoundKb(const Scenario& s) {
  return kMemoryBaseKb + (s.messages * kIndexBytesPerMessage + 1023) / 1024;
}

const char* Verdict(double value, double limit) {
  return value <= limit ? "ok" : "over";
}

struct Figures {
  Scenario s;
  bool done = false;
  std::vector<double> halbo, floor;  // seconds, in run order
  std::vector<double> replace;       // *.MSG: the packet floor and the rewrites' floor
  uint64_t copies = 0, bytes = 0, files = 0;
  SysCounts base, packets;
  bool packetsDerived = false;  // packet side taken as the difference to a run without links
  long peakKb = 0;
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

// Halbo's run must have ended well and left every copy: a broken run gives no figure.
bool CheckRun(const Scenario& s, int status, const BenchNode& node, PacketTally* tally,
              std::string* error) {
  if (status != 0) {
    *error = "halbo ended with " + DescribeStatus(status);
    return false;
  }
  if (!TallyPackets(node.packets, tally, error)) return false;
  uint64_t expected = static_cast<uint64_t>(s.messages) * static_cast<uint64_t>(s.links);
  if (tally->copies != expected) {
    *error = "the packets hold " + std::to_string(tally->copies) + " copies, not " +
             std::to_string(expected);
    return false;
  }
  for (int i = 0; i < s.links; ++i) {
    std::string link = "2:5020/" + std::to_string(i + 2) + ".0";
    auto it = tally->copiesTo.find(link);
    uint64_t got = it == tally->copiesTo.end() ? 0 : it->second;
    if (got != static_cast<uint64_t>(s.messages)) {
      *error =
          link + " received " + std::to_string(got) + " copies, not " + std::to_string(s.messages);
      return false;
    }
  }
  return true;
}

SysCounts Minus(const SysCounts& a, const SysCounts& b) {
  SysCounts d;
  for (size_t k = 0; k < kSysKinds; ++k) {
    d.byKind[k] = a.byKind[k] > b.byKind[k] ? a.byKind[k] - b.byKind[k] : 0;
  }
  return d;
}

void PrintCounts(const char* side, const SysCounts& c, uint64_t per, const char* unit) {
  std::printf("  %s: %llu calls, %.3f a %s:", side, static_cast<unsigned long long>(c.Total()),
              per ? static_cast<double>(c.Total()) / static_cast<double>(per) : 0.0, unit);
  for (size_t k = 0; k < kSysKinds; ++k) {
    if (c.byKind[k] == 0) continue;
    std::printf(" %s %llu (%.3f)", SysKindName(static_cast<SysKind>(k)),
                static_cast<unsigned long long>(c.byKind[k]),
                static_cast<double>(c.byKind[k]) / static_cast<double>(per ? per : 1));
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

bool RunScenario(const std::string& root, int runs, bool keep, Figures* f, std::string* error) {
  const Scenario& s = f->s;
  std::printf("\n%s: %s area of %ld messages, %d links, %d runs\n", Name(s).c_str(),
              s.squish ? "Squish" : "*.MSG", s.messages, s.links, runs);
  BenchNode node;
  std::string folder = root + "/" + FolderName(s);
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
    double floor = WriteFloor(node.packets, tally.files, error);
    if (floor < 0 || !EmptyFolder(node.packets, error)) return false;
    if (!s.squish) {
      // A *.MSG run also replaces every message file; what that costs the file system by
      // itself is the floor of the other half of its work.
      if (!ResetNode(node, error)) return false;
      sync();
      double replace = ReplaceFloor(node.node + "/area", error);
      if (replace < 0) return false;
      f->replace.push_back(floor + replace);
      std::printf("  run %d: replacing the %ld message files alone: %.3f s\n", run + 1, s.messages,
                  replace);
    }
    f->halbo.push_back(timed.seconds);
    f->floor.push_back(floor);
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

  if (!CountCalls(node, f, error)) return false;
  PrintCounts("base side", f->base, static_cast<uint64_t>(s.messages), "message");
  PrintCounts(f->packetsDerived ? "packet side (run minus a run without links)" : "packet side",
              f->packets, f->copies, "copy");
  // Each run's own ratio too: on a busy machine the two medians may come from different moments.
  std::vector<double> ratios;
  for (size_t i = 0; i < f->halbo.size(); ++i) ratios.push_back(f->halbo[i] / f->floor[i]);
  std::printf(
      "  halbo median %.3f s, floor median %.3f s, ratio %.2f (median of the runs' own "
      "ratios %.2f)\n",
      Median(f->halbo), Median(f->floor), Median(f->halbo) / Median(f->floor), Median(ratios));
  if (!f->replace.empty()) {
    std::printf("  with the rewrites: packets and message files floor median %.3f s, ratio %.2f\n",
                Median(f->replace), Median(f->halbo) / Median(f->replace));
  }
  std::printf("  peak memory %ld KB; bound %ld KB (16 MiB and an index of %ld KB)\n", f->peakKb,
              MemoryBoundKb(s), MemoryBoundKb(s) - kMemoryBaseKb);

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

void PrintTable(const std::vector<Figures>& all, bool linearity) {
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
    std::snprintf(ratioText, sizeof ratioText, "%.2f %s", ratio,
                  Verdict(ratio, FloorRatioTarget(f.s)));
    std::snprintf(copyText, sizeof copyText, "%s%.3f %s", f.packetsDerived ? "*" : "", perCopy,
                  Verdict(perCopy, kPacketCallsPerCopy));
    std::snprintf(msgText, sizeof msgText, "%.3f %s", perMsg,
                  Verdict(perMsg, BaseCallsTarget(f.s)));
    std::snprintf(memText, sizeof memText, "%.1f of %.1f MiB %s", f.peakKb / 1024.0, bound / 1024.0,
                  Verdict(static_cast<double>(f.peakKb), static_cast<double>(bound)));
    std::printf("%-20s %7.3f s %7.3f s %12s %17s %17s %24s\n", Name(f.s).c_str(), halbo, floor,
                ratioText, copyText, msgText, memText);
  }
  std::printf(
      "targets: ratio 1.5 (Squish), 3 (*.MSG); packet calls/copy %.2f; base calls/msg "
      "1.5 (Squish), 9 (*.MSG); memory 16 MiB + 12 bytes a message\n",
      kPacketCallsPerCopy);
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
}

int Usage() {
  std::fprintf(stderr,
               "usage: halbo_bench [--dir <folder>] [--keep] all [runs] [divisor]\n"
               "       halbo_bench [--dir <folder>] [--keep] <sq|msg> <messages> <links> [runs]\n"
               "  runs: timed runs of each scenario (default 5); divisor divides the message\n"
               "  counts of 'all' (20000, 5000, 100000) for a quick run. The folder (default\n"
               "  ./halbo_bench.work) must be new, empty or one the bench made before; --keep\n"
               "  leaves each scenario's node there, ready for a run by hand.\n");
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
  PrintTable(all, linearity);
  struct rusage self = {};
  getrusage(RUSAGE_SELF, &self);
  std::printf(
      "bench: %.0f s in all; its own peak memory %ld KB (no child's figure is below the "
      "bench's size when it forked)\n",
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
      self.ru_maxrss);
  return failed ? 1 : 0;
}
