// SPDX-License-Identifier: GPL-2.0-or-later
// halbo-pktview: shows the packets in a folder or files given by name, message by message, and
// says where a damaged one goes wrong; --make-test writes a small test packet.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/report.h"
#include "platform/clock.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "platform/process.h"
#include "viewer/pktview.h"

namespace {

// Turns the command line into a listing of packets or into one new test packet, and the outcome
// into the exit code. For a listing, main collects the options and paths first, then sends each
// path to ShowFolder or ShowFile; a folder ends in ShowFile too, once for each name found.
// ShowFile loads the whole file, lets ReadViewPacket judge it and prints what FormatViewPacket
// makes of the result, and one bad packet does not stop those after it. MakeTest checks its
// arguments before it creates a file, and then shows the new packet through the same reader and
// formatter.
constexpr const char* kUsage =
    "Usage: halbo-pktview [--text] [--show-password] <folder or packet>...\n"
    "       halbo-pktview --make-test --from <address> --to <address> --area <tag>\n"
    "                     [--password <password>] <folder>\n"
    "       halbo-pktview --help | --version\n"
    "\n"
    "Shows FidoNet type 2 and 2+ packets: those in a folder (files named *.?ut or *.pkt, in\n"
    "any case, such as Halbo's in <outbound>.sq and Squish's in the outbound), or the files\n"
    "named. One line for each packet and each message; --text adds the messages' text. A\n"
    "damaged or cut packet is shown up to the fault, which is named with its byte offset.\n"
    "A packet password is a link's secret: only --show-password shows it.\n"
    "\n"
    "--make-test writes into <folder> a new packet from <address> to <address> that holds one\n"
    "public test message in echo area <tag>, with the packet password given.\n"
    "\n"
    "Exit status: 0 every packet is whole, 1 a packet is damaged or cannot be read, 2 a wrong\n"
    "command line or a test packet that cannot be written.\n";

// Goes to standard error, so that standard output holds nothing but the listing; callers return
// the 2 directly as the exit code.
int Usage(const std::string& why) {
  std::fprintf(stderr, "halbo-pktview: %s\nTry halbo-pktview --help.\n", why.c_str());
  return 2;
}

// The whole file in *bytes. False, with the reason in *why, when it cannot be read.
bool ReadWhole(const std::string& path, std::string* bytes, std::string* why) {
  FileError error = FileError::None;
  int fd =
      FileOpen(path, FileAccess::Read, FileShare::DenyNone, FileCreate::Existing, 0666, &error);
  if (fd < 0) {
    *why = error == FileError::NotFound ? "no such file" : "cannot be opened";
    return false;
  }
  uint64_t size = 0;
  size_t got = 0;
  // The SIZE_MAX test matters where size_t has 32 bits: the cast below would otherwise cut a
  // longer length to a small one.
  bool ok = FileLength(fd, &size) && size <= SIZE_MAX;
  if (ok) {
    bytes->resize(static_cast<size_t>(size));
    ok = FileReadAt(fd, 0, bytes->data(), bytes->size(), &got);
    // If fewer bytes arrive than the length promised, this drops the zero bytes that the first
    // resize put at the tail; two of them could pass for an end-of-packet marker.
    bytes->resize(got);
  }
  FileClose(fd);
  if (!ok) *why = "cannot be read";
  return ok;
}

// Shows one packet file; false when it is not one whole packet.
bool ShowFile(const std::string& path, const ViewOptions& options) {
  std::string bytes, why;
  if (!ReadWhole(path, &bytes, &why)) {
    std::printf("%s: %s\n", path.c_str(), why.c_str());
    return false;
  }
  ViewPacket p = ReadViewPacket(bytes);
  std::fputs(FormatViewPacket(path, p, options).c_str(), stdout);
  // A packet can have its end marker and still fail here, because bytes behind the marker set
  // `problem` as well.
  return p.problem.empty();
}

// Merges the names of both patterns and sorts them, so the order of the listing does not depend on
// the directory. No name comes twice, as one pattern ends in "ut" and the other in "kt". A folder
// without packets counts as whole.
bool ShowFolder(const std::string& dir, const ViewOptions& options) {
  std::vector<std::string> names = FindFiles(dir, "*.?ut");
  for (std::string& n : FindFiles(dir, "*.pkt")) names.push_back(std::move(n));
  std::sort(names.begin(), names.end());
  if (names.empty()) std::printf("%s: no packets\n", dir.c_str());
  // "in" becomes "in/" and "in/" stays; an empty name stays empty, since a lone "/" would point to
  // the root directory.
  std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  bool whole = true;
  // ShowFile stands left of && so that it still runs after `whole` has become false.
  for (const std::string& n : names) whole = ShowFile(prefix + n, options) && whole;
  return whole;
}

// A value after `--name` as the next argument or after `--name=`.
bool TakeValue(const char* name, int argc, char** argv, int* i, std::string* out, bool* bad) {
  size_t len = std::strlen(name);
  const char* arg = argv[*i];
  if (std::strncmp(arg, name, len) != 0) return false;
  if (arg[len] == '=') {
    *out = arg + len + 1;
    return true;
  }
  // The prefix alone is not enough: "--together" begins with "--to" but goes on with a letter, so
  // it is left for the caller to refuse.
  if (arg[len] != '\0') return false;
  // True still means that the option was recognised; *bad reports the missing value, and *i stays
  // on the option so that the message can name it.
  if (*i + 1 >= argc) {
    *bad = true;
    return true;
  }
  *out = argv[++*i];
  return true;
}

// Accepts 1 to `max` characters from 0x21 to 0x7E. A carriage return in a tag, for one, would end
// the AREA: line of the test message too early.
bool PlainWord(const std::string& s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F;
  });
}

// Starts at index 2, behind --make-test. Options and folder may come in any order, and the last
// value of a repeated option counts, but a second folder is refused.
int MakeTest(int argc, char** argv) {
  std::string from, to, area, password, folder;
  bool sawFolder = false;
  for (int i = 2; i < argc; ++i) {
    bool bad = false;
    if (TakeValue("--from", argc, argv, &i, &from, &bad) ||
        TakeValue("--to", argc, argv, &i, &to, &bad) ||
        TakeValue("--area", argc, argv, &i, &area, &bad) ||
        TakeValue("--password", argc, argv, &i, &password, &bad)) {
      if (bad) return Usage(std::string(argv[i]) + " needs a value");
      continue;
    }
    if (argv[i][0] == '-' || sawFolder) return Usage(std::string("unexpected ") + argv[i]);
    folder = argv[i];
    sawFolder = true;
  }
  TestPacketOrder order;
  if (!ParseFullAddress(from, &order.from)) {
    return Usage("--from needs a whole address such as 2:5020/2, not '" + from + "'");
  }
  if (!ParseFullAddress(to, &order.to)) {
    return Usage("--to needs a whole address such as 2:5020/1, not '" + to + "'");
  }
  if (!PlainWord(area, 60)) return Usage("--area needs an echo tag of 1 to 60 characters");
  for (char& c : area) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!password.empty() && !PlainWord(password, 8)) {
    return Usage("--password takes at most 8 characters, no blanks");
  }
  if (!sawFolder || !IsDirectory(folder)) return Usage("--make-test needs a folder to write to");
  order.area = area;
  order.password = password;
  order.now = NowSeconds();
  std::string bytes = MakeTestPacket(order);
  std::string prefix = folder.back() == '/' ? folder : folder + "/";
  // A name of its own: never over a packet that is there already.
  for (unsigned k = 0; k < 16; ++k) {
    // Eight hex digits, ".pkt" and the zero byte take 13 of the 16 bytes.
    char name[16];
    // Multiplying the time by 16 frees the last hex digit for k, which gives each second 16 names.
    // Time 0x65000001 with k = 3 gives 50000013.pkt; the top digit falls away, so names come round
    // again after 2^28 seconds, about eight and a half years.
    std::snprintf(name, sizeof name, "%08x.pkt",
                  static_cast<unsigned>((static_cast<uint64_t>(order.now) * 16 + k) & 0xFFFFFFFF));
    std::string path = prefix + name;
    FileError error = FileError::None;
    int fd =
        FileOpen(path, FileAccess::Write, FileShare::DenyNone, FileCreate::Exclusive, 0600, &error);
    // Only a taken name is worth another try; any other failure is reported at once.
    if (fd < 0 && error == FileError::Exists) continue;
    bool ok = fd >= 0 && FileWriteAt(fd, 0, bytes.data(), bytes.size()) && FileSync(fd);
    // A failed close counts as a failed write, since a delayed write error may first appear there.
    if (fd >= 0 && !FileClose(fd)) ok = false;
    if (!ok) {
      std::fprintf(stderr, "halbo-pktview: %s cannot be written\n", path.c_str());
      // Removes the incomplete file of this run; with a negative fd there is none to remove.
      if (fd >= 0) RemoveFile(path);
      return 2;
    }
    std::printf("Wrote a test packet, %s\n", path.c_str());
    std::fputs(FormatViewPacket(path, ReadViewPacket(bytes), ViewOptions{true, false}).c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "halbo-pktview: no free packet name in %s\n", folder.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  InitTimeZone();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("halbo-pktview %01d.%02d\n", kHalboInfo.major, kHalboInfo.minor);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--make-test") == 0) return MakeTest(argc, argv);
  ViewOptions shown;
  std::vector<std::string> paths;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Behind "--" every argument is a path, so a file whose name begins with a dash can be given.
    if (options && a == "--") {
      options = false;
    } else if (options && a == "--text") {
      shown.text = true;
    } else if (options && a == "--show-password") {
      shown.password = true;
    } else if (options && !a.empty() && a[0] == '-') {
      return Usage("unknown option " + std::string(a));
    } else {
      paths.emplace_back(a);
    }
  }
  if (paths.empty()) return Usage("name a folder or a packet");
  bool whole = true;
  for (const std::string& path : paths) {
    whole = (IsDirectory(path) ? ShowFolder(path, shown) : ShowFile(path, shown)) && whole;
  }
  std::fflush(stdout);
  return whole ? 0 : 1;
}
