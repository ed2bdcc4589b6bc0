// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/runfile.h"

#include <cstdio>
#include <cstring>

#include "common/report.h"
#include "halbo/outbound.h"
#include "msgapi/crc32c.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/syscount.h"

namespace {

constexpr char kMagic[] = "HALBO CLOCK ";
constexpr size_t kMagicSize = sizeof kMagic - 1;
constexpr size_t kCheckedSize = kMagicSize + 16;  // what the CRC covers

int g_fd = -1;
uint64_t g_size = 0;  // the file's length, as opened and as written since
std::string g_path;

bool HexDigits(std::string_view text, uint64_t* value) {
  uint64_t v = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    v = v << 4 | static_cast<uint64_t>(digit);
  }
  *value = v;
  return true;
}

[[noreturn]] void GiveUp() {
  ConsoleAndLog(
      "Another run of Halbo still holds %s after %u minutes: this run ends, and leaves every area "
      "and packet as it is\n",
      g_path.c_str(), static_cast<unsigned>(kRunWaitMillis / 60000));
  ExitProcess(kExitRunInUse);
}

void GoOnWithout(const std::string& path) {
  ConsoleAndLog(
      "Error: %s cannot be opened or locked: this run is not kept apart from another run at "
      "once, and waits for its packet names at its end\n",
      path.c_str());
}

}  // namespace

std::string EncodeKeptClock(uint64_t value) {
  char record[kKeptRecordSize + 1];
  std::snprintf(record, sizeof record, "%s%016llX", kMagic, static_cast<unsigned long long>(value));
  uint32_t crc = Crc32c(0, record, kCheckedSize);
  std::snprintf(record + kCheckedSize, sizeof record - kCheckedSize, " %08lX\n",
                static_cast<unsigned long>(crc));
  return std::string(record, kKeptRecordSize);
}

KeptClock DecodeKeptClock(std::string_view bytes, uint64_t fileSize) {
  KeptClock kept;
  if (fileSize == 0) return kept;
  kept.state = KeptState::Damaged;
  if (fileSize != kKeptRecordSize || bytes.size() != kKeptRecordSize) return kept;
  uint64_t value = 0, crc = 0;
  if (bytes.substr(0, kMagicSize) != kMagic || !HexDigits(bytes.substr(kMagicSize, 16), &value) ||
      bytes[kCheckedSize] != ' ' || !HexDigits(bytes.substr(kCheckedSize + 1, 8), &crc) ||
      bytes[kKeptRecordSize - 1] != '\n' || Crc32c(0, bytes.data(), kCheckedSize) != crc ||
      value > kKeptClockMax) {
    return kept;
  }
  kept.state = KeptState::Valid;
  kept.value = value;
  return kept;
}

void TakeRunLock() {
  const std::string& folder = PacketFolder();
  // No packet can be made there either: nothing to keep apart.
  if (folder.empty()) return;
  SysGroupScope scope(SysGroup::Packets);
  std::string path = folder + "/" + kRunFileName;
  // Only a regular file: a device or a FIFO of that name is never opened, let alone written.
  FileKind kind = KindOfFile(path);
  FileInfo info;
  int fd = -1;
  if (kind == FileKind::Missing || kind == FileKind::Regular) {
    fd = FileOpenExact(path, FileAccess::ReadWrite, FileShare::DenyNone, FileCreate::IfMissing,
                       0600, nullptr, &info);
  }
  if (fd < 0) {
    GoOnWithout(path);
    return;
  }
  // A new one is the node user's alone, as the tosser makes its files, whatever the umask.
  if (info.size == 0 && info.mode != 0600) FileSetMode(fd, 0600);
  g_path = path;
  LockResult lock = FileLockRange(fd, 0, 0, true);
  if (lock == LockResult::Busy) {
    ConsoleAndLog("Another run of Halbo holds %s: this run waits until it ends, at most %u minutes\n",
                  path.c_str(), static_cast<unsigned>(kRunWaitMillis / 60000));
    // The waits are counted, not read off the clock, so that a clock set back cannot make them
    // endless.
    for (uint32_t waited = 0; lock == LockResult::Busy; waited += kRunPollMillis) {
      if (waited >= kRunWaitMillis) GiveUp();
      SleepMillis(kRunPollMillis);
      lock = FileLockRange(fd, 0, 0, true);
    }
    // The run before may have written the value since this one opened the file.
    if (lock == LockResult::Ok && !FileLength(fd, &info.size)) lock = LockResult::Error;
  }
  if (lock != LockResult::Ok) {
    FileClose(fd);
    g_path.clear();
    GoOnWithout(path);
    return;
  }
  g_fd = fd;
  g_size = info.size;
}

KeptClock ReadKeptClock() {
  KeptClock kept;
  if (g_fd < 0) return kept;
  SysGroupScope scope(SysGroup::Packets);
  char bytes[kKeptRecordSize];
  size_t got = 0;
  // A file of any other size is damaged as it stands: it is not read at all.
  if (g_size == kKeptRecordSize && !FileReadAt(g_fd, 0, bytes, sizeof bytes, &got)) got = 0;
  kept = DecodeKeptClock(std::string_view(bytes, got), g_size);
  if (kept.state == KeptState::Damaged) {
    ConsoleAndLog(
        "The packet-name clock kept in %s is damaged: names start from the clock and the names "
        "of the waiting packets\n",
        g_path.c_str());
  }
  return kept;
}

bool WriteKeptClock(uint64_t value) {
  if (g_fd < 0) return false;
  SysGroupScope scope(SysGroup::Packets);
  std::string record = EncodeKeptClock(value);
  if (!FileWriteAt(g_fd, 0, record.data(), record.size())) return false;
  // What a damaged file held beyond the record goes, so that the file reads as one record.
  if (g_size > record.size() && !FileResize(g_fd, record.size())) return false;
  g_size = record.size();
  return FileSync(g_fd);
}

const std::string& RunFilePath() {
  return g_path;
}

void ReleaseRunFile() {
  if (g_fd >= 0) FileClose(g_fd);
  g_fd = -1;
  g_size = 0;
  g_path.clear();
}
