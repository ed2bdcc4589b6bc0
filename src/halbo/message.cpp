// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/message.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/report.h"
#include "halbo/config.h"
#include "halbo/msgapi_report.h"
#include "halbo/outbound.h"
#include "halbo/outbox.h"
#include "halbo/packet.h"
#include "halbo/scan.h"
#include "halbo/seenby.h"
#include "platform/clock.h"

namespace {

constexpr dword kTextBufSize = 32000;
constexpr dword kTextMax = 31998;
constexpr dword kCtrlBufSize = 1024;
constexpr dword kCtrlMax = 1023;
constexpr size_t kRecipientCapacity = 128;

NodeAddr ToNodeAddr(const NETADDR& n) {
  return NodeAddr{n.zone, n.net, n.node, n.point};
}

}  // namespace

ScanBuffers::ScanBuffers() : TextBuf(kTextBufSize), CtrlBuf(kCtrlBufSize) {
  FullTail.reserve(kTailSize);
  StrippedTail.reserve(kTailSize);
}

void MarkFailed(AreaWriteBacks* b, WriteBack* wb) {
  if (wb->failed) return;
  wb->failed = true;
  // Messages fail in any order within a batch; the one with the lowest place counts.
  if (!b->anyFailed || wb->seq < b->firstFailedSeq) {
    b->anyFailed = true;
    b->firstFailedSeq = wb->seq;
    b->firstFailedUid = wb->uid;
  }
}

// The header of the message being processed, its text length and its number.
XMSG MsgHdr;
dword TextLen = 0;
dword MsgNumber = 0;

uint16_t PointNumberOf(const NodeAddr& a, const NodeAddr& b) {
  if (a.zone != b.zone) return 0;
  if (a.net == Settings.PointNet) return a.node;
  if (a.point != 0 && a.net == b.net && a.node == b.node) return a.point;
  return 0;
}

void FtscDateFromStamp(const MsgStamp& stamp, byte out[FTSC_DATE_SIZE]) {
  std::time_t t = 0;
  if (stamp.date != 0 || stamp.time != 0) {
    std::tm tm = {};
    tm.tm_mday = stamp.date & 0x1F;
    tm.tm_mon = ((stamp.date >> 5) & 0x0F) - 1;
    tm.tm_year = (stamp.date >> 9) + 80;
    tm.tm_sec = (stamp.time & 0x1F) * 2;
    tm.tm_min = (stamp.time >> 5) & 0x3F;
    tm.tm_hour = stamp.time >> 11;
    tm.tm_isdst = -1;
    t = std::mktime(&tm);
  }
  std::tm local = {};
  char text[FTSC_DATE_SIZE] = {};
  if (!LocalTime(t, &local) ||
      std::strftime(text, sizeof text, "%d %b %y  %H:%M:%S", &local) == 0) {
    text[0] = '\0';
  }
  std::memcpy(out, text, FTSC_DATE_SIZE);
}

namespace {

// The remap point of the addressee, or 0.
uint16_t RemapPointFor(const XMSG& hdr) {
  std::string to(reinterpret_cast<const char*>(hdr.to),
                 strnlen(reinterpret_cast<const char*>(hdr.to), XMSG_TO_SIZE - 1));
  NormalizeName(&to);
  for (const RemapEntry& e : Settings.Remap) {
    if (strcasecmp(e.name.c_str(), to.c_str()) == 0) return e.point;
  }
  return 0;
}

// The links of the area that receive the message, in list order.
void ChooseRecipients(const AreaRec& area, const AddrList& seenBy, AddrList* recipients) {
  bool isPrivate = (MsgHdr.attr & MSGPRIVATE) != 0;
  uint16_t remapPoint = RemapPointFor(MsgHdr);
  bool remapActive = isPrivate && remapPoint != 0;
  NodeAddr orig = ToNodeAddr(MsgHdr.orig);
  for (const NodeAddr& link : area.linkList.items) {
    if (SameAddress(link, orig)) continue;
    if (InAddrList(link, seenBy)) continue;
    bool remapTarget = remapActive && (PointNumberOf(link, area.primary) == remapPoint ||
                                       PointNumberOf(link, Settings.Address) == remapPoint);
    if (isPrivate && !InAddrList(link, area.markList) && !remapTarget) continue;
    if (Settings.KillRemapped && remapTarget) MsgHdr.attr |= MSGKILL;
    if (recipients->count() < kRecipientCapacity) recipients->items.push_back(link);
  }
}

// Rewrites a *.MSG message: the cut text, then the full tail with its terminator. The text is
// read again: the base keeps what the first read gave for the rewrite, so this costs no I/O.
void WriteBackSdm(HAREA handle, WriteBack* wb, dword n, char* text) {
  HMSG msg = MsgOpenMsg(handle, MOPEN_READ, n);
  dword got = msg == nullptr ? static_cast<dword>(-1)
                             : MsgReadMsg(msg, nullptr, 0, kTextMax, reinterpret_cast<byte*>(text),
                                          0, nullptr);
  if (msg != nullptr) MsgCloseMsg(msg);
  // Another message at its number now: the layer leaves its rewrite out.
  if (MsgAreaRenumbered(handle)) return;
  // The text as sent: what the read gave up to the cut, and the CR that the cut put there.
  if (got == static_cast<dword>(-1) || wb->textLen == 0 || got + 1 < wb->textLen) {
    if (got != static_cast<dword>(-1)) msgapierr = MERR_BADF;  // shorter since it was read
    ReportMsgApiError();
    return;
  }
  text[wb->textLen - 1] = '\r';
  msg = MsgOpenMsg(handle, MOPEN_CREATE, n);
  if (msg == nullptr) {
    ReportMsgApiError();
    return;
  }
  dword textLen = wb->textLen;
  dword tailLen = static_cast<dword>(wb->tail.size()) + 1;
  dword ctrlLen = static_cast<dword>(wb->ctrl.size()) + 1;
  bool ok = MsgWriteMsg(msg, 0, &wb->hdr, reinterpret_cast<byte*>(text), textLen, textLen + tailLen,
                        ctrlLen, reinterpret_cast<byte*>(wb->ctrl.data())) != -1 &&
            MsgWriteMsg(msg, 1, nullptr, reinterpret_cast<byte*>(wb->tail.data()), tailLen, 0, 0,
                        nullptr) != -1;
  if (!ok) ReportMsgApiError();
  // The new file is written when the message is closed: a full disk shows here.
  if (MsgCloseMsg(msg) != 0 && ok) ReportMsgApiError();
}

// Marks a Squish message as scanned and sent; text and control information stay as they are.
void WriteBackSquish(HAREA handle, WriteBack* wb, dword n) {
  wb->hdr.attr |= MSGSCANNED | MSGSENT;
  HMSG msg = MsgOpenMsg(handle, MOPEN_WRITE, n);
  if (msg == nullptr) {
    if (!MsgRemovedSinceRead(handle)) ReportMsgApiError();
    return;
  }
  if (MsgWriteMsg(msg, 0, &wb->hdr, nullptr, 0, 0, 0, nullptr) == -1 &&
      !MsgRemovedSinceRead(handle)) {
    ReportMsgApiError();
  }
  MsgCloseMsg(msg);
}

// A message that could not be opened or read, and that another program may still be writing:
// the area's mark stays below it, with one line that names it (a *.MSG one also ends the walk,
// since only the mark keeps such a message from going out twice). False for one that is damaged.
bool HoldBack(const AreaRec& area, dword n, AreaWriteBacks* backs) {
  bool sdm = area.baseType == MSGTYPE_SDM;
  if (sdm ? msgapierr != MERR_SHARE : n < backs->youngFrom) return false;
  if (sdm) {
    ConsoleAndLog("Msg n. %lu is still being written: it and the messages after it are left for "
                  "the next run\n",
                  static_cast<unsigned long>(n));
    backs->stopWalk = true;
  } else {
    ConsoleAndLog("Msg n. %lu cannot be read yet: the area's mark stays below it for the next "
                  "run\n",
                  static_cast<unsigned long>(n));
  }
  if (!backs->held) {
    backs->held = true;
    backs->heldNumber = n;
    backs->heldUid = sdm ? n : MsgMsgnToUid(CurrentArea, n);
  }
  return true;
}

}  // namespace

void ProcessMessage(const AreaRec& area, dword number, ScanCounts* counts, ScanBuffers* b,
                    AreaWriteBacks* backs) {
  dword tried = number == MSGNUM_NEXT ? CurrentArea->cur_msg + 1 : number;
  HMSG msg = MsgOpenMsg(CurrentArea, MOPEN_READ, number);
  if (msg == nullptr) {
    if (area.baseType == MSGTYPE_SDM && msgapierr == MERR_NOENT) return;
    if (MsgRemovedSinceRead(CurrentArea)) {
      ++counts->removed;
      return;
    }
    if (!HoldBack(area, tried, backs)) ReportMsgApiError();
    return;
  }
  MsgNumber = CurrentArea->cur_msg;

  // Control information need not carry its terminator: clear what an earlier message left.
  std::memset(b->CtrlBuf.data(), 0, kCtrlBufSize);
  std::memset(&MsgHdr, 0, sizeof MsgHdr);
  TextLen = MsgReadMsg(msg, &MsgHdr, 0, kTextMax, reinterpret_cast<byte*>(b->TextBuf.data()),
                       kCtrlMax, reinterpret_cast<byte*>(b->CtrlBuf.data()));
  if (MsgHdr.__ftsc_date[0] == 0) FtscDateFromStamp(MsgHdr.date_written, MsgHdr.__ftsc_date);
  MsgCloseMsg(msg);

  if (TextLen == static_cast<dword>(-1)) {
    // A purge gave its frame to a newer message while its text was read.
    if (MsgRemovedSinceRead(CurrentArea)) {
      ++counts->removed;
      return;
    }
    if (HoldBack(area, MsgNumber, backs)) return;
    ConsoleAndLog("Cannot read msg n. %lu\n", static_cast<unsigned long>(MsgNumber));
    ReportMsgApiError();
    return;
  }
  if (backs->trackLast) {
    backs->lastRead = MarkedMessageOf(MsgNumber, MsgHdr, b->CtrlBuf.data());
  }
  if (MsgHdr.attr & MSGSCANNED) return;
  // Forwarded already by this run, before another program renumbered the area.
  uint64_t forwardedId = 0;
  if (area.baseType == MSGTYPE_SDM) {
    forwardedId = ForwardedIdOf(MsgHdr, b->CtrlBuf.data());
    if (backs->forwarded.Has(forwardedId)) return;
  }

  // The text ends where the read ended, so nothing of an earlier message can follow it.
  b->TextBuf[kTextMax] = '\0';
  b->TextBuf[TextLen < kTextMax ? TextLen : kTextMax] = '\0';
  b->CtrlBuf[kCtrlMax] = '\0';
  if (b->CtrlBuf[0] == '\0') b->CtrlBuf[0] = '\x01';

  AddrList seenBy, pathList, recipients;
  seenBy.items.reserve(kSeenByCapacity);
  pathList.items.reserve(kPathCapacity);
  recipients.items.reserve(kRecipientCapacity);

  ControlScan found;
  TextLen = ScanControlLines(b->TextBuf.data(), area.primary, &seenBy, &pathList, &found);
  ChooseRecipients(area, seenBy, &recipients);
  AddToSeenAndPath(recipients, area.primary, Settings.AddToSeen, &seenBy, &pathList);

  uint32_t sent = static_cast<uint32_t>(recipients.count());
  if (MsgHdr.attr & MSGPRIVATE) {
    ++counts->privateSeen;
    counts->privateSent += sent;
  } else {
    ++counts->publicSeen;
    counts->publicSent += sent;
  }

  BuildTails(found, Settings.Origin, area.primary, seenBy, pathList, Settings.PointNet,
             &b->FullTail, &b->StrippedTail);

  uint8_t header[kPackedHeaderMax];
  uint16_t headerLen = BuildPackedHeader(header, MsgHdr);
  SetPackedOrig(header, area.primary);
  std::string kludges;
  CtrlToLines(&kludges, b->CtrlBuf.data());
  std::string areaLine = MakeAreaLine(area.tag);
  // Measured once, as C strings, for all of the message's copies.
  std::string_view areaPiece(areaLine.c_str()), kludgePiece(kludges.c_str());
  std::string_view fullPiece(b->FullTail.c_str()), strippedPiece(b->StrippedTail.c_str());
  std::string_view textPiece(b->TextBuf.data(), TextLen);

  WriteBack& wb = backs->pending.emplace_back();
  wb.seq = backs->nextSeq++;
  wb.number = MsgNumber;
  wb.uid = MsgMsgnToUid(CurrentArea, MsgNumber);
  wb.forwardedId = forwardedId;
  for (size_t i = 0; i < recipients.items.size(); ++i) {
    const NodeAddr& to = recipients.items[i];
    SetPackedDest(header, to);
    bool ownPoint =
        PointNumberOf(to, Settings.Address) != 0 || PointNumberOf(to, area.primary) != 0;
    std::string_view tail = ownPoint ? fullPiece : strippedPiece;
    const PacketEntry* packet = ChoosePacket(area.primary, to, 'O');
    if (packet == nullptr) {
      ConsoleAndLog("Error: msg n. %lu not written for %s !\n",
                    static_cast<unsigned long>(MsgNumber), FormatAddress(to).c_str());
      MarkFailed(backs, &wb);
      continue;
    }
    // The control-line scan measured the text up to its first zero byte: TextLen holds none.
    OutboxAdd(*packet, header, headerLen, areaPiece, kludgePiece, textPiece, tail,
              CopyTag{backs->area, wb.seq, static_cast<uint16_t>(i), to});
  }

  // What becomes of the message waits until its copies are on disk.
  wb.hdr = MsgHdr;
  if (area.passThru || (MsgHdr.attr & MSGKILL)) {
    wb.kind = WriteBackKind::Kill;
  } else if (area.baseType == MSGTYPE_SDM) {
    wb.kind = WriteBackKind::RewriteSdm;
    wb.textLen = TextLen;
    wb.tail = b->FullTail;
    wb.ctrl = b->CtrlBuf.data();
    backs->pendingBytes += wb.Bytes();
  } else {
    wb.kind = WriteBackKind::MarkSquish;
  }
}

void ApplyWriteBack(const AreaRec& area, HAREA handle, WriteBack* wb, char* text) {
  if (wb->failed) return;
  // Kills renumber a Squish base; a *.MSG number is its file's number and stays.
  dword n = area.baseType == MSGTYPE_SDM ? wb->number : MsgUidToMsgn(handle, wb->uid, UID_EXACT);
  // A Squish message that another program removed since (a packer, a purge) is gone already.
  if (n == 0 && area.baseType != MSGTYPE_SDM) return;
  switch (wb->kind) {
    case WriteBackKind::Kill:
      if (MsgKillMsg(handle, n) != 0 && !MsgRemovedSinceRead(handle)) {
        ConsoleAndLog("Error killing msg n. %lu\n", static_cast<unsigned long>(n));
        ReportMsgApiError();
      }
      break;
    case WriteBackKind::RewriteSdm:
      WriteBackSdm(handle, wb, n, text);
      break;
    case WriteBackKind::MarkSquish:
      WriteBackSquish(handle, wb, n);
      break;
  }
}
