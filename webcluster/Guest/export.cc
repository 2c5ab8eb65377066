// Guest export to an OVA file ("export", body of "export_start"): the
// stopped guest's OVF descriptor and disks are written into one archive
// (Guest/ova_layout.h) in a temporary folder of a volume of this host, and
// the archive is handed to the requesting host, which keeps it under the
// upload task id the result carries. SIGTERM (task_stop) cancels it.
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Guest/guest.h"
#include "Guest/handler_util.h"
#include "Guest/ova_layout.h"
#include "Guest/ova_task.h"
#include "guestlib/front/ova.h"
#include "guestlib/records/guest.h"
#include "guestlib/records/vdisk.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "qxc/web/upload.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

// Set by a SIGTERM during an export; cleared when each export starts.
__attribute__((visibility("default"))) volatile unsigned char _blExportCancel = 0;

namespace UlvoQXCWebAPI {
namespace {

namespace _k = UlvoQXC::DB::_k;
using guest_util::GuestLock;

constexpr const char* kFile = "export.cc";
// Base of the free-space estimate in Export. The used size of each exported disk is added to it,
// so a guest without disks still asks for these 10 MiB.
constexpr unsigned long long kExportRoom = 10485760ull;
constexpr char kProgressDir[] = "/tmp/NXOTaskMgr/@administrators";

// Removes a file (never following a link); logs a failure.
void RemoveFile(const std::string& path, int line) {
  talvenor::ScopedRootIds root;
  // A file that is already gone counts as removed, so only other errors are logged. The function
  // returns nothing, and clean-up in Export carries on after a failure.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    talvenor::Log(LOG_ERR, "%s:%d The (%s) has been here and fail to remove it.", kFile, line,
                  path.c_str());
}

// Uses lstat, so a symbolic link counts as present even when its target is missing. Any lstat
// failure, not only a missing file, reads as absent.
bool PathExists(const std::string& path) {
  talvenor::ScopedRootIds root;
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Size in bytes, or -1 when the path is missing or is not a regular file. A link gives -1 too, as
// lstat does not follow it.
long long FileSize(const std::string& path) {
  talvenor::ScopedRootIds root;
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

// A new, empty converter progress file (root's own, 0600) under the host
// root, in folders reached from <root>/tmp without a link; the converter
// writes into that file. Its path, or "" when a folder on the way is not
// safe or the file cannot be made.
std::string ProgressFilePath() {
  talvenor::ScopedRootIds root;
  int fd = ::open(talvenor::RootPath("/tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Steps down one folder at a time, holding just the descriptor of the current one. A failed step
  // leaves fd negative, which breaks the loop on the next pass or is caught right after it.
  for (const char* name : {"NXOTaskMgr", "@administrators"}) {
    if (fd < 0) break;
    int sub = talvenor::OpenOwnSubdir(fd, name);
    ::close(fd);
    fd = sub;
  }
  if (fd < 0) return "";
  const std::string name = "qemu_img_progress_" + talvenor::NewUuid();
  // The file is made relative to the folder descriptor just checked, so the path is not walked
  // again from the top. O_EXCL turns an existing name into a failure instead of reusing that file.
  int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(fd);
  if (file < 0) return "";
  ::close(file);
  return talvenor::RootPath(kProgressDir) + "/" + name;
}

// Writes the 500 header bytes of a disk member at `pos`. 0 or -1.
int WriteDiskHeader(const std::string& archive, unsigned long long pos, const std::string& name,
                    unsigned long long size) {
  unsigned char header[500];
  if (!ova::BuildDiskHeader(name, size, static_cast<long long>(time(nullptr)), header)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to encode size.", kFile, __LINE__);
    return -1;
  }
  talvenor::ScopedRootIds root;
  int fd = open(archive.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to open tar[%s].", kFile, __LINE__, archive.c_str());
    return -1;
  }
  ssize_t w = pwrite(fd, header, sizeof(header), static_cast<off_t>(pos));
  int rc = close(fd);
  // A short write counts as failure, and so does a failed close, which can be the first report of
  // a lost write.
  if (w != static_cast<ssize_t>(sizeof(header)) || rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write tar header of tar[%s].", kFile, __LINE__,
                  archive.c_str());
    return -1;
  }
  return 0;
}

// Appends the two zero end blocks. 0 or -1.
int AppendEndBlocks(const std::string& archive) {
  talvenor::ScopedRootIds root;
  int fd = open(archive.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to open tar[%s].", kFile, __LINE__, archive.c_str());
    return -1;
  }
  static const char zeros[1024] = {};
  ssize_t w = write(fd, zeros, sizeof(zeros));
  int rc = fsync(fd);
  rc |= close(fd);
  if (w != static_cast<ssize_t>(sizeof(zeros)) || rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write zero records into file[%s].", kFile, __LINE__,
                  archive.c_str());
    return -1;
  }
  return 0;
}

// Restores the previous SIGTERM disposition when the export ends.
struct SignalScope {
  struct sigaction old {};
  bool set = false;
  ~SignalScope() {
    if (set) sigaction(SIGTERM, &old, nullptr);
  }
};

}  // namespace

// Tries up to five names of the form dir/uuid-name.ova and returns 0 at the first free one. It
// reserves nothing: the caller has to create the file itself, and Export does so with O_EXCL. On
// -1, path still holds the last name tried, so check the return value, not the string.
int MakeUniqueOvaPath(const std::string& dir, const std::string& name, std::string& path) {
  path.clear();
  const std::string safe = UlvoQXC::Ovf::OvfVmNameTruncate(name);
  for (int i = 0; i < 5; ++i) {
    path = dir + "/" + talvenor::NewUuid() + "-" + safe + ".ova";
    if (!PathExists(path)) return 0;
  }
  return -1;
}

// The flag is set before the child is signalled, so when the child's death surfaces as an error in
// Export, the flag is already there to mark it as a cancel. A repeated SIGTERM returns at once.
void OnExportSignal(int sig) {
  if (sig != SIGTERM || _blExportCancel) return;
  _blExportCancel = 1;
  // Only the export's own child program; the process group is left alone.
  pid_t child = UlvoQXC::OvaChildPid();
  // The test matters because kill with 0 would signal the whole process group, and with -1 nearly
  // every process it may reach.
  if (child > 0) kill(child, SIGTERM);
}

// Thread body that turns the shared record into published progress until the wait says stop,
// all_done is set or progress reaches 100. Both record and response belong to the caller, which
// must join this thread before they go away or before it sets a final result.
void ExportProgressReporter(ULVO::APIResponse* response, Json::Value* record, std::mutex* mu,
                            std::condition_variable* cv, bool local) {
  Json::Value pub(Json::objectValue);
  pub["convert_progress"] = 0;
  pub["tar_progress"] = 0;
  pub["upload_progress"] = 0;
  pub["progress"] = 0;
  response->SetSuccess(pub);
  unsigned long long convert_progress = 0;
  for (;;) {
    if (WaitReporterTick(record, mu, cv)) return;
    Json::Value copy;
    {
      // The record is copied under the lock and parsed outside it, so the converter and upload
      // callbacks wait only for the copy.
      std::lock_guard<std::mutex> g(*mu);
      copy = *record;
    }
    if (copy["all_done"].asBool()) return;
    unsigned long long total = 0;
    // Byte counts travel as decimal text. A value that does not parse skips this tick only, and
    // the last published numbers stay.
    if (!UlvoQXC::Utils::stoull(copy["convert_total"].asString(), total)) {
      talvenor::Log(LOG_ERR, "%s:%d convert_total stoull exception: %s", kFile, __LINE__,
                    talvenor::JsonToString(copy).c_str());
      continue;
    }
    // The total is "0" until Export has listed the disks, and stays so for a guest without any.
    // Skipping the block avoids a division by zero and leaves the conversion at 0 percent.
    if (total != 0) {
      unsigned long long sum = 0;
      bool ok = true;
      for (const auto& id : copy["convert"].getMemberNames()) {
        unsigned long long cur = 0;
        if (!UlvoQXC::Utils::stoull(copy["convert"][id]["current"].asString(), cur)) {
          talvenor::Log(LOG_ERR, "%s:%d convert_current stoull exception: %s", kFile, __LINE__,
                        talvenor::JsonToString(copy).c_str());
          ok = false;
          break;
        }
        sum += cur;
      }
      if (!ok) continue;
      convert_progress = sum * 100 / total;
      // The sum comes from whatever the converter reports, so it may pass the total. The clamp
      // keeps the weighted result within 100.
      if (convert_progress > 100) convert_progress = 100;
    }
    int cp = static_cast<int>(convert_progress);
    int tp = copy["tar"].asInt();
    int up = copy["upload"].asInt();
    // A local export weighs conversion 95 and tar 5, leaving the upload out; a remote one weighs
    // 85, 10 for upload and 5 for tar. With conversion 100, tar 100 and upload 50, local gives 95
    // + 5 = 100 and remote 85 + 5 + 5 = 95. Each term is rounded down on its own.
    int progress = local ? cp * 95 / 100 + tp / 20 : cp * 85 / 100 + up / 10 + tp / 20;
    pub["convert_progress"] = cp;
    pub["tar_progress"] = tp;
    pub["upload_progress"] = up;
    pub["progress"] = progress;
    response->SetSuccess(pub);
    if (progress == 100) return;
  }
}

void GuestAPI::ExportStart(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCGuest");
  polling.Start(response, wrapperExportStart, nullptr);
}

// Adapts Export to the callback form the polling object takes; the extra pointer is the nullptr
// given in ExportStart and is ignored.
void GuestAPI::wrapperExportStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void*) {
  Export(request, response);
}

// Runs the whole export in the calling thread, with a second thread for progress only. Early
// checks return directly. Once the reporter is running, errors are recorded in `failed` and
// `cancelled` instead, so that every path reaches the join and the clean-up below.
void GuestAPI::Export(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  GuestLock lock(guest_util::Tag(kFile, "Export", __LINE__));
  std::mutex mu;
  Json::Value record(Json::objectValue);
  record["all_done"] = false;
  record["convert"] = Json::Value(Json::objectValue);
  // Kept as text because the reporter parses it with stoull, while tar and upload are plain
  // integer percentages.
  record["convert_total"] = "0";
  record["tar"] = 0;
  record["upload"] = 0;
  {
    Json::Value first(Json::objectValue);
    first["progress"] = 0;
    response->SetSuccess(first);
  }
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED,
                                             UlvoQXC::Utils::isUUID);
  auto src_host = request->GetAndCheckString("src_host_id", ULVO::PARAM_REQUIRED,
                                             UlvoQXC::Utils::isUUID);
  auto hint = request->GetAndCheckString("volume_hint", ULVO::PARAM_OPTIONAL);
  if (guest_id.IsInvalid() || src_host.IsInvalid() || hint.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Guest ID (%s) or SrcHost ID (%s) error.", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(request->GetParam("guest_id"))).c_str(),
                  talvenor::LogText(talvenor::JsonToString(request->GetParam("src_host_id"))).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  const std::string id = guest_id.Get();

  // The cancel flag belongs to this export only.
  _blExportCancel = 0;
  SignalScope signals;
  struct sigaction sa {};
  sa.sa_handler = OnExportSignal;
  sigemptyset(&sa.sa_mask);
  // Installed after the flag is cleared; in the other order, a cancel arriving between the two
  // steps would be wiped. sa_flags is 0, so without SA_RESTART a blocking system call may return
  // early with EINTR on a cancel.
  if (sigaction(SIGTERM, &sa, &signals.old) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set up signal handlers", kFile, __LINE__);
    response->SetError(411, Json::Value());
    return;
  }
  signals.set = true;
  // Decides two things later: the weights the reporter uses, and whether the archive stays in
  // place after a successful hand-over.
  const bool local = src_host.Get() == UlvoQXC::DB::DBLocalhostID();

  // Taken before the configuration is read, so the power state and disk list below are both read
  // under the lock.
  if (guest_util::LockGuest(lock, id, false) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock guest [%s]", kFile, __LINE__, id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  Json::Value conf;
  if (UlvoQXC::vgConfGet(id, conf) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get src guest [%s]", kFile, __LINE__, id.c_str());
    response->SetError(900, Json::Value());
    return;
  }
  // A missing or non-integer state counts as 0 rather than raising a conversion error.
  const int state = conf[_k::state].isInt() ? conf[_k::state].asInt() : 0;
  if (state != UlvoQXC::kGuestOff) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s][%d] is not off for exporting.", kFile, __LINE__,
                  id.c_str(), state);
    response->SetError(910, Json::Value());
    return;
  }
  const std::string name = conf[_k::name].asString();
  std::vector<UlvoQXC::tagVDisk> all, disks;
  if (UlvoQXC::vDiskList(id, all) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list vdisks in guest: %s", kFile, __LINE__, id.c_str());
    response->SetError(500, Json::Value());
    return;
  }
  // Used sizes of 1000000 and 2000000 give 10485760 + 3000000 = 13485760. Disks skipped in the
  // loop add nothing here and get no archive member either.
  unsigned long long need = kExportRoom;
  for (const auto& d : all) {
    if (d.is_dummy || d.is_meta_disk) continue;
    disks.push_back(d);
    need += d.used_size;
  }

  std::string dir;
  bool automatic = true;
  if (hint.IsSet()) {
    unsigned long long free_bytes = 0;
    if (UlvoQXC::Utils::VolumeInfoGet(hint.Get(), free_bytes, dir) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get mount info[%s].", kFile, __LINE__,
                    talvenor::LogText(hint.Get()).c_str());
      response->SetError(411, Json::Value());
      return;
    }
    // Equality is refused too: the volume must have more than the estimate free. A hinted volume
    // that is too small ends the export, with no fallback to the automatic choice.
    if (need >= free_bytes) {
      talvenor::Log(LOG_ERR, "%s:%d Not enough volume[%s] size.", kFile, __LINE__,
                    hint.Get().c_str());
      response->SetError(941, Json::Value());
      return;
    }
    automatic = false;
  }
  if (automatic) {
    int rc = UlvoQXC::Utils::GetVolumeTmpDir(need, dir);
    // The code -2 is kept apart so that lack of space gives the same 941 as a hinted volume, while
    // other failures give 411.
    if (rc == -2) {
      talvenor::Log(LOG_ERR, "%s:%d Not enough volume size.", kFile, __LINE__);
      response->SetError(941, Json::Value());
      return;
    }
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get tmp path.", kFile, __LINE__);
      response->SetError(411, Json::Value());
      return;
    }
  }
  // From here on the progress file exists, so each later exit has to remove it, as the failed name
  // search just below does.
  const std::string progress_file = ProgressFilePath();
  if (progress_file.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to make the progress file under %s.", kFile, __LINE__,
                  kProgressDir);
    response->SetError(411, Json::Value());
    return;
  }
  std::string archive;
  if (MakeUniqueOvaPath(dir, name, archive) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get ova path of guest[%s].", kFile, __LINE__,
                  id.c_str());
    RemoveFile(progress_file, __LINE__);
    response->SetError(411, Json::Value());
    return;
  }

  std::condition_variable cv;
  // The thread gets pointers to locals of this function. Returning before the join would leave
  // them dangling, and destroying a joinable std::thread ends the process.
  std::thread reporter(ExportProgressReporter, response, &record, &mu, &cv, local);
  // Sets all_done under the mutex before notifying, then joins. After that no other thread writes
  // to the response, so the final result cannot be overwritten by a late progress report. The
  // joinable test allows a second call, which happens when the upload fails.
  auto finish_reporter = [&] {
    {
      std::lock_guard<std::mutex> g(mu);
      record["all_done"] = true;
    }
    cv.notify_all();
    if (reporter.joinable()) reporter.join();
  };

  // The archive: OVF member by the tar tool, then the disks.
  bool failed = false;
  // Stays false when the exclusive create fails, so clean-up does not delete a file this export
  // did not make.
  bool archive_made = false;
  const std::string ovf_name = UlvoQXC::Ovf::OvfVmNameTruncate(name) + ".ovf";
  const std::string ovf_path = dir + "/" + ovf_name;
  if (UlvoQXC::Ovf::OvfWriter(id, ovf_path).write() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write ovf[%s].", kFile, __LINE__, ovf_path.c_str());
    failed = true;
  }
  if (!failed) {
    talvenor::ScopedRootIds root;
    // The archive holds the guest's disks: root's alone from its first
    // byte, as the disks are (the volume's @tmp folder is open to all).
    int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || close(fd) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to touch file [%s]", kFile, __LINE__, archive.c_str());
      failed = true;
    } else {
      archive_made = true;
    }
  }
  if (!failed) {
    std::string out;
    // Appending to the empty file makes the first member. With -C and a bare file name, the member
    // carries no folder part.
    if (UlvoQXC::OvaRunChild({"/bin/tar", "rf", archive, "--owner=Quennet:0",
                              "--group=Quennet:0", "--format=gnu", "-C", dir, ovf_name},
                             nullptr, nullptr, &out) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to append file[%s] to tar [%s]: %s", kFile, __LINE__,
                    ovf_path.c_str(), archive.c_str(), talvenor::LogText(out, 512).c_str());
      failed = true;
    }
  }
  unsigned long long pos = 0;
  if (!failed) {
    long long ovf_size = FileSize(ovf_path);
    if (ovf_size < 0) {
      failed = true;
    } else {
      // Worked out from the descriptor's size, not the archive's length, because tar adds zero
      // blocks after the last member and the first disk header has to go over them.
      pos = ova::FirstHeaderPos(static_cast<unsigned long long>(ovf_size));
    }
    // The entries and their total are filled in under one lock, so the reporter cannot see a total
    // whose disks are still absent. The total uses full disk sizes, unlike the space estimate,
    // which uses used sizes.
    std::lock_guard<std::mutex> g(mu);
    unsigned long long total = 0;
    for (const auto& d : disks) {
      Json::Value e(Json::objectValue);
      e["disk_size"] = std::to_string(d.size);
      e["current"] = "0";
      record["convert"][d.vdisk_id] = e;
      total += d.size;
    }
    record["convert_total"] = std::to_string(total);
  }
  bool cancelled = false;
  // At the top of each pass, pos is where the next header belongs. With pos 2048 the image starts
  // at 2560; if the file then ends at 1051136, the image is 1048576 bytes and the next header goes
  // to 1051136.
  for (size_t i = 0; !failed && i < disks.size(); ++i) {
    if (_blExportCancel) {
      talvenor::Log(LOG_ERR, "%s:%d Export cancel.", kFile, __LINE__);
      cancelled = true;
      break;
    }
    // Member numbers start at 1, while the log lines in this loop use the index from 0.
    const std::string member = UlvoQXC::Ovf::OvfDiskMemberName(name, static_cast<int>(i + 1));
    const std::string disk_id = disks[i].vdisk_id;
    auto on_progress = [&](unsigned long long bytes) {
      std::lock_guard<std::mutex> g(mu);
      record["convert"][disk_id]["current"] = std::to_string(bytes);
    };
    if (UlvoQXC::vDiskConvertTo(disk_id, archive, "vmdk", on_progress, progress_file, pos + 512,
                                ova::kImageName) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to export disk[%zu] of guest[%s].", kFile, __LINE__, i,
                    id.c_str());
      failed = true;
      break;
    }
    long long size = FileSize(archive);
    // A file that ends at or before pos + 512 holds no image data. The test also keeps the
    // unsigned subtraction below from wrapping round to a huge size.
    if (size < 0 || static_cast<unsigned long long>(size) <= pos + 512) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to export disk[%zu] of guest[%s]. The size of ova error.",
                    kFile, __LINE__, i, id.c_str());
      failed = true;
      break;
    }
    const unsigned long long image = static_cast<unsigned long long>(size) - pos - 512;
    if (WriteDiskHeader(archive, pos, member, image) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to write ova header of disk[%zu] of guest[%s].", kFile,
                    __LINE__, i, id.c_str());
      failed = true;
      break;
    }
    pos = static_cast<unsigned long long>(size);
  }
  // Catches a cancel that came after the loop's last check, for example during a final conversion
  // that still succeeded. The end blocks and the upload are then skipped.
  if (!failed && !cancelled && _blExportCancel) cancelled = true;
  if (!failed && !cancelled && AppendEndBlocks(archive) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write two zero ending records of tar[%s].", kFile,
                  __LINE__, archive.c_str());
    failed = true;
  }
  {
    std::lock_guard<std::mutex> g(mu);
    // Set on failure and cancel as well. It feeds the progress display only; the outcome depends
    // on the two flags.
    record["tar"] = 100;
  }
  // The descriptor is already inside the archive, so both helper files go before the upload
  // starts, whatever the outcome so far.
  if (PathExists(ovf_path)) RemoveFile(ovf_path, __LINE__);
  RemoveFile(progress_file, __LINE__);

  std::string task_id;
  bool handed_over = false;
  if (!failed && !cancelled) {
    auto on_upload = [&](int pct) {
      std::lock_guard<std::mutex> g(mu);
      record["upload"] = pct;
    };
    // Fills task_id for the result and reports percentages that only a remote export counts in its
    // progress.
    if (UlvoQXC::Utils::UploadFileToTargetHost(src_host.Get(), archive, task_id, on_upload) == 0) {
      handed_over = true;
    } else if (!_blExportCancel) {
      finish_reporter();
      talvenor::Log(LOG_ERR, "%s:%d Failed to UploadOvaToTargetHost when ova is finished.", kFile,
                    __LINE__);
      failed = true;
    } else {
      cancelled = true;
    }
  }
  finish_reporter();
  // A cancel that kills the child first shows up as a failed step. This turns it into a cancel, so
  // the log names the real reason; the caller gets 933 either way.
  if (failed && !cancelled && _blExportCancel) cancelled = true;

  // Clean-up: the archive stays only with a local requester after success.
  if (archive_made && (!handed_over || !local) && PathExists(archive)) RemoveFile(archive, __LINE__);
  // A cancel that comes once the requester holds the file changes nothing.
  if (!handed_over && (cancelled || _blExportCancel)) {
    talvenor::Log(LOG_ERR, "%s:%d QXC Export Cancel ...", kFile, __LINE__);
    // Released before the error is published, so a caller who reads it does not find this export
    // still holding the guest.
    lock.UnLock();
    response->SetError(933, Json::Value());
    return;
  }
  if (failed) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create ova of guest[%s].", kFile, __LINE__, id.c_str());
    response->SetError(933, Json::Value());
    return;
  }
  Json::Value result(Json::objectValue);
  // Set outright, since the reporter may have stopped lower: a guest without disks reaches just 5
  // locally or 15 remotely.
  result["progress"] = 100;
  result["ova_path_task_id"] = task_id;
  response->SetSuccess(result);
}

}  // namespace UlvoQXCWebAPI
