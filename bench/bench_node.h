// SPDX-License-Identifier: GPL-2.0-or-later
// The node folder of one bench scenario: Halbo's configurations, an area filled once through the
// message-base layer and kept pristine, and the runs of Halbo on a fresh copy of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packet_walk.h"
#include "platform/syscount.h"

struct Scenario {
  bool squish = true;
  long messages = 0;
  int links = 0;
};

struct BenchNode {
  std::string node;      // halbo.cfg, squish.cfg, the area and the packet folder out.SQ
  std::string pristine;  // the filled area, copied into the node before every run
  std::string packets;   // node + "/out.SQ"
};

// The first link is 2:5020/2; the messages come from 2:5030/1, which is none of them.
constexpr int kMaxLinks = 100;

// Creates the folders under `root` and writes the configurations for `links` links.
bool MakeNode(const std::string& root, const Scenario& s, BenchNode* node, std::string* error);

// Rewrites squish.cfg for another number of links (0 is allowed: an area nobody receives).
bool WriteAreaConfig(const BenchNode& node, const Scenario& s, int links, std::string* error);

// Fills the pristine area with the scenario's messages, in a child process so that the bench
// itself stays small (its size would show in the peak memory of every Halbo it starts).
bool FillArea(const BenchNode& node, const Scenario& s, std::string* error);

// Puts a fresh copy of the pristine area into the node, empties the packet folder and removes
// the log, so that every run finds the same node.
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
// taken after Halbo's own shutdown handler.
bool CountHalbo(const BenchNode& node, CountedRun* run, std::string* error);

// The floor: writes files of the packets' names and sizes into `folder` in 1 MiB writes, with
// one fdatasync per file. Returns the seconds taken, or -1 with *error. The files stay.
double WriteFloor(const std::string& folder, const std::vector<PacketFile>& files,
                  std::string* error);

// The other floor of a *.MSG area: every message file of `areaDir` replaced by a file of the
// same size through a temporary file and a rename, as a rewrite that is all or nothing must do,
// then one sync of the file system. Returns the seconds it took, or -1.
double ReplaceFloor(const std::string& areaDir, std::string* error);

// Removes every file of `folder` (not the folder).
bool EmptyFolder(const std::string& folder, std::string* error);
