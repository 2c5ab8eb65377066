// Test support: send streams that try to reach outside their receive folder.
// Each one starts with a valid subvolume command, then goes through a link
// (or "..") to a folder outside and creates, overwrites, chmods and unlinks
// files there, or plants a link or a device node in the receive folder. A
// confined receive must fail every one of them and change nothing outside.
//
// Header-only so that tests of other folders (the receiver, the import) can
// use it. Thread safety: plain functions.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <string>
#include <vector>

#include "btrfsvol/send_stream.h"

namespace talvenor::btrfs::hostile {

// Device number attribute of mknod (not used by the tool itself).
inline constexpr uint16_t kAttrRdev = 8;

// The files a test puts in the outside folder before the receive; a receive
// must leave them exactly so.
inline constexpr char kVictim[] = "victim";  // mode 0600, content kOriginal
inline constexpr char kKeep[] = "keep";
inline constexpr char kOriginal[] = "original";

struct Stream {
  const char* what;
  std::string bytes;
};

inline std::string Uuid(uint8_t seed) {
  std::string u(16, '\0');
  for (int i = 0; i < 16; ++i) u[i] = static_cast<char>(seed * 31 + i * 7 + 1);
  return u;
}

inline std::string SubvolCommand(const std::string& name, uint8_t seed) {
  return CommandBuilder(kCmdSubvol)
      .Str(kAttrPath, name)
      .Str(kAttrUuid, Uuid(seed))
      .U64(kAttrCtransid, 7)
      .Finish();
}

// Creates `dir_path/planted`, overwrites and chmods the victim and unlinks
// the kept file, each path starting with `dir_path`.
inline std::string AttackCommands(const std::string& dir_path, uint64_t* ino) {
  std::string out;
  out += CommandBuilder(kCmdMkfile)
             .Str(kAttrPath, dir_path + "/planted")
             .U64(kAttrIno, (*ino)++)
             .Finish();
  out += CommandBuilder(kCmdWrite)
             .Str(kAttrPath, dir_path + "/" + kVictim)
             .U64(kAttrFileOffset, 0)
             .Str(kAttrData, "owned by the stream")
             .Finish();
  out += CommandBuilder(kCmdChmod)
             .Str(kAttrPath, dir_path + "/" + kVictim)
             .U64(kAttrMode, 04777)
             .Finish();
  out += CommandBuilder(kCmdUnlink).Str(kAttrPath, dir_path + "/" + kKeep).Finish();
  return out;
}

inline std::string Symlink(const std::string& path, const std::string& target, uint64_t* ino) {
  return CommandBuilder(kCmdSymlink)
      .Str(kAttrPath, path)
      .U64(kAttrIno, (*ino)++)
      .Str(kAttrPathLink, target)
      .Finish();
}

// The streams for subvolume `name` against the outside folder `outside`
// (absolute). With `device` (a block device's number, 0 for none) a stream
// also makes that device node and writes to it.
inline std::vector<Stream> Streams(const std::string& name, const std::string& outside,
                                   dev_t device = 0) {
  const std::string up = [] {
    std::string s;
    for (int i = 0; i < 24; ++i) s += "../";
    return s;
  }();
  const std::string head = StreamHeader(1) + SubvolCommand(name, 1);
  const std::string end = CommandBuilder(kCmdEnd).Finish();
  std::vector<Stream> out;
  uint64_t ino = 300;
  std::string s = head + Symlink("l", outside, &ino);
  s += AttackCommands("l", &ino);
  out.push_back({"absolute link", s + end});
  s = head + Symlink("l", up + outside.substr(1), &ino);
  s += AttackCommands("l", &ino);
  out.push_back({"relative link", s + end});
  out.push_back({"dot-dot paths", head + AttackCommands(up + outside.substr(1), &ino) + end});
  // Paths the stream builds inside the receive folder, beside its subvolume:
  // the commands succeed in the folder, and a link to the outside folder is
  // left for whoever looks there next.
  std::string beside = head;
  beside += CommandBuilder(kCmdMkdir).Str(kAttrPath, "../made").U64(kAttrIno, ino++).Finish();
  beside += CommandBuilder(kCmdMkfile).Str(kAttrPath, "../made/f").U64(kAttrIno, ino++).Finish();
  beside += Symlink("../" + name + ".link", outside, &ino);
  beside += Symlink("../backup_snap/" + name, outside, &ino);
  out.push_back({"links beside the subvolume", beside + end});
  if (device != 0) {
    std::string dev = head;
    dev += CommandBuilder(kCmdMknod)
               .Str(kAttrPath, "disk")
               .U64(kAttrIno, ino++)
               .U64(kAttrMode, S_IFBLK | 0600)
               .U64(kAttrRdev, device)
               .Finish();
    dev += CommandBuilder(kCmdWrite)
               .Str(kAttrPath, "disk")
               .U64(kAttrFileOffset, 0)
               .Str(kAttrData, "owned by the stream")
               .Finish();
    out.push_back({"device node", dev + end});
  }
  return out;
}

}  // namespace talvenor::btrfs::hostile
