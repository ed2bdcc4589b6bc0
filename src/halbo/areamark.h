// SPDX-License-Identifier: GPL-2.0-or-later
// The high-water mark of a *.MSG area whose 1.MSG is a real message, as a tosser leaves a fresh
// area: there is no room for the high-water message, so Halbo keeps the mark in a small file of
// its own in the area's folder, with enough of the message it names to know it again.
#pragma once

#include "halbo/arealist.h"
#include "msgapi/msgapi.h"

// Its name in the area's folder: no reader of *.MSG areas takes it for a message.
constexpr char kOwnMarkName[] = "halbo.hwm";

// True when the area open in `area` keeps its mark in Halbo's file: a *.MSG area whose message
// number 1 is a message.
bool KeepsOwnMark(const AreaRec& rec, HAREA area);

// The mark: the number of the last message forwarded, when the message at that number is still
// the one it names; else 0, so that no new message is ever skipped (SEEN-BY alone then decides
// who has a message). Console and log say where the mark is kept, and why it is not trusted
// when it is not. The area's position moves.
dword ReadOwnMark(const AreaRec& rec, HAREA area);

// Stores the mark `n`: the last message at or below it and what identifies that message, or no
// file when there is none. Nothing is written when the file already says so. Reports a failure
// on the console and in the log and returns false.
bool WriteOwnMark(const AreaRec& rec, HAREA area, dword n);
