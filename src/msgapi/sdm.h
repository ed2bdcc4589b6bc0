// SPDX-License-Identifier: GPL-2.0-or-later
// The *.MSG base type inside the layer: the open area (its message files by number and the
// high-water message), an open message, and what sdm.cpp and sdm_msg.cpp share.
#pragma once

#include <string>
#include <vector>

#include "msgapi/format.h"
#include "msgapi/internal.h"

// A *.MSG file larger than this is refused (MERR_TOOBIG) instead of read into memory.
constexpr uint64_t kMaxMsgFileSize = 16u << 20;

struct SdmFile {
  dword number = 0;
  std::string name;        // as found on disk (1.MSG or 1.msg)
  bool modeKnown = false;  // mode holds the permission bits seen when the file was last opened
  unsigned mode = 0;
};

// A replacement that MsgCloseMsg completed while replacements are held: complete in its
// temporary file, waiting for MsgCommitArea.
struct SdmHeld {
  dword number = 0;
  std::string tempPath;
  std::string path;
};

struct SdmArea {
  std::string dir;  // host path of the folder, found regardless of case
  bool echo = false;
  std::vector<SdmFile> files;  // ascending numbers; the high-water message is not among them
  bool markFile = false;       // 1.MSG is the high-water message
  std::string markName;        // its name on disk
  dword mark = 0;              // the mark stored there, or set since
  bool markChanged = false;
  bool hold = false;          // MsgHoldReplacements
  std::vector<SdmHeld> held;  // in the order they were closed
};

enum class SdmKind { Read, InPlace, New, Replace };

struct SdmMsg {
  word mode = MOPEN_READ;
  SdmKind kind = SdmKind::Read;
  dword number = 0;
  std::string path;   // the message file (Read, InPlace, Replace; New once created)
  int fd = -1;        // InPlace, and New once written
  uint64_t size = 0;  // bytes written so far (New, Replace), or the file size
  bool written = false;
  bool failed = false;  // a write failed: a replacement is dropped at close
  word failure = MERR_NODS;
  std::vector<byte> content;      // the whole file (Read and RW)
  std::vector<byte> replacement;  // Replace: the new file, kept here until MsgCloseMsg writes it
  KludgeBlock kludges;            // of content's body
};

SdmArea& Sdm(HAREA area);
std::string SdmPath(const SdmArea& a, const std::string& name);
// The entry of message n, or nullptr.
const SdmFile* SdmFind(const SdmArea& a, dword n);
SdmFile* SdmFind(SdmArea& a, dword n);
// Adds or removes a message file and updates num_msg and high_msg.
void SdmAddFile(HAREA area, dword n, const std::string& name);
void SdmRemoveFile(HAREA area, dword n);
// True when the 190 header bytes carry one of the high-water message's from-names.
bool IsMarkHeader(const byte* header);
// Drops the held replacement of message n, if there is one: its temporary file is removed.
void SdmDropHeldOf(SdmArea& a, dword n);
