// OVA support of the guest core: the OVF descriptor writer (libxml2), the
// member names of an exported guest, the disk converter into a
// stream-optimised VMDK image at a byte offset of an archive and the
// hand-over of a finished file to the requesting host. The child programs
// it runs (guestlib/instance/child_run.h) and the volumes' working folders
// (guestlib/records/host_volume.h) come with it.
//
// Every call answers 0 on success and a negative value on failure; nothing
// is thrown. vDiskConvertTo and UploadFileToTargetHost can be made to fail
// through the failure switch (qxc/store/faults.h) under their names.
//
// Thread safety: any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "guestlib/instance/child_run.h"
#include "guestlib/records/host_volume.h"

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
