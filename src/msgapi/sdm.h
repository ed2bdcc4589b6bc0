// SPDX-License-Identifier: GPL-2.0-or-later
// The *.MSG base type inside the layer: the open area (its message files by number and the
// high-water message), an open message, and what sdm.cpp and sdm_msg.cpp share.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "msgapi/format.h"
#include "msgapi/internal.h"
#include "msgapi/sdm_journal.h"
#include "platform/fifo.h"

// A *.MSG file larger than this is refused (MERR_TOOBIG) instead of read into memory.
constexpr uint64_t kMaxMsgFileSize = 16u << 20;

struct SdmFile {
  dword number = 0;
  std::string name;  // as found on disk (1.MSG or 1.msg)
};

// A rewrite that MsgCloseMsg completed and MsgCommitArea has yet to write: only the bytes from the
// first one that changes. The high-water message (number 1) and the area's own file (number 0)
// are written as rewrites too.
struct SdmHeld {
  dword number = 0;
  std::string path;  // the message file
  int fd = -1;       // open for writing since it was read, or -1
  JournalRecord rec;
  uint32_t oldLength = 0;
  std::string oldTail;  // the old bytes from rec.offset: a failed write puts them back
  bool fresh = false;   // read by the commit that writes it: no second look before the write
};

// A message read while rewrites are held, kept until its rewrite comes, so that the rewrite
// neither reads nor opens the file again.
struct SdmCached {
  std::vector<byte> content;
  int fd = -1;  // open for reading and writing, or -1
};

struct SdmArea {
  std::string dir;  // host path of the folder, found regardless of case
  bool echo = false;
  std::vector<SdmFile> files;   // ascending numbers; the high-water message is not among them
  bool markFile = false;        // 1.MSG is the high-water message
  std::string markName;         // its name on disk
  dword mark = 0;               // the mark stored there, or set since
  dword markSeen = 0;           // the mark on disk as this handle last read or wrote it
  bool markChanged = false;     // set and not yet written (nor journaled)
  bool markJournaled = false;   // in the journal block being written
  bool markMade = false;        // likewise, made whole there
  std::vector<byte> markBytes;  // the high-water message as the last commit read it
  // Another program renumbered the area while it was open: no mark is written from then on.
  bool renumbered = false;
  // The message that the area's own file names, read again before the file is written anew;
  // and the one that the bytes held for it name.
  bool guarded = false;
  MSGIDENT guard;
  bool nextGuarded = false;
  MSGIDENT nextGuard;
  bool vanished = false;        // a message of the listing was gone when it was opened
  bool hasAreaFile = false;     // kAreaFileName was in the folder's listing, or written since
  bool fileHeld = false;        // a new kAreaFileName waits for the next commit
  std::string fileBytes;
  bool hold = false;          // MsgHoldReplacements
  std::vector<SdmHeld> held;  // in the order they were closed
  bool runJournal = false;    // the run's journal takes its rewrites: its close does not sync
  JournalWriter journal;      // its own: the rewrites written in place and not yet durable
  bool unsynced = false;      // in-place writes since the last sync
  bool keepJournal = false;   // a message could not be written nor put back: the next open
                              // completes it from the journal
  std::unordered_map<dword, SdmCached> cache;
  // Messages whose reads the cache let go before their rewrites: their HeaderCrc, to know them
  // again by when they are read anew.
  std::unordered_map<dword, uint32_t> evicted;
  Fifo<dword> cacheOrder;  // oldest first; may name entries gone since
  Fifo<dword> fdOrder;     // likewise, of the entries read with a descriptor kept
  RECOVERY recovery;       // what the open found of an interrupted run's journal
  uint32_t serial = 0;     // tells this area's background writes from another's
  std::unordered_map<dword, SdmHeld> writing;  // rewrites the host is writing in the background
  bool writeFailed = false;  // a rewrite could not be written: the close reports it
};

enum class SdmKind { Read, InPlace, New, Replace };

struct SdmMsg {
  word mode = MOPEN_READ;
  SdmKind kind = SdmKind::Read;
  dword number = 0;
  std::string path;   // the message file (Read, InPlace, Replace; New once created)
  int fd = -1;        // InPlace, New once written; Read while rewrites are held (for the cache)
  uint64_t size = 0;  // bytes written so far (New, Replace), or the file size
  bool written = false;
  bool failed = false;  // a write failed: a rewrite is dropped at close
  word failure = MERR_NODS;
  std::vector<byte> content;      // the whole file (Read and RW)
  std::vector<byte> replacement;  // Replace: the new file, compared with the old one at the close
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
// Waits until the host has written the rewrite of message n, if it is writing it (of every
// message, with n 0), and closes their files.
void SdmAwaitWrites(SdmArea& a, dword n);
// Forgets the held rewrite and the cached read of message n (a kill, or a newer rewrite).
void SdmDropHeldOf(SdmArea& a, dword n);
void SdmDropCachedOf(SdmArea& a, dword n);
// Takes what a read kept of message n (its bytes, and its descriptor or -1, no longer counted as
// kept); false when nothing is kept.
bool SdmTakeCached(SdmArea& a, dword n, std::vector<byte>* content, int* fd);
// Keeps a message read while rewrites are held; takes `content` and the descriptor.
void SdmKeepRead(SdmArea& a, dword n, std::vector<byte>* content, int fd);
// Reads a whole message file (at most kMaxMsgFileSize bytes, MERR_TOOBIG beyond) from an open
// descriptor, with a single read for any message of ordinary size. False with msgapierr set.
bool SdmReadFile(int fd, std::vector<byte>* content);
// The identity of message n from the bytes of its file (at least a header).
MSGIDENT SdmIdentOf(dword n, const std::vector<byte>& content);
// Holds the rewrite of message n to `bytes` (written at the next commit, at once when rewrites
// are not held). Nothing is held when the bytes do not change.
bool SdmHoldRewrite(HAREA area, dword n, const std::string& path, const std::vector<byte>& bytes);
