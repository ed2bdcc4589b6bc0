// SPDX-License-Identifier: GPL-2.0-or-later
// A node folder for end-to-end runs of Dunel and Torvane: Halbo's configuration names the Squish
// configuration squish.cfg and the log tools.log; runs use a fixed clock and UTC.
#pragma once

#include <string>
#include <vector>

#include "testutil.h"

// 05 Mar 2026 14:03:07 UTC.
constexpr const char* kToolClock = "1772719387";

struct ToolNode {
  TempDir dir;

  // The node folder is made under `base`, or under the temporary folder when none is given.
  explicit ToolNode(const std::string& squish,
                    const std::string& halboCfg = "LogFile tools.log\nSquishCfg squish.cfg\n",
                    const std::string& base = "")
      : dir(base) {
    WriteFile(dir / "halbo.cfg", halboCfg);
    WriteFile(dir / "squish.cfg", squish);
  }

  RunResult Run(const char* program, const std::vector<std::string>& args = {}) const {
    return RunProgram(program, args, dir.path(),
                      {"TZ=UTC", std::string("HALBO_TEST_CLOCK=") + kToolClock});
  }

  RunResult RunAs(unsigned uid, unsigned gid, const std::string& program) const {
    return RunProgramAs(uid, gid, program, {}, dir.path(),
                        {"TZ=UTC", std::string("HALBO_TEST_CLOCK=") + kToolClock});
  }

  std::string Squish() const { return ReadFile(dir / "squish.cfg"); }
  std::vector<std::string> Log() const { return LogLines(ReadFile(dir / "tools.log")); }
};

// The log lines of one run: the empty line, Begin, `middle` (an empty entry is an empty line),
// and End when `ended`.
inline std::vector<std::string> RunLog(const std::string& tag, const std::string& name,
                                       const std::vector<std::string>& middle, bool ended) {
  std::string prefix = "  <stamp> " + tag + " ";
  std::vector<std::string> lines = {"", prefix + "Begin, " + name + " 1.01"};
  for (const auto& m : middle) lines.push_back(m.empty() ? m : prefix + m);
  if (ended) lines.push_back(prefix + "End, " + name + " 1.01");
  return lines;
}
