// SPDX-License-Identifier: GPL-2.0-or-later
// The rewrite journal of *.MSG areas: the new tails of a batch of rewrites, written and synced
// before any of them is written in place, so that a crash leaves every message either as it was
// or as it is rewritten. Its layout, writer, reader and the replay before the areas are read.
// A journal is an area's own (halbo.jnl in its folder), or a run's, shared by all the areas of
// the run and kept where the caller says, whose records name their folders.
//
// File:   "HALBOJ01", then blocks, one a commit.
// Block:  magic | payload length (u32) | CRC-32C of the payload (u32) | payload
// Payload: record count (u32), then records; under magic "BLK1":
//         name length (u8) | name | CRC-32C of the bytes before `offset` (u32) |
//         offset (u32) | new length (u32) | the new bytes from offset to the new length
//         and under "BLK2" each record begins with folder length (u16) | folder, and has a flags
//         byte (bit 0: the file is replaced whole) after its name; under "BLK3" the records of
//         "BLK2" are followed by the caller's notes: note count (u32), then length (u32) | bytes
//         each.
// All numbers little-endian. A block is written whole and synced before its rewrites begin, so
// a bad block at the very end is one that a crash cut short: it is dropped. A bad block with
// anything after it is damage, and then nothing of the journal is applied.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "msgapi/msgapi.h"

// The journal's name in the area's folder: no reader of *.MSG areas takes it for a message.
constexpr char kJournalName[] = "halbo.jnl";
// Where a damaged journal is put aside, for the sysop to look at.
constexpr char kDamagedJournalName[] = "halbo.bad";
constexpr char kJournalMagic[] = "HALBOJ01";
constexpr size_t kJournalMagicSize = 8;

// The one file of the caller's own that a journal may name besides message files, and make when
// it is missing: an area's high-water mark kept by the program itself.
constexpr const char* kAreaFileName = kMsgAreaFile;

// One rewrite: message file `name` keeps its bytes before `offset` (their CRC is `prefixCrc`)
// and gets `data` from there, which ends at its new length. A `whole` record gives the file
// kAreaFileName the bytes `data` and nothing else (offset 0), and makes it if it is missing.
struct JournalRecord {
  std::string folder;  // the area's folder; empty: the folder the journal lies in
  std::string name;
  bool whole = false;
  uint32_t prefixCrc = 0;
  uint32_t offset = 0;
  std::string data;
};

// Appends one block holding the records and notes to `out` ("BLK1" when no record names a
// folder or is whole and there is no note, as every journal before the run's journal was
// written; "BLK3" when there are notes).
void EncodeJournalBlock(const std::vector<const JournalRecord*>& records, std::string* out,
                        const std::vector<std::string>& notes = {});

enum class JournalVerdict {
  Whole,    // every block whole
  Torn,     // whole blocks, then the remains of one that a crash cut short
  Damaged,  // a bad block with more after it, or a bad start: nothing may be applied
};

struct JournalContents {
  JournalVerdict verdict = JournalVerdict::Whole;
  std::vector<JournalRecord> records;  // of the whole blocks, in order; none when Damaged
  std::vector<std::string> notes;      // likewise
  uint64_t wholeEnd = 0;               // the end of the last whole block
  uint64_t badAt = 0;                  // Torn, Damaged: the offset of the first bad byte
};

// Reads a journal's bytes.
JournalContents ParseJournal(std::string_view bytes);

// True for the name of a message file as a journal may name one: digits, then ".msg" in any
// case. Nothing else is ever opened from a journal, but kAreaFileName and the high-water message
// 1.MSG in a whole record.
bool JournalNameValid(std::string_view name);

// True for a record a journal may hold: a message file's name, or kAreaFileName or 1.MSG (with a
// high-water message's bytes) replaced whole; a folder, if any, that names no file of its own
// ("" or a path without a NUL, not ending in /).
bool JournalRecordValid(const JournalRecord& r);

// True for the bytes of a high-water message: a whole header with its from-name.
bool IsMarkMessage(std::string_view bytes);

// True when the high-water message may be written at `path`: there is no file, or it holds a
// high-water message.
bool MarkFileWritable(const std::string& path);

// A journal from its first block to its removal.
struct JournalWriter {
  std::string dir;   // the folder it lies in (host path)
  std::string path;  // the journal: dir + "/" + kJournalName for an area's own
  int fd = -1;
  uint64_t size = 0;
};

// Appends `block` (from EncodeJournalBlock) and syncs the journal. The first block creates the
// journal and syncs the folder too, so that its name survives a power cut as its bytes do.
// False on failure; the journal is then as it was.
bool JournalAppend(JournalWriter* w, const std::string& block);

// Closes and removes the journal, once every rewrite in it is durable. False when it cannot be
// removed.
bool JournalRemove(JournalWriter* w);

// Closes the journal and leaves it where it is, for the next open to complete.
void JournalClose(JournalWriter* w);

// Replays the journal that an interrupted run left at `path` in folder `dir`, if there is one,
// before anything else looks at the areas it names: every rewrite of its whole blocks whose
// message still begins with the bytes it kept is written again (a whole record is written
// whatever the file holds), they are made durable (one sync of each file system), and the
// journal is removed. A damaged journal is applied not at all and renamed to
// kDamagedJournalName in `dir`. *report says what happened. False (msgapierr set) when the
// journal cannot be read or its rewrites cannot be made durable: it stays for a later open.
// With notes in its whole blocks, `notes` is called with them once the rewrites are done and
// durable, before the journal goes; when it returns false, the journal stays.
using JournalNotesFn = bool (*)(const std::vector<std::string>& notes);
bool ReplayJournal(const std::string& dir, const std::string& path, RECOVERY* report,
                   JournalNotesFn notes = nullptr);
