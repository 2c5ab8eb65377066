// Disk images that come from users: their format read from their own
// header, refused when they would make the converter open other files, and
// qemu-img run on them without root.
//
// What is refused (the reason in `why`):
// - qcow2 with a backing file, an external data file, or a version other
//   than 2 or 3;
// - VMDK as a text descriptor, as a sparse file of capacity 0 (its embedded
//   descriptor's extents would be read), with a parent (parentFileNameHint)
//   or with an embedded descriptor naming more than its own sparse extent;
//   old ESX sparse files ("COWD");
// - VHD differencing disks;
// - the formats of other disk programs (qed, vdi, dmg, parallels, bochs,
//   cloop, luks) and any format not in the caller's list.
// Anything without a known header is raw.
//
// The converter runs as the host setting converter_user (a name of the
// system's account database or "uid[:gid]", default "tvconvert", a system
// account made when missing and used by nothing else: neither the front's
// workers (worker_user) nor the guests' QEMU (qemu_user) may be it) with no
// supplementary groups, bounded in processor time, address space and wall
// time (ConverterLimits; a run past its time is killed with its process
// group and fails), no new privileges and only the files it is handed
// open: descriptor i of `fds` is /dev/fd/(3 + i) in the child. qemu-img
// opens "/dev/fd/N" anew, which checks the file's mode against the
// converter's ids (not the folders on the way): a file of root's that is
// not readable by others is handed to the converter account for the run
// (owner and mode put back afterwards); a file of another owner is read
// with that owner's user id. So the converter never reads what the file's
// owner could not.
//
// Every call answers 0 on success and a negative value on failure; nothing
// is thrown. Thread safety: any thread; a handed-over file is changed for
// the whole process while the run lasts.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace UlvoQXC {

// The formats taken from a user for a disk (P2V, disk images): raw,
// qcow2, vmdk, vpc (VHD), vhdx, vdi.
const std::vector<std::string>& UserImageFormats();

// The format of the image at bytes [offset, offset + length) of the open
// file `fd` (length 0: to the end of the file), read from its header. 0
// with `format`; -EINVAL with `why` when the image is refused or its format
// is not in `allowed`; -EIO when the file cannot be read.
int ImageHeaderFormat(int fd, uint64_t offset, uint64_t length,
                      const std::vector<std::string>& allowed, std::string& format,
                      std::string& why);

// The user and group ids a converter reading `fd` runs as (see above),
// and what the file needs to be readable by them. Restore() (or the
// destructor) puts a handed-over file back.
class ConverterReader {
 public:
  // 0, or -EACCES when the converter account cannot be found.
  int Prepare(int fd);
  void Restore();
  ~ConverterReader() { Restore(); }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  int fd_ = -1;
  bool changed_ = false;
  uid_t uid_ = 0, old_uid_ = 0;
  gid_t gid_ = 0, old_gid_ = 0;
  mode_t old_mode_ = 0;
};

// The converter account's ids (the default account made when missing).
// 0, or -EACCES when there is none or it is root, the front's worker
// account or the QEMU account.
int ConverterAccount(uid_t& uid, gid_t& gid);

// Bounds of one converter run.
struct ConverterLimits {
  unsigned long cpu_seconds = 120;        // RLIMIT_CPU (SIGXCPU, then SIGKILL)
  uint64_t memory_bytes = 4096ull << 20;  // RLIMIT_AS
  unsigned long wall_seconds = 120;       // then the run's group is killed
};

// The limits of a probe (info, map; host setting converter_probe_seconds,
// 120) or of a conversion (converter_convert_seconds, 21600): that many
// seconds of wall and of processor time; address space converter_memory_mb
// (4096) MiB.
ConverterLimits ConverterLimitsFor(bool conversion);

// Runs `argv` (argv[0] an absolute program path, no shell) as `uid`/`gid`
// with the open files `fds` (at most 16) as /dev/fd/3, /dev/fd/4, ...; its output and
// errors into `out`, within `limits`. The exit status (0 well; 128 + the
// signal that ended it, SIGXCPU past its processor time), -ETIMEDOUT when
// it ran past its wall time (killed), or another negative value when it
// could not start. Never runs as root: uid 0 is refused. Its working
// folder is the open folder `dir_fd` (entered before the ids change, so no
// path to it need be searchable; -1: the caller's).
int RunConverter(const std::vector<std::string>& argv, const std::vector<int>& fds, uid_t uid,
                 gid_t gid, std::string* out,
                 const ConverterLimits& limits = ConverterLimitsFor(false), int dir_fd = -1);

// The qemu-img source name of `format` read from /dev/fd/`child_fd`
// (`length` not 0: the byte range from `offset` read as a raw image): a
// "json:" name with the driver given and, for formats that may have one,
// no backing file.
std::string ImageSourceName(const std::string& format, int child_fd, uint64_t offset,
                            uint64_t length);

// Checks a user's image on the open file `fd` ([offset, offset+length),
// length 0: whole file): its header (ImageHeaderFormat with `allowed`),
// then `qemu-img info -f <format>` run as the converter reader, which must
// agree and name no backing file, data file or other extent. 0 with
// `format` and `info` (qemu-img's JSON, "format" and "virtual-size");
// -EINVAL with `why` when refused; -EIO when qemu-img fails.
int CheckUserImage(int fd, uint64_t offset, uint64_t length,
                   const std::vector<std::string>& allowed, std::string& format,
                   Json::Value& info, std::string& why);

// Opens a user's image file for reading as root: "/proc/<this pid>/fd/<n>"
// takes a copy of that open file; a path of a volume (<root>/volumeN/...)
// is opened beneath that volume's folder, any other path beneath the host
// root, with no link on the way (talvenor/beneath.h). Only regular files.
// The descriptor (close-on-exec) or negative (-ELOOP: a link on the way).
int OpenUserImage(const std::string& path);

}  // namespace UlvoQXC
