// SPDX-License-Identifier: GPL-2.0-or-later
// The high-water mark of a *.MSG area whose 1.MSG is a real message, as a tosser leaves a fresh
// area: there is no room for the high-water message, so Halbo keeps the mark in a small file of
// its own in the area's folder, with enough of the message it names to know it again.
#pragma once

#include <string>

#include "halbo/arealist.h"
#include "msgapi/msgapi.h"

// Its name in the area's folder, kept by the message-base layer's journal: no reader of *.MSG
// areas takes it for a message.
constexpr const char* kOwnMarkName = kMsgAreaFile;

// What identifies a message: its number, its date, its author and its MSGID (if any).
struct MarkedMessage {
  dword number = 0;
  dword date = 0;  // the DOS date word, then the time word
  std::string from;
  std::string msgid;
  bool operator==(const MarkedMessage&) const = default;
};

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
// the one it names; else 0, so that no new message is ever skipped (SEEN-BY alone then decides
// who has a message). Console and log say where the mark is kept, and why it is not trusted
// when it is not. The area's position moves. *mark receives what the file said.
dword ReadOwnMark(const AreaRec& rec, HAREA area, OwnMark* mark);

// Stores the mark `n`: the last message at or below it and what identifies that message (taken
// from `known` when that is the one, else read), or no file when there is none. The file's new
// bytes go through the layer's journal at the next commit, with the rewrites of the same batch;
// a file with nothing to remember is removed at once. Nothing is written when the file, as *was
// holds it, already says so; *was then holds what it says. Reports a failure on the console and
// in the log and returns false.
bool WriteOwnMark(const AreaRec& rec, HAREA area, dword n, OwnMark* was,
                  const MarkedMessage& known);
