// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/run.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/longopts.h"
#include "common/report.h"
#include "halbo/arealist.h"
#include "halbo/config.h"
#include "halbo/msgapi_report.h"
#include "halbo/outbound.h"
#include "halbo/pktname.h"
#include "halbo/runfile.h"
#include "halbo/scan.h"
#include "halbo/seams.h"
#include "platform/process.h"

namespace {

// How long a *.MSG file that is short or not yet ended may still be in the writing: another
// program writes a message in moments, so one that has stayed so for a minute stays so.
constexpr dword kWriterSeconds = 60;

// Set aside at start-up and given back when the free store runs dry, so that the exit handler
// still has room to close the area and write the End line.
char* g_reserve = nullptr;
bool g_outOfMemory = false;
bool g_cleaningUp = false;

void OutOfMemory() {
  // Running out inside the exit handler: a second exit() from there is undefined, so end at once.
  if (g_outOfMemory || g_cleaningUp) ExitProcessAtOnce(255);
  g_outOfMemory = true;
  delete[] g_reserve;
  g_reserve = nullptr;
  ExitProcess(255);
}

bool ValidArgument(const char* arg) {
  return arg[0] == '-' && (arg[1] == 'c' || arg[1] == 'C');
}

}  // namespace

void ExitCleanup() {
  g_cleaningUp = true;
  AbandonScan();
  if (MsgCloseApi() != 0) ConsoleAndLog("Error closing MsgApi !\n");
  LogClose();
  WriteSysCallCounts();
}

int HalboMain(int argc, char** argv) {
  ReportInit(kHalboInfo);
  std::string cfgName = "halbo.cfg";
  InitTimeZone();
  InstallOutOfMemoryHandler(OutOfMemory);  // before the reserve: it is an allocation too
  g_reserve = new char[64 * 1024];
  IgnoreFileSizeSignal();
  // A *.MSG area keeps the files of a batch open from their read to their rewrite.
  RaiseOpenFileLimit();
  ReadTestSeams();

  if (AnswerLongOption(kHalboInfo, argc, argv)) ExitProcess(0);
  if (argc > 2 || (argc == 2 && !ValidArgument(argv[1]))) {
    std::printf("\nInvalid parameter on command line !\n\n");
    ExitProcess(1);
  }
  if (argc == 2) cfgName = CopyBounded(argv[1] + 2, kFileNameMax + 1);

  ShowBanner();
  ReadConfig(cfgName, CfgKind::Own);
  std::vector<NotTheLog> configs;
  for (const std::string& name : ConfigFiles) configs.push_back({name, "configuration file"});
  LogOpen(Settings.LogFile.c_str(), configs);

  _minf minf = {};
  minf.req_version = 0;
  minf.def_zone = Settings.Address.zone;
  if (MsgOpenApi(&minf) != 0) {
    ConsoleAndLog("Error initializing MSGAPI !\n");
    ExitProcess(253);
  }
  InstallExitHandler(ExitCleanup);
  // A *.MSG file another program is still writing is left for the next run, not sent cut short.
  MsgSetWriterWindow(kWriterSeconds);

  // Before anything in the packet folder or any area is touched: a second run waits here.
  TakeRunLock();
  // What an interrupted run left half done is finished first: its packets may be cut back.
  BeginScans();
  ScanPackets();
  StartNameClock(ReadKeptClock(), WaitingPacketNames);

  // Slips in the Squish configuration are said before the areas that they concern.
  ReportAreaListSlips();
  AreaRec area;
  for (bool first = true; NextFlaggedArea(&area, first) == 0; first = false) ScanArea(area);
  EndScans();

  FinishNameClock();
  std::printf("\ndone.\n");
  ExitProcess(0);
}
