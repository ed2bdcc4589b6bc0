// SPDX-License-Identifier: GPL-2.0-or-later
#include "halbo/batchlog.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "common/report.h"
#include "halbo/msgapi_report.h"
#include "halbo/outbound.h"
#include "halbo/packet.h"
#include "msgapi/crc32c.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

// Note layout, little-endian:
//   "HB" | kind (u8: 'I' packets before, 'S' settled) | batch (u32) | count (u32) | items
//   packet: path length (u16) | path | device (u64) | inode (u64) | size (u64) | created (u8)
//   area:   type (u16) | path length (u16) | path | has mark (u8) | mark (u32) | count (u32) |
//           count times: kind (u8) | id (u32) | check (u32)
constexpr char kMagic[] = "HB";
constexpr size_t kMaxItems = 1u << 24;

void Put(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutText(std::string* out, const std::string& s) {
  Put(out, s.size(), 2);
  *out += s;
}

// Reads fields off a note, every read checked against its end.
struct Reader {
  std::string_view in;
  size_t at = 0;
  bool ok = true;
  uint64_t Get(int bytes) {
    if (!ok || in.size() - at < static_cast<size_t>(bytes)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t{static_cast<uint8_t>(in[at + i])} << (8 * i);
    at += static_cast<size_t>(bytes);
    return v;
  }
  std::string Text() {
    size_t n = static_cast<size_t>(Get(2));
    if (!ok || in.size() - at < n) {
      ok = false;
      return std::string();
    }
    std::string s(in.substr(at, n));
    at += n;
    return s;
  }
};

std::string Head(char kind, uint32_t batch, size_t count) {
  std::string out(kMagic, 2);
  out.push_back(kind);
  Put(&out, batch, 4);
  Put(&out, count, 4);
  return out;
}

// Cuts one packet back to its length before the batch, if it is still the file the batch wrote
// into; a packet the batch made, with nothing of an earlier batch in it, goes.
bool CutBack(const PacketBefore& p, BatchRecovery* done, bool* removed) {
  FileInfo info;
  FileError why = FileError::None;
  int fd = OpenShared(p.path, FileAccess::ReadWrite, FileShare::DenyReadWrite,
                      FileCreate::Existing, 0, kOpenRetries, &info, &why);
  if (fd < 0) {
    // Taken away by a packer or mailer since: what it held has gone on its way.
    if (why == FileError::NotFound) return true;
    ++done->changed;
    ConsoleAndLog(
        "Packet %s, which an interrupted run was writing, cannot be opened: what it wrote there "
        "may go out twice\n",
        p.path.c_str());
    return true;
  }
  bool same = info.device == p.device && info.inode == p.inode && info.size >= p.size;
  if (!same) {
    FileClose(fd);
    ++done->changed;
    ConsoleAndLog(
        "Packet %s has changed since an interrupted run wrote to it: it is left as it is, and "
        "what it holds of that run may go out twice\n",
        p.path.c_str());
    return true;
  }
  if (p.created && p.size == kPacketHeaderSize + 2) {
    FileClose(fd);
    if (!RemoveExact(p.path)) return false;
    *removed = true;
    ++done->cutBack;
    return true;
  }
  bool ok = true;
  if (info.size > p.size) {
    ok = CutPacketBack(fd, p.size) && FileSync(fd);
    if (ok) ++done->cutBack;
  }
  return FileClose(fd) && ok;
}

// Settles one area again: every message that is still there and not yet as settling leaves it.
// Returns false only when the area was written and that failed.
bool SettleArea(const AreaSettlement& a, BatchRecovery* done) {
  HAREA area = MsgOpenArea(a.path.c_str(), MSGAREA_NORMAL, a.type);
  if (area == nullptr) {
    // Gone or renamed since: its messages are no longer this run's to settle.
    if (msgapierr != MERR_NOENT) ReportMsgApiError();
    return true;
  }
  if (MsgLock(area) != 0) {
    ReportMsgApiError();
    MsgCloseArea(area);
    return false;
  }
  bool squish = a.type != MSGTYPE_SDM;
  bool ok = true;
  for (const Settlement& s : a.messages) {
    dword n = squish ? MsgUidToMsgn(area, s.id, UID_EXACT) : s.id;
    if (n == 0) continue;
    HMSG msg = MsgOpenMsg(area, MOPEN_READ, n);
    if (msg == nullptr) continue;
    XMSG x{};
    dword got = MsgReadMsg(msg, &x, 0, 0, nullptr, 0, nullptr);
    MsgCloseMsg(msg);
    if (got == static_cast<dword>(-1)) continue;
    // A *.MSG number that another message has taken since is not this one.
    if (!squish && SdmIdentity(x) != s.check) continue;
    if (s.kind == SettleKind::Kill) {
      if (MsgKillMsg(area, n) != 0) {
        ok = false;
        continue;
      }
    } else {
      constexpr dword kDone = MSGSCANNED | MSGSENT;
      if ((x.attr & kDone) == kDone) continue;
      x.attr |= kDone;
      HMSG w = MsgOpenMsg(area, MOPEN_WRITE, n);
      bool written = w != nullptr && MsgWriteMsg(w, 0, &x, nullptr, 0, 0, 0, nullptr) == 0;
      if (w != nullptr) MsgCloseMsg(w);
      if (!written) {
        ok = false;
        continue;
      }
    }
    ++done->settled;
  }
  if (squish && a.hasMark) {
    dword n = a.mark == 0 ? 0 : MsgUidToMsgn(area, a.mark, UID_PREV);
    if (n > MsgGetHighWater(area) && MsgSetHighWater(area, n) != 0) ok = false;
  }
  if (MsgUnlock(area) != 0) ok = false;
  if (MsgCloseArea(area) != 0) ok = false;
  if (!ok) ReportMsgApiError();
  return ok;
}

// The folder of a base path as an area line gives it, on the host.
std::string FolderOf(const AreaSettlement& a) {
  std::string path = HostPath(a.path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (a.type == MSGTYPE_SDM) return path;
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string EncodeIntent(uint32_t batch, const std::vector<PacketBefore>& packets) {
  std::string out = Head('I', batch, packets.size());
  for (const PacketBefore& p : packets) {
    PutText(&out, p.path);
    Put(&out, p.device, 8);
    Put(&out, p.inode, 8);
    Put(&out, p.size, 8);
    Put(&out, p.created ? 1 : 0, 1);
  }
  return out;
}

std::string EncodeSettled(uint32_t batch, const std::vector<AreaSettlement>& areas) {
  std::string out = Head('S', batch, areas.size());
  for (const AreaSettlement& a : areas) {
    Put(&out, a.type, 2);
    PutText(&out, a.path);
    Put(&out, a.hasMark ? 1 : 0, 1);
    Put(&out, a.mark, 4);
    Put(&out, a.messages.size(), 4);
    for (const Settlement& s : a.messages) {
      Put(&out, static_cast<uint8_t>(s.kind), 1);
      Put(&out, s.id, 4);
      Put(&out, s.check, 4);
    }
  }
  return out;
}

bool DecodeNote(std::string_view bytes, BatchNote* note) {
  *note = BatchNote{};
  if (bytes.size() < 3 || bytes.substr(0, 2) != std::string_view(kMagic, 2)) return false;
  char kind = bytes[2];
  if (kind != 'I' && kind != 'S') return false;
  Reader r{bytes, 3};
  note->intent = kind == 'I';
  note->batch = static_cast<uint32_t>(r.Get(4));
  size_t count = static_cast<size_t>(r.Get(4));
  if (!r.ok || count > kMaxItems) return false;
  for (size_t i = 0; i < count && r.ok; ++i) {
    if (note->intent) {
      PacketBefore p;
      p.path = r.Text();
      p.device = r.Get(8);
      p.inode = r.Get(8);
      p.size = r.Get(8);
      p.created = r.Get(1) != 0;
      note->packets.push_back(std::move(p));
      continue;
    }
    AreaSettlement a;
    a.type = static_cast<word>(r.Get(2));
    a.path = r.Text();
    a.hasMark = r.Get(1) != 0;
    a.mark = static_cast<UMSGID>(r.Get(4));
    size_t n = static_cast<size_t>(r.Get(4));
    if (!r.ok || n > kMaxItems || (a.type != MSGTYPE_SDM && a.type != MSGTYPE_SQUISH)) {
      return false;
    }
    for (size_t j = 0; j < n && r.ok; ++j) {
      Settlement s;
      uint64_t k = r.Get(1);
      s.kind = k == 2 ? SettleKind::Kill : SettleKind::Mark;
      s.id = static_cast<uint32_t>(r.Get(4));
      s.check = static_cast<uint32_t>(r.Get(4));
      if (k != 1 && k != 2) return false;
      a.messages.push_back(s);
    }
    note->areas.push_back(std::move(a));
  }
  return r.ok && r.at == bytes.size();
}

uint32_t SdmIdentity(const XMSG& hdr) {
  uint32_t crc = Crc32c(0, hdr.from, sizeof hdr.from);
  crc = Crc32c(crc, hdr.to, sizeof hdr.to);
  crc = Crc32c(crc, hdr.subj, sizeof hdr.subj);
  byte stamp[4] = {static_cast<byte>(hdr.date_written.date), static_cast<byte>(hdr.date_written.date >> 8),
                   static_cast<byte>(hdr.date_written.time), static_cast<byte>(hdr.date_written.time >> 8)};
  crc = Crc32c(crc, stamp, sizeof stamp);
  return Crc32c(crc, hdr.__ftsc_date, sizeof hdr.__ftsc_date);
}

bool FinishBatches(const std::vector<std::string>& notes, BatchRecovery* done) {
  *done = BatchRecovery{};
  std::vector<BatchNote> read;
  std::set<uint32_t> settled;
  for (const std::string& bytes : notes) {
    BatchNote n;
    if (!DecodeNote(bytes, &n)) continue;  // a block's CRC held: a note of another kind
    if (!n.intent) settled.insert(n.batch);
    read.push_back(std::move(n));
  }
  bool ok = true;
  std::vector<std::string> folders;
  bool removed = false;
  for (const BatchNote& n : read) {
    if (n.intent) {
      if (settled.count(n.batch) != 0) continue;  // its packets were all on disk
      for (const PacketBefore& p : n.packets) ok = CutBack(p, done, &removed) && ok;
      continue;
    }
    for (const AreaSettlement& a : n.areas) {
      ok = SettleArea(a, done) && ok;
      std::string folder = FolderOf(a);
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(folder);
      }
    }
  }
  // Durable before the journal that says all this goes.
  if (removed && !PacketFolder().empty() && !SyncDirectory(PacketFolder())) ok = false;
  std::vector<uint64_t> systems;
  for (const std::string& folder : folders) {
    uint64_t system = 0;
    bool known = FileSystemOf(folder, &system);
    if (known && std::find(systems.begin(), systems.end(), system) != systems.end()) continue;
    if (known) systems.push_back(system);
    if (IsDirectory(folder) && !SyncFileSystemOf(folder)) ok = false;
  }
  return ok;
}
