// OVA support of the guest core: the OVF descriptor writer (libxml2), the
// member names of an exported guest, the disk converter into a
// stream-optimised VMDK image at a byte offset of an archive, the working
// folders on this host's volumes and the hand-over of a finished file to
// the requesting host.
//
// Volumes are the file systems mounted at <root>/volumeN; each one's
// temporary folder is <volume>/@tmp (made when missing).
//
// Every call answers 0 on success and a negative value on failure; nothing
// is thrown. vDiskConvertTo and UploadFileToTargetHost can be made to fail
// through the failure switch (qxc/faults.h) under their names.
//
// Thread safety: any thread; the running-child slot (OvaChildPid) holds the
// one child program of the calling process that a cancel should stop.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace UlvoQXC {

namespace Ovf {

// The guest name made safe for member and file names: "/" and NUL dropped,
// leading dots dropped, at most 80 bytes (never cutting a UTF-8 sequence),
// "guest" when nothing is left. Every member name built from it stays
// within the 99 characters of a tar header name.
std::string OvfVmNameTruncate(const std::string& name);

// The printf pattern of the disk member names of a guest: the truncated
// name (any "%" doubled) followed by "-disk%d.vmdk".
std::string OvfDiskTemplateNameGenerator(const std::string& name);

// The name of disk member n (from 1) of a guest.
std::string OvfDiskMemberName(const std::string& name, int n);

// Writes the OVF descriptor of a guest: References naming each exported
// disk member, a DiskSection with each disk's capacity and a VirtualSystem
// with the guest's name, CPUs, memory and disks. Exported disks are the
// guest's disks without dummy and meta disks, in vDiskList order.
class OvfWriter {
 public:
  OvfWriter(const std::string& guest_id, const std::string& path)
      : guest_id_(guest_id), path_(path) {}
  // 0 when the file was written (replacing any file of that name that is
  // not a link), negative otherwise.
  int write();

 private:
  std::string guest_id_;
  std::string path_;
};

}  // namespace Ovf

// The pid of the child program an OVA call of this process is waiting for
// (0 when none); read from a signal handler to stop just that child.
pid_t OvaChildPid();

// Runs argv (no shell) with root ids, the child recorded as OvaChildPid
// while it runs; the standard output and error go to `out` (at most
// 1 MiB) when given, and each line to `on_line`. Exit code, or -1 (also
// for a child ended by a signal).
int OvaRunChild(const std::vector<std::string>& argv, std::string* out,
                const std::function<void(const std::string&)>& on_line = nullptr);

// Converts disk `id` into a stream-optimised VMDK (`format` must be
// "vmdk"; qemu-img convert -p into a temporary file beside the archive)
// and copies the image into `archive` at byte `offset` (the archive is not
// truncated). `progress` gets the bytes of the disk converted so far.
// `progress_file` (optional) gets the converter's progress lines.
int vDiskConvertTo(const std::string& id, const std::string& archive, const std::string& format,
                   const std::function<void(unsigned long long)>& progress,
                   const std::string& progress_file, unsigned long long offset,
                   const std::string& image_name);

namespace Utils {

// A temporary folder (real path) on a volume of this host with at least
// `bytes` free: 0; -2 when no volume has room; -1 on other failures.
int GetVolumeTmpDir(unsigned long long bytes, std::string& dir);

// One volume of this host ("/volumeN", a NAS path): its free bytes and
// its temporary folder (real path). 0, or -1 for a path that is not one of
// this host's volumes.
int VolumeInfoGet(const std::string& volume, unsigned long long& free_bytes, std::string& tmp_dir);

// True for "/volumeN" (N 1..999) that is a folder of this host's root and
// not a link.
bool IsHostVolume(const std::string& volume);

// Makes `path` available on host `host_id` and gives the upload task id it
// is kept under there. This host: the file is registered in place. Another
// host: a multipart upload to its "ULVO.QXC.Utils" "upload" with the cluster
// credential; `progress` gets the percentage sent.
int UploadFileToTargetHost(const std::string& host_id, const std::string& path,
                           std::string& task_id, const std::function<void(int)>& progress);

// %XX decoded ("+" kept); false for a broken escape.
bool UrlDecode(const std::string& in, std::string& out);

}  // namespace Utils
}  // namespace UlvoQXC
