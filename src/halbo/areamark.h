// SPDX-License-Identifier: GPL-2.0-or-later
// The high-water mark of a *.MSG area whose 1.MSG is a real message, as a tosser leaves a fresh
// area: there is no room for the high-water message, so Halbo keeps the mark in a small file of
// its own in the area's folder, with enough of the message it names to know it again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "halbo/arealist.h"
#include "msgapi/msgapi.h"

// Its name in the area's folder, kept by the message-base layer's journal: no reader of *.MSG
// areas takes it for a message.
constexpr const char* kOwnMarkName = kMsgAreaFile;

// What identifies a message: its number, its date, its author and its MSGID (if any), as the
// message-base layer reads it again to guard the mark.
using MarkedMessage = MSGIDENT;

// The identity of message n from its header and its control information (up to its NUL).
MarkedMessage MarkedMessageOf(dword n, const XMSG& hdr, const char* ctrl);

// What the run read of the file, so that writing it costs no second read.
struct OwnMark {
  bool stored = false;  // the file held a mark
  MarkedMessage last;   // the message it named
};

// True when the area open in `area` keeps its mark in Halbo's file: a *.MSG area whose message
// number 1 is a message.
bool KeepsOwnMark(const AreaRec& rec, HAREA area);

// The mark: the number of the last message forwarded, when the message at that number is still
// the one it names, or the number it has now where another program renumbered the area; else 0,
// so that no new message is ever skipped (SEEN-BY alone then decides who has a message).
// Console and log say where the mark is kept (but not `again`, in a walk again of the area after
// another program renumbered it), and why it is not trusted when it is not. The message is read
// only where the walk could not show the layer's guard a renumbering (there is nothing after it
// to walk, or it is not there), or `again`; else the layer reads it again before the mark is
// written. The area's position moves. *mark receives what the file said.
dword ReadOwnMark(const AreaRec& rec, HAREA area, OwnMark* mark, bool again);

// Stores the mark `n`: the last message at or below it and what identifies that message (taken
// from `known` when that is the one, else read), or no file when there is none. The file's new
// bytes go through the layer's journal at the next commit, with the rewrites of the same batch;
// a file with nothing to remember is removed at once. Nothing is written when the file, as *was
// holds it, already says so; *was then holds what it says. Reports a failure on the console and
// in the log and returns false.
bool WriteOwnMark(const AreaRec& rec, HAREA area, dword n, OwnMark* was,
                  const MarkedMessage& known);

// What a run has forwarded from a *.MSG area, by the identity of each message: a walk of the
// area again, after another program renumbered it, sends none of them twice. Kept only while the
// area may be walked again.
struct ForwardedSet {
  std::vector<uint64_t> ids;  // sorted up to `sealed`, then in the order they were added
  size_t sealed = 0;
  void Add(uint64_t id) { ids.push_back(id); }
  // True when an earlier walk of the area forwarded it.
  bool Has(uint64_t id) const;
  // Takes in what this walk added, for the next walk.
  void Seal();
};

// The identity of a message as a ForwardedSet holds it: its header and its MSGID.
uint64_t ForwardedIdOf(const XMSG& hdr, const char* ctrl);
