// SPDX-License-Identifier: GPL-2.0-or-later
#include "fuzz_util.h"

#include <cstdlib>
#include <vector>

#include "platform/dir.h"
#include "platform/file.h"

const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/halbo-fuzz-";
    for (int i = 0;; ++i) {
      std::string candidate = base + std::to_string(std::rand()) + std::to_string(i);
      if (MakeDirectory(candidate)) return candidate;
    }
  }();
  return dir;
}

void ClearScratch() {
  for (const std::string& name : FindFiles(ScratchDir(), "*")) {
    RemoveFile(ScratchDir() + "/" + name);
  }
}

void PutFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = FileOpen(path, FileAccess::Write, FileShare::DenyNone, FileCreate::Truncate);
  if (fd < 0) std::abort();
  if (size > 0 && !FileWriteAt(fd, 0, data, size)) std::abort();
  FileClose(fd);
}

std::string ReadBack(const std::string& path) {
  std::string bytes;
  int fd = FileOpen(path, FileAccess::Read, FileShare::DenyNone, FileCreate::Existing);
  if (fd < 0) return bytes;
  char buf[4096];
  size_t got = 0;
  for (uint64_t at = 0; FileReadAt(fd, at, buf, sizeof buf, &got) && got > 0; at += got) {
    bytes.append(buf, got);
  }
  FileClose(fd);
  return bytes;
}

void CheckNumbering(HAREA area, dword n) {
  UMSGID uid = MsgMsgnToUid(area, n);
  if (uid == 0 || uid == 0xFFFFFFFFu) return;  // no message, or one that says it has none
  for (word type : {word{UID_EXACT}, word{UID_NEXT}, word{UID_PREV}}) {
    if (MsgUidToMsgn(area, uid, type) != n) std::abort();  // UMSGIDs ascend with the numbers
  }
}

long ReadWhole(HAREA area, dword n) {
  HMSG msg = MsgOpenMsg(area, MOPEN_READ, n);
  if (msg == nullptr) return -1;
  CheckNumbering(area, area->cur_msg);
  dword textLen = MsgGetTextLen(msg), ctrlLen = MsgGetCtrlLen(msg);
  // Lengths come from damaged files: read at most what a caller like the scan would.
  if (textLen > 65536) textLen = 65536;
  if (ctrlLen > 4096) ctrlLen = 4096;
  std::vector<byte> text(textLen + 1), ctrl(ctrlLen + 1);
  XMSG x{};
  dword got = MsgReadMsg(msg, &x, 0, textLen, text.data(), ctrlLen, ctrl.data());
  // A second read from the middle, as a caller reading in pieces does.
  if (got != dword(-1) && textLen > 2)
    MsgReadMsg(msg, nullptr, textLen / 2, 16, text.data(), 0, nullptr);
  MsgCloseMsg(msg);
  // Every UMSGID a message names is looked up, whatever a damaged base put there.
  if (got != dword(-1)) {
    for (UMSGID uid : {x.umsgid, x.replyto, x.replies[0], x.replies[8]}) {
      for (word type : {word{UID_EXACT}, word{UID_NEXT}, word{UID_PREV}}) {
        MsgUidToMsgn(area, uid, type);
      }
    }
  }
  return got == dword(-1) ? -1 : static_cast<long>(got);
}
