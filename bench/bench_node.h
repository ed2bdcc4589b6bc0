// SPDX-License-Identifier: GPL-2.0-or-later
// The node folder of one bench scenario: Halbo's configurations, an area filled once through the
// message-base layer and kept pristine, and the runs of Halbo on a fresh copy of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "packet_walk.h"
#include "platform/syscount.h"

struct Scenario {
  bool squish = true;
  long messages = 0;
  int links = 0;
  bool point = false;  // one more link, the point 2:5020/99.1, which no SEEN-BY line can name
};

struct BenchNode {
  std::string node;      // halbo.cfg, squish.cfg, the area and the packet folder out.sq
  std::string pristine;  // the filled area, copied into the node before every run
  std::string packets;   // node + "/out.sq"
};

// The first link is 2:5020/2; the messages come from 2:5030/1, which is none of them.
constexpr int kMaxLinks = 100;

// The links of a scenario as the packets name them ("2:5020/2.0" ...).
std::vector<std::string> LinkNames(const Scenario& s);

// Runs `work` in a forked child, which sends the `size` bytes at `out` back when the work
// succeeds. Whatever memory the work takes stays out of the bench's own peak, which every later
// child inherits as the floor of its peak memory.
bool InChild(const std::function<bool(std::string*)>& work, void* out, size_t size,
             std::string* error);

// Creates the folders under `root` and writes the configurations for `links` links.
bool MakeNode(const std::string& root, const Scenario& s, BenchNode* node, std::string* error);

// Rewrites squish.cfg for another number of links (0 is allowed: an area nobody receives, and
// then no point either).
bool WriteAreaConfig(const BenchNode& node, const Scenario& s, int links, std::string* error);

// Fills the pristine area with the scenario's messages, in a child process so that the bench
// itself stays small (its size would show in the peak memory of every Halbo it starts).
bool FillArea(const BenchNode& node, const Scenario& s, std::string* error);

// Lays the pristine *.MSG area out as a tosser leaves a fresh one: its files renamed down by one,
// so that 1.msg holds the first message and there is no high-water message. Checks through the
// message-base layer that message 1 opens as a real message.
bool RenumberFromOne(const BenchNode& node, const Scenario& s, std::string* error);

// Appends one message, the scenario's next, to the node's own area through the layer;
// *number receives its number.
bool AddMessage(const BenchNode& node, const Scenario& s, uint32_t* number, std::string* error);

// Puts a fresh copy of everything in the pristine folder (the area, or the folder of many areas)
// into the node, empties the packet folder and removes the log, so that every run finds the same
// node.
bool ResetNode(const BenchNode& node, std::string* error);

// How a child ended: "exit 0", "signal 9".
std::string DescribeStatus(int status);

struct TimedRun {
  int status = 0;  // as from waitpid
  double seconds = 0;
  long maxRssKb = 0;
};

// Runs the halbo binary in the node and waits for it: the time from fork to reaping.
bool RunHalbo(const BenchNode& node, TimedRun* run, std::string* error);

struct CountedRun {
  int status = 0;
  SysCounts base;
  SysCounts packets;
};

// Runs Halbo in a forked child of this program and reads back the platform layer's counts,
// taken after Halbo's own shutdown handler. With `hostRings` false the child refuses the host's
// asynchronous I/O before Halbo starts, so that every write and sync is a call of its own.
bool CountHalbo(const BenchNode& node, CountedRun* run, std::string* error, bool hostRings = true);

// The floor: writes files of the packets' names and sizes into `folder` in 1 MiB writes, with
// one fdatasync per file. Returns the seconds taken, or -1 with *error. The files stay.
double WriteFloor(const std::string& folder, const std::vector<PacketFile>& files,
                  std::string* error);

// What the floor of a *.MSG area's own I/O did.
struct InPlaceCost {
  double seconds = 0;
  double syncSeconds = 0;  // of those, the one sync (which also waits for other programs' data)
  uint64_t files = 0;      // opened and read once
  uint64_t written = 0;    // written in place from their first changed byte
  uint64_t shortened = 0;  // of those, cut to a shorter length
  uint64_t created = 0;    // files new in Halbo's result (the high-water message)
  uint64_t removed = 0;    // files gone from it
  uint64_t bytes = 0;      // bytes written
};

// The other floor of a *.MSG run: `areaDir`, a fresh copy of `pristineDir`, is brought to
// `resultDir` (the area as Halbo's run left it) by the I/O that no run can avoid: each file
// opened and read once, the bytes from its first changed one to its new end written in place,
// cut when it got shorter, then one sync of the file system. Runs in a child and checks that
// the area ends equal to `resultDir`; only the I/O is timed.
bool InPlaceFloor(const std::string& pristineDir, const std::string& resultDir,
                  const std::string& areaDir, InPlaceCost* cost, std::string* error);

// One file of a folder as a later look can tell whether it was written: its inode, size, times
// and a hash of its bytes.
struct FileState {
  std::string name;
  uint64_t inode = 0, size = 0, hash = 0;
  int64_t modifiedNs = 0, changedNs = 0;
  bool operator==(const FileState&) const = default;
};

// The regular files of `folder`, in name order.
bool Snapshot(const std::string& folder, std::vector<FileState>* files, std::string* error);

// Removes every file of `folder` (not the folder).
bool EmptyFolder(const std::string& folder, std::string* error);

// A node as a real one is: many areas with a few new messages each, every area with a few of the
// node's links, rotated from area to area so that every link receives mail from many areas.
struct ManyScenario {
  bool squish = true;
  long areas = 0;
  long messages = 0;  // in each area
  int links = 20;     // in all
  int linksPerArea = 5;
};

// The links of area k (0-based), as indices into ManyLinkNames: k%links .. k%links+linksPerArea-1,
// modulo links, in ascending order.
std::vector<int> AreaLinks(const ManyScenario& s, long k);

// All the node's links as the packets name them ("2:5020/2.0" ...).
std::vector<std::string> ManyLinkNames(const ManyScenario& s);

// The copies link `link` is due: the messages of every area it is a link of.
uint64_t CopiesDue(const ManyScenario& s, int link);

// The name of area k's base, relative to the node ("areas/a00000"; a *.MSG area is that folder).
std::string ManyAreaPath(long k);

// Creates the folders under `root` and writes the configurations: halbo.cfg as MakeNode writes
// it, and in squish.cfg one ";Halbo" marker and one EchoArea line for every area.
bool MakeManyNode(const std::string& root, const ManyScenario& s, BenchNode* node,
                  std::string* error);

// Fills every pristine area through the message-base layer, in a child (see FillArea). *.MSG
// areas are then laid out as a tosser leaves a fresh area (see RenumberFromOne), so that Halbo
// keeps each area's mark in a file of its own.
bool FillAreas(const BenchNode& node, const ManyScenario& s, std::string* error);

// What the floor of a many-areas run did.
struct ManyFloorCost {
  double seconds = 0;        // all of it
  double packetSeconds = 0;  // of those, the packets' rounds
  double syncSeconds = 0;    // the one syncfs at the end
  uint64_t rounds = 0;       // of 8 MiB
  uint64_t packetSyncs = 0;  // fdatasyncs of the rounds
  uint64_t areas = 0;
  uint64_t headers = 0;      // Squish: message headers read and written
  uint64_t areaHeaders = 0;  // Squish: areas' headers written (the run moved their mark)
  InPlaceCost inPlace;       // *.MSG: the message files and halbo.hwm (its seconds unused)
};

// The floor of a many-areas run, in a child. `resultAreas` is the folder of areas as Halbo's run
// left it; the node holds a fresh copy of the pristine areas and an empty packet folder. Timed:
// files of the packets' names and sizes written into the packet folder in rounds that together
// hold 8 MiB (each packet its share of each round, appended; each packet touched fdatasynced once
// a round); then each base's I/O: Squish, each area's .sqd and .sqi opened, the header and the
// index read, each new message's header read and written once with the bytes Halbo left there,
// the area's header written when the run changed it (the high-water mark), the files closed;
// *.MSG, each file opened, read once and written in place from its first changed byte to its new
// end (cut when shorter), halbo.hwm created; then one syncfs. Checks afterwards that the bases
// hold what Halbo's run left (Squish: in the headers written).
bool ManyFloor(const BenchNode& node, const ManyScenario& s, const std::string& resultAreas,
               const std::vector<PacketFile>& packets, ManyFloorCost* cost, std::string* error);
