// Guest import from an OVA file ("import", body of "import_start"): builds
// the guest like create with empty disks, then fills each disk from the
// archive's VMDK images, first straight out of the archive at the member's
// byte range, else after extracting the images into a temporary folder.
// The archive itself is never removed here.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Guest/guest.h"
#include "Guest/handler_util.h"
#include "Guest/ova_layout.h"
#include "Guest/ova_task.h"
#include "guestlib/front/ova.h"
#include "guestlib/front/ova_tar.h"
#include "guestlib/records/guest.h"
#include "guestlib/records/vdisk.h"
#include "qxc/store/dashboard.h"
#include "qxc/storage/disk_clone.h"
#include "qxc/storage/image_probe.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "qxc/web/upload.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

namespace UlvoQXCWebAPI {
namespace {

namespace _k = UlvoQXC::DB::_k;
namespace fs = std::filesystem;
using guest_util::GuestLock;
using UlvoQXC::Utils::isUUID;

constexpr const char* kFile = "import.cc";

// The "file_name" members of "vdisk_struct", in order; false when an entry
// has none.
bool DiskFileNames(const Json::Value& vdisk_struct, std::vector<std::string>& names) {
  // On false the vector may still hold the names read before the bad entry, so it must not be used
  // then. An empty array is valid and gives no names.
  names.clear();
  if (!vdisk_struct.isArray()) return false;
  for (const Json::Value& e : vdisk_struct) {
    if (!e.isObject() || !e["file_name"].isString()) return false;
    names.push_back(e["file_name"].asString());
  }
  return true;
}

// State shared between the import and its reporter thread. mu guards record, which both sides
// touch. disk_ids has no guard: it is filled before the reporter starts, and the reporter does not
// read it. Its order decides which image goes to which disk.
struct ImportCtx {
  std::mutex mu;
  Json::Value record;
  std::vector<std::string> disk_ids;
};

// v is a percentage from 0 to 100, the extraction share of the combined progress.
void SetTar(ImportCtx& c, int v) {
  std::lock_guard<std::mutex> g(c.mu);
  c.record["tar"] = v;
}

// Starts the convert phase for all disks under one lock, so the reporter cannot see a total
// without its entries. sizes needs at least as many elements as disk_ids; further ones are
// ignored. Resetting each disk to 0 also lets the extraction attempt start over after a failed
// in-place attempt. Sizes are kept as decimal strings, which the reporter parses again: 30 and 10
// give a total of "40".
void SetSizes(ImportCtx& c, const std::vector<unsigned long long>& sizes) {
  std::lock_guard<std::mutex> g(c.mu);
  unsigned long long total = 0;
  for (size_t i = 0; i < c.disk_ids.size(); ++i) {
    c.record["convert"][c.disk_ids[i]] = 0;
    c.record["convert_disk_size"][c.disk_ids[i]] = std::to_string(sizes[i]);
    total += sizes[i];
  }
  c.record["convert_total_disk_size"] = std::to_string(total);
}

// A disk goes from 0 to 100 in one step once its conversion has returned, so progress moves by
// whole disks, weighted by size.
void SetConverted(ImportCtx& c, const std::string& id) {
  std::lock_guard<std::mutex> g(c.mu);
  c.record["convert"][id] = 100;
}

// Fills the disks straight from the archive. 0 or -1.
int FillInPlace(ImportCtx& c, const std::string& archive, const std::vector<std::string>& names) {
  std::string listing;
  std::vector<ova::TarMember> members;
  std::string bad, bad_size;
  // Whatever keeps the archive's members from being known ends the
  // in-place road the same way.
  auto unreadable = [&] {
    talvenor::Log(LOG_ERR, "%s:%d Failed to read tar file[%s].", kFile, __LINE__,
                  archive.c_str());
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare tar struct of tar[%s].", kFile, __LINE__,
                  archive.c_str());
    return -1;
  };
  // Listed by tar as the converter account, from the archive opened once.
  const int fd = UlvoQXC::OpenUserImage(archive);
  // A failed open counts as a failed listing, so one test covers both. The descriptor serves the
  // listing alone and is closed right after; the conversions below are given the archive's path.
  const int listed = fd < 0 ? -1 : UlvoQXC::OvaTar::List(fd, &listing);
  if (fd >= 0) close(fd);
  if (listed != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get command result of tar on file[%s].", kFile,
                  __LINE__, archive.c_str());
    return unreadable();
  }
  if (!ova::ParseListing(listing, members, &bad, &bad_size)) {
    // A bad size and a bad line fill different strings, and the one that is set selects the
    // message.
    if (!bad_size.empty())
      talvenor::Log(LOG_ERR, "%s:%d Failed to parse file size[%s].", kFile, __LINE__,
                    talvenor::LogText(bad_size).c_str());
    else
      talvenor::Log(LOG_ERR, "%s:%d Failed to parse tar[%s] with line[%s].", kFile, __LINE__,
                    archive.c_str(), talvenor::LogText(bad).c_str());
    return unreadable();
  }
  std::vector<ova::TarMember> found;
  // Names are matched in request order, so found[i] belongs to disk_ids[i]. Every name must be
  // found, even beyond the number of disks, and this happens before any disk is written.
  for (const auto& n : names) {
    int i = ova::FindTarMember(members, n);
    std::string decoded;
    // The name is tried as written first and URL-decoded second, so "disk%201.vmdk" can also match
    // a member called "disk 1.vmdk".
    if (i < 0 && UlvoQXC::Utils::UrlDecode(n, decoded)) i = ova::FindTarMember(members, decoded);
    if (i < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to find vdisk[%s].", kFile, __LINE__,
                    talvenor::LogText(n).c_str());
      talvenor::Log(LOG_ERR, "%s:%d Failed to prepare tar struct of tar[%s].", kFile, __LINE__,
                    archive.c_str());
      return -1;
    }
    found.push_back(members[static_cast<size_t>(i)]);
  }
  // Nothing has to be extracted on this road, so its share is complete at once. If the conversion
  // fails later, Extract sets the value anew from what it measures.
  SetTar(c, 100);
  // More images than disks are accepted and the surplus is left unused; fewer would leave a disk
  // without content and index past the end below.
  if (found.size() < c.disk_ids.size()) {
    talvenor::Log(LOG_ERR, "%s:%d The number of vdisks in tar[%zu] is smaller than created vdisk[%zu].",
                  kFile, __LINE__, found.size(), c.disk_ids.size());
    return -1;
  }
  std::vector<unsigned long long> sizes;
  // These are the sizes of the images inside the archive, not the capacities of the disks.
  for (size_t i = 0; i < c.disk_ids.size(); ++i) sizes.push_back(found[i].size);
  SetSizes(c, sizes);
  for (size_t i = 0; i < c.disk_ids.size(); ++i) {
    // Offset and length travel as decimal text: a member at 1536 with 4096 bytes is passed as
    // "1536" and "4096". When one conversion fails, disks already filled stay as they are, and the
    // extraction attempt writes them again from the first one.
    if (UlvoQXC::vDiskConvertFrom(c.disk_ids[i], archive, std::to_string(found[i].offset), nullptr,
                                  std::to_string(found[i].size), true, "vmdk") < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to import vmdk file [%s]", kFile, __LINE__,
                    talvenor::LogText(found[i].name).c_str());
      return -1;
    }
    SetConverted(c, c.disk_ids[i]);
  }
  return 0;
}

// The bytes of the regular files directly in the folder `name` of the
// open folder `dfd` (links not followed; 0 while there is none).
unsigned long long FolderBytes(int dfd, const char* name) {
  unsigned long long sum = 0;
  // Opened relative to dfd, so the path above the folder is not walked again. Until the folder
  // exists the open fails and the sum is 0.
  int list = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // On success the stream owns the descriptor and closedir releases it. On failure the descriptor
  // is still ours and is closed below.
  DIR* d = list >= 0 ? fdopendir(list) : nullptr;
  if (!d) {
    if (list >= 0) close(list);
    return 0;
  }
  while (struct dirent* e = readdir(d)) {
    struct stat st;
    // Links are examined as links and therefore fail the regular file test, as do subfolders and
    // the "." and ".." entries. An entry that disappears between readdir and here is skipped.
    if (fstatat(list, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      sum += static_cast<unsigned long long>(st.st_size);
  }
  closedir(d);
  return sum;
}

// Extracts the *.vmdk members of the open archive `archive_fd` into the
// work folder `name` of root's open folder `dfd` (ova_tar.h; its growth
// watched once a second). 0 with the work folder's descriptor, or -1.
int Extract(ImportCtx& c, int archive_fd, int dfd, const char* name,
            unsigned long long archive_size, int* work_fd) {
  // rc and out are written by the tar thread and read here only after the join; done is the one
  // value that both threads use while tar runs, hence atomic.
  std::atomic<bool> done{false};
  int rc = -1;
  std::string out;
  // Extraction runs on its own thread so that this one can keep measuring the folder.
  std::thread tar([&] {
    // With --no-anchored the pattern may match after any slash, so members in subfolders are
    // extracted as well. Owner and exact permissions recorded in the archive are not applied.
    rc = UlvoQXC::OvaTar::Extract(archive_fd, dfd, name,
                                  {"-x", "--no-same-owner", "--no-same-permissions",
                                   "--wildcards", "--no-anchored", "*.vmdk"},
                                  UlvoQXC::ConverterLimitsFor(true), &out, work_fd);
    done = true;
  });
  while (!done) {
    unsigned long long bytes = 0;
    {
      // The raised rights last for the measurement alone, not for the wait that follows.
      talvenor::ScopedRootIds root;
      bytes = FolderBytes(dfd, name);
    }
    // Extracted bytes are set against the size of the whole archive: 3 GiB out of 4 GiB shows 75.
    // A sum above the archive size is skipped, which keeps the value within 100, and a size of 0
    // cannot reach the division.
    if (archive_size > 0 && bytes <= archive_size)
      SetTar(c, static_cast<int>(bytes * 100 / archive_size));
    // The one second pause is cut into ten naps, so the end of tar is noticed after about 0.1
    // seconds.
    for (int i = 0; i < 10 && !done; ++i) usleep(100000);
  }
  tar.join();
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Child progress (untar) failed (%d): %s", kFile, __LINE__, rc,
                  talvenor::LogText(out.substr(0, 512)).c_str());
    return -1;
  }
  return 0;
}

// Fills the disks from extracted images. 0 or -1 (904 territory).
int FillByExtraction(ImportCtx& c, const std::string& archive,
                     const std::vector<std::string>& names) {
  // The size does double duty: it is the space asked for in the temporary folder and the base of
  // the extraction percentage, so 0 is refused along with errors.
  long long size = UlvoQXC::Utils::getFileSize(archive);
  if (size <= 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get file size of (%s).", kFile, __LINE__,
                  archive.c_str());
    return -1;
  }
  std::string tmp;
  int rc = UlvoQXC::Utils::GetVolumeTmpDir(static_cast<unsigned long long>(size), tmp);
  // -2 is the result for too little space; it differs from the other failures in its log line
  // only.
  if (rc == -2) {
    talvenor::Log(LOG_ERR, "%s:%d Not enough volume size.", kFile, __LINE__);
    return -1;
  }
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get tmp path", kFile, __LINE__);
    return -1;
  }
  const std::string dir = tmp + "/" + talvenor::NewUuid();
  // Looks at the entry itself and not at a link's target, and remove_all does not follow links
  // either. The error_code forms keep a failed removal from throwing; it is logged and does not
  // change the result of the import.
  auto remove_dir = [&] {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dir, ec))) {
      fs::remove_all(dir, ec);
      if (ec)
        talvenor::Log(LOG_ERR, "%s:%d Failed to remove (%s).", kFile, __LINE__, dir.c_str());
    }
  };
  // Root's folder for the converter's work folder, the archive opened once.
  int dfd = -1;
  {
    talvenor::ScopedRootIds root;
    // mkdir fails if the name already exists, so a folder that was there before is not taken over.
    // dfd then stays -1 and the shared check below handles it.
    if (mkdir(dir.c_str(), 0700) == 0)
      dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  static const char kWork[] = ".tar";
  // Filled in by Extract. close_dirs captures it by reference and so sees the later value.
  int work = -1;
  // The archive is not opened when the folder failed, which lets the one test on archive_fd cover
  // both failures.
  const int archive_fd = dfd < 0 ? -1 : UlvoQXC::OpenUserImage(archive);
  auto close_dirs = [&] {
    if (archive_fd >= 0) close(archive_fd);
    if (work >= 0) close(work);
    if (dfd >= 0) close(dfd);
  };
  if (archive_fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to make temp dir. (%s)", kFile, __LINE__, dir.c_str());
    SetTar(c, 100);
    close_dirs();
    remove_dir();
    return -1;
  }
  // The return value is judged after the tar share has been set to 100, so the bar does not stay
  // at the last measured value.
  int ex = Extract(c, archive_fd, dfd, kWork, static_cast<unsigned long long>(size), &work);
  SetTar(c, 100);
  if (ex != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare vmdk for importing", kFile, __LINE__);
    close_dirs();
    remove_dir();
    return -1;
  }
  // Each image: a bare name, a regular file directly in the folder, opened
  // without following links; the converter reads it through that open file.
  std::vector<int> fds;
  // Runs parallel to fds: a size is added only when its descriptor is kept, so sizes[i] describes
  // fds[i].
  std::vector<unsigned long long> sizes;
  auto close_all = [&] {
    for (int fd : fds) close(fd);
    fds.clear();
  };
  int result = 0;
  // The loop keeps the order of the names, which pairs fds[i] with disk_ids[i]. The first name
  // that cannot be taken ends the loop, and the descriptors gathered so far are closed in the
  // common cleanup.
  for (const auto& n : names) {
    std::string decoded;
    std::vector<std::string> candidates = {n};
    // The decoded form is added only when it differs, so the same file is not tried twice.
    if (UlvoQXC::Utils::UrlDecode(n, decoded) && decoded != n) candidates.push_back(decoded);
    int fd = -1;
    for (const auto& cand : candidates) {
      if (!ova::IsBareName(cand)) continue;
      // Moved out of the converter's folder into root's, a regular file
      // of one link made root's; the converter reads it through that
      // open file.
      fd = UlvoQXC::OvaTar::Take(work, cand, dfd);
      struct stat st;
      // A file whose size cannot be read is dropped, and the next spelling gets its turn.
      if (fd >= 0 && fstat(fd, &st) != 0) {
        close(fd);
        fd = -1;
      }
      if (fd >= 0) {
        sizes.push_back(static_cast<unsigned long long>(st.st_size));
        break;
      }
    }
    if (fd < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to find vdisk[%s].", kFile, __LINE__,
                    talvenor::LogText(n).c_str());
      talvenor::Log(LOG_ERR, "%s:%d We cannot find vmdk file which has specified in ovf.", kFile,
                    __LINE__);
      result = -1;
      break;
    }
    fds.push_back(fd);
  }
  // The same rule as in FillInPlace: surplus images are tolerated, missing ones are not.
  if (result == 0 && fds.size() < c.disk_ids.size()) {
    talvenor::Log(LOG_ERR, "%s:%d The number of vdisks in tar[%zu] is smaller than created vdisk[%zu].",
                  kFile, __LINE__, fds.size(), c.disk_ids.size());
    result = -1;
  }
  if (result == 0) {
    SetSizes(c, sizes);
    for (size_t i = 0; i < c.disk_ids.size(); ++i) {
      // The path names this process by its pid, because "self" would mean the table of whichever
      // process opens it. The descriptor must stay open until the conversion returns, so close_all
      // waits until after the loop.
      const std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds[i]);
      if (UlvoQXC::vDiskConvertFrom(c.disk_ids[i], path, "", nullptr, "", false, "vmdk") < 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to import vmdk file [%s]", kFile, __LINE__,
                      talvenor::LogText(names[i]).c_str());
        result = -1;
        break;
      }
      SetConverted(c, c.disk_ids[i]);
    }
  }
  // Success and failure both pass through here. The descriptors are closed before the folder is
  // removed, so the space of the extracted images can be freed.
  close_all();
  close_dirs();
  remove_dir();
  return result;
}

}  // namespace

// Publishes import progress until the record is marked done or the combined value reaches 100. A
// tick works on a copy of the record, so parsing and publishing do not hold the mutex that the
// import needs. A tick whose numbers cannot be parsed is logged and skipped, leaving the previous
// publication in place.
void ImportProgressReporter(ULVO::APIResponse* response, Json::Value* record, std::mutex* mu,
                            std::condition_variable* cv) {
  Json::Value pub(Json::objectValue);
  pub["convert_progress"] = 0;
  pub["tar_progress"] = 0;
  response->SetSuccess(pub);
  // Lives across ticks, so the last value is shown again while the total is 0.
  int convert_progress = 0;
  for (;;) {
    if (WaitReporterTick(record, mu, cv)) return;
    Json::Value copy;
    {
      std::lock_guard<std::mutex> g(*mu);
      copy = *record;
    }
    // Checked again on the copy, since the flag may be set between the wait and the copy.
    // Publishing after that could compete with the final answer.
    if (copy["all_done"].asBool()) return;
    unsigned long long total = 0;
    if (!UlvoQXC::Utils::stoull(copy["convert_total_disk_size"].asString(), total)) {
      talvenor::Log(LOG_ERR, "%s:%d convert_total_disk_size stoull exception: %s", kFile, __LINE__,
                    talvenor::JsonToString(copy).c_str());
      continue;
    }
    // The total is 0 until SetSizes has run, and dividing by it must be avoided.
    if (total != 0) {
      unsigned long long sum = 0;
      bool ok = true;
      // SetSizes writes the same ids to both maps, so each convert entry has a size to look up.
      for (const auto& id : copy["convert"].getMemberNames()) {
        unsigned long long size = 0;
        if (!UlvoQXC::Utils::stoull(copy["convert_disk_size"][id].asString(), size)) {
          talvenor::Log(LOG_ERR, "%s:%d convert_current stoull exception: %s", kFile, __LINE__,
                        talvenor::JsonToString(copy).c_str());
          ok = false;
          break;
        }
        // Each disk counts by its bytes. With sizes 30 and 10 and only the first one done, the sum
        // is 30 and the phase stands at 30 * 100 / 40 = 75.
        sum += static_cast<unsigned long long>(copy["convert"][id].asUInt()) * size / 100;
      }
      if (!ok) continue;
      convert_progress = static_cast<int>(sum * 100 / total);
    }
    int tar = copy["tar"].asInt();
    // Conversion counts 65 parts and extraction 35, each truncated. Conversion at 75 with
    // extraction at 100 gives 48 + 35 = 83; 100 needs both phases complete.
    int progress = convert_progress * 65 / 100 + tar * 35 / 100;
    pub["convert_progress"] = convert_progress;
    pub["tar_progress"] = tar;
    pub["progress"] = progress;
    response->SetSuccess(pub);
    if (progress == 100) return;
  }
}

// Answers through a polling task. The work itself runs in wrapperImportStart, whose signature fits
// the polling body and which passes the call on to Import.
void GuestAPI::ImportStart(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCGuest");
  polling.Start(response, wrapperImportStart, nullptr);
}

void GuestAPI::wrapperImportStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void*) {
  Import(request, response);
}

// Validates the request, creates the guest's configuration, NICs and empty disks, then fills the
// disks while a reporter thread publishes progress. Up to vgConfCreate an error just returns.
// After it, an error must go through fail, so that what exists by then is removed, and once the
// reporter runs it must be stopped first. The guest remains in the importing state until its disks
// are filled and the creating mark is cleared.
void GuestAPI::Import(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Declared first but taken much later, because the guest has no id to lock until its
  // configuration is created.
  GuestLock lock(guest_util::Tag(kFile, "Import", __LINE__));
  {
    // A first progress value is published before the parameters are read.
    Json::Value first(Json::objectValue);
    first["progress"] = 0;
    response->SetSuccess(first);
  }
  auto task_id = request->GetAndCheckString("task_id", ULVO::PARAM_REQUIRED,
                                            UlvoQXC::Utils::IsNotEmpty);
  auto name = request->GetAndCheckString("name");
  auto vcpu_num = request->GetAndCheckInt("vcpu_num");
  auto cpu_passthru = request->GetAndCheckBool("cpu_passthru");
  auto vram_size = request->GetAndCheckInt("vram_size");
  auto vdiskrepo = request->GetAndCheckString("vdiskrepo");
  auto nxo_version = request->GetAndCheckString("NXO_version", ULVO::PARAM_OPTIONAL);
  auto nxo_ts = request->GetAndCheckIntegral<long long>("NXO_build_timestamp", ULVO::PARAM_OPTIONAL);
  auto autorun = request->GetAndCheckInt("autorun", ULVO::PARAM_OPTIONAL);
  auto auto_switch = request->GetAndCheckInt("auto_switch", ULVO::PARAM_OPTIONAL);
  auto usb_version = request->GetAndCheckInt("usb_version", ULVO::PARAM_OPTIONAL);
  auto is_general_vm = request->GetAndCheckBool("is_general_vm", ULVO::PARAM_OPTIONAL);
  Json::Value iso_images = request->GetParam("iso_images");
  auto video_card = request->GetAndCheckString("video_card", ULVO::PARAM_OPTIONAL);
  auto desc = request->GetAndCheckString("desc", ULVO::PARAM_OPTIONAL);
  auto boot_from = request->GetAndCheckString("boot_from", ULVO::PARAM_OPTIONAL);
  auto use_ovmf = request->GetAndCheckBool("use_ovmf", ULVO::PARAM_OPTIONAL);
  Json::Value vnics = request->GetParam("vnics");
  auto hyperv = request->GetAndCheckBool("hyperv_enlighten", ULVO::PARAM_OPTIONAL);
  auto is_windows_vm = request->GetAndCheckBool("is_windows_vm", ULVO::PARAM_OPTIONAL);
  auto utc_offset = request->GetAndCheckIntegral<long long>("utc_offset", ULVO::PARAM_OPTIONAL);
  auto kb_layout = request->GetAndCheckString("kb_layout", ULVO::PARAM_OPTIONAL);
  auto cpu_pin_num = request->GetAndCheckInt("cpu_pin_num", ULVO::PARAM_OPTIONAL);
  auto cpu_weight = request->GetAndCheckInt("cpu_weight", ULVO::PARAM_OPTIONAL);
  Json::Value vdisks = request->GetParam("vdisks");
  Json::Value vdisk_struct = request->GetParam("vdisk_struct");
  Json::Value usbs = request->GetParam("usbs");

  // Either container is accepted, and iterating an object visits its member values. A null value
  // fails both tests, so the parameter has to be given.
  bool nics_ok = vnics.isArray() || vnics.isObject();
  if (nics_ok)
    for (const Json::Value& n : vnics) nics_ok = nics_ok && guest_util::ValidNicRequest(n);
  // The range tests on vcpu_num and vdiskrepo come last, so Get is called on them only after
  // IsInvalid has ruled out a bad value.
  if (task_id.IsInvalid() || name.IsInvalid() || vcpu_num.IsInvalid() ||
      cpu_passthru.IsInvalid() || vram_size.IsInvalid() || vdiskrepo.IsInvalid() ||
      nxo_version.IsInvalid() || nxo_ts.IsInvalid() || autorun.IsInvalid() ||
      auto_switch.IsInvalid() || usb_version.IsInvalid() || is_general_vm.IsInvalid() ||
      video_card.IsInvalid() || desc.IsInvalid() || boot_from.IsInvalid() ||
      use_ovmf.IsInvalid() || hyperv.IsInvalid() || is_windows_vm.IsInvalid() ||
      utc_offset.IsInvalid() || kb_layout.IsInvalid() || cpu_pin_num.IsInvalid() ||
      cpu_weight.IsInvalid() || !nics_ok || vcpu_num.Get() < 1 || vdiskrepo.Get().empty()) {
    guest_util::BadParameters(request, response, kFile, __LINE__);
    return;
  }
  // The helper is given the response, and this path returns without setting an error code here.
  if (!guest_util::CheckCreateDisksRepoIsos(request, response, kFile, vdisks, vdiskrepo.Get(),
                                            iso_images))
    return;
  // An empty array is fine, but a missing list is null and is refused.
  bool usbs_ok = usbs.isArray();
  if (usbs_ok)
    for (const Json::Value& u : usbs) usbs_ok = usbs_ok && u.isString();
  if (!usbs_ok) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, jsUsbs (%s).", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(usbs), 4096).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  const bool general = is_general_vm.Get(false);
  // Guests that are not general have their version stored further down, so it is required here,
  // before anything is created.
  if (!general && !nxo_version.IsSet()) {
    talvenor::Log(LOG_ERR, "%s:%d Does not contain NXO version.", kFile, __LINE__);
    response->SetError(402, Json::Value());
    return;
  }
  std::vector<std::string> file_names;
  if (!DiskFileNames(vdisk_struct, file_names)) {
    guest_util::BadParameters(request, response, kFile, __LINE__);
    return;
  }

  // Asked before anything is created, so neither a failed check nor a refusal needs a rollback.
  bool allowed = false;
  if (UlvoQXC::vgInstImportLimitCheck(allowed) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check whether it can import or not.", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  if (!allowed) {
    talvenor::Log(LOG_ERR, "%s:%d The limitation of importing is reach.", kFile, __LINE__);
    response->SetError(931, Json::Value());
    return;
  }

  const std::string repo = vdiskrepo.Get();
  // Optional parameters get their defaults here: USB version 2, "cirrus" video, "Default" keyboard
  // layout and a CPU weight of 256. This object is both the input of vgConfCreate and the fallback
  // for the local configuration at the end.
  Json::Value conf(Json::objectValue);
  conf[_k::name] = name.Get();
  conf[_k::vcpu_num] = vcpu_num.Get();
  conf[_k::cpu_passthru] = cpu_passthru.Get();
  conf["vram_size"] = vram_size.Get();
  conf[_k::repository_id] = repo;
  conf[_k::autorun] = autorun.Get(0);
  conf[_k::auto_switch] = auto_switch.Get(0);
  conf[_k::usb_version] = usb_version.Get(2);
  conf["is_general_vm"] = general;
  // Whose rights open a user's file of the list at each start: the
  // caller's, named by the front (none: root's, an administrator's).
  conf["iso_user"] = request->GetParam("iso_user").isString() ? request->GetParam("iso_user")
                                                              : Json::Value("");
  // Presence decides, not content. Without the parameter a general guest gets two "unmounted"
  // entries, and for other guests the member is left out.
  if (request->HasParam("iso_images")) {
    conf[_k::iso_images] = iso_images;
  } else if (general) {
    conf[_k::iso_images].append("unmounted");
    conf[_k::iso_images].append("unmounted");
  }
  conf[_k::video_card] = video_card.Get("cirrus");
  conf[_k::desc] = desc.Get("");
  if (boot_from.IsSet()) conf[_k::boot_from] = boot_from.Get();
  conf[_k::use_ovmf] = use_ovmf.Get(false);
  // Follows the kind of guest unless the request says otherwise: on for general guests, off for
  // others.
  conf[_k::hyperv_enlighten] = hyperv.Get(general);
  // A given offset wins, even 0. Without one, a Windows guest takes the value of
  // GetNXOTimezoneOffset and other guests get 0.
  conf[_k::utc_offset] = utc_offset.IsSet() ? static_cast<Json::Int64>(utc_offset.Get())
                         : is_windows_vm.Get(false)
                             ? static_cast<Json::Int64>(UlvoQXC::Utils::GetNXOTimezoneOffset())
                             : 0;
  conf[_k::kb_layout] = kb_layout.Get("Default");
  conf["cpu_pin_num"] = cpu_pin_num.Get(0);
  conf[_k::cpu_weight] = cpu_weight.Get(256);

  std::string id;
  if (UlvoQXC::vgConfCreate(id, conf) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create guest config", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  Json::Value result(Json::objectValue);
  result["guest_id"] = id;
  ImportCtx ctx;
  std::vector<std::string> nic_ids;
  // A second name for the list in ctx, so the disks created below are the ones that the fill
  // functions see.
  std::vector<std::string>& disk_ids = ctx.disk_ids;
  // The stages are ordered by what exists, and fail undoes everything up to the given stage,
  // newest first. fail(kNics, 500) removes the NICs and the configuration, while fail(kDisks, 904)
  // removes the disks as well. The error is published last, so the reporter must be stopped before
  // a call once it has been started.
  enum Stage { kConf, kNics, kDisks };
  auto fail = [&](Stage stage, int code) {
    if (stage >= kDisks) DeleteGuestDisks(disk_ids, false, false, true);
    if (stage >= kNics) DestroyGuestNics(nic_ids, true);
    UlvoQXC::vgConfDelete(id);
    response->SetError(code, Json::Value());
  };

  if (guest_util::LockGuest(lock, id, true) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock guest [%s]", kFile, __LINE__, id.c_str());
    return fail(kConf, 403);
  }
  talvenor::Log(LOG_INFO, "%s:%d Importing guest [%s], name [%s]", kFile, __LINE__, id.c_str(),
                talvenor::LogText(name.Get()).c_str());
  // The matching change to the off state near the end names this state as the one to leave.
  if (UlvoQXC::vgConfStateSet(id, UlvoQXC::kGuestImporting) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set guest state [%s]", kFile, __LINE__, id.c_str());
    return fail(kConf, 500);
  }
  // These values are stored one by one and also copied into conf, which keeps conf complete in
  // this respect if it has to serve as the local configuration.
  if (!general) {
    std::string serial;
    if (UlvoQXC::vgConfVersionSet(id, nxo_version.Get()) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set guest version [%s]", kFile, __LINE__, id.c_str());
      return fail(kConf, 500);
    }
    if (UlvoQXC::vgConfBuildTimestampSet(id, nxo_ts.Get(0)) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set guest build timestamp [%s]", kFile, __LINE__,
                    id.c_str());
      return fail(kConf, 500);
    }
    if (UlvoQXC::vgConfSerialNumberGet(id, serial) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get guest serial number [%s]", kFile, __LINE__,
                    id.c_str());
      return fail(kConf, 500);
    }
    conf[_k::serial_number] = serial;
    conf[_k::version] = nxo_version.Get();
    conf[_k::build_timestamp] = static_cast<Json::Int64>(nxo_ts.Get(0));
  }
  const std::string self = UlvoQXC::DB::DBLocalhostID();
  if (self == UlvoQXC::DB::kErrorPath) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get local host id", kFile, __LINE__);
    return fail(kConf, 411);
  }
  // Marks the guest as being created on this host. vgConfCreatingClear takes the mark away after
  // the disks are filled.
  if (UlvoQXC::vgConfCreatingSet(id, self) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set guest [%s] to host [%s]", kFile, __LINE__,
                  id.c_str(), self.c_str());
    return fail(kConf, 411);
  }
  std::vector<std::string> usb_list;
  for (const Json::Value& u : usbs) usb_list.push_back(u.asString());
  int usb_rc = UlvoQXC::vgConfUsbAtomicSet(id, usb_list);
  if (usb_rc == -1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set usb to guest(%s).", kFile, __LINE__, id.c_str());
    return fail(kConf, 500);
  }
  // A USB device that is in use has its own code, 938, so the caller can tell it from a storage
  // failure.
  if (usb_rc == -2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set usb to guest(%s). Reason: [USB used]", kFile,
                  __LINE__, id.c_str());
    return fail(kConf, 938);
  }
  if (usb_rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Unknown response: [%d]", kFile, __LINE__, usb_rc);
    return fail(kConf, 411);
  }
  if (CreateGuestNics(id, vnics, nic_ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to add nics [%s]", kFile, __LINE__, id.c_str());
    return fail(kConf, 903);
  }
  // The NICs exist from here on, so failures use the kNics stage or higher.
  if (UlvoQXC::vgConfNicSet(id, nic_ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to save nic config [%s]", kFile, __LINE__, id.c_str());
    return fail(kNics, 500);
  }
  if (!general) {
    int fstype = UlvoQXC::RepoFSTypeGetById(repo);
    if (fstype < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get fs type of repo[%s].", kFile, __LINE__,
                    repo.c_str());
      return fail(kDisks, 904);
    }
    // The value is passed on to vDiskCreate, and 2 and 3 are the two that this path supports.
    if (fstype != 2 && fstype != 3) {
      talvenor::Log(LOG_ERR, "%s:%d Unsupport fstype[%d].", kFile, __LINE__, fstype);
      return fail(kDisks, 904);
    }
    const char* what[2] = {"boot disk", "System disk"};
    // The boot disk and the system disk are created before the data disks, so they take the first
    // two places in disk_ids. The first two names in vdisk_struct must therefore be their images.
    for (int format = 0; format < 2; ++format) {
      std::string disk;
      int rc = UlvoQXC::vDiskCreate(repo, id, format, 0, 1, 10737418240ull, false, fstype, false,
                                    false, disk);
      if (rc == -2) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to create %s, because of max lun number reach.",
                      kFile, __LINE__, what[format]);
        return fail(kDisks, 410);
      }
      if (rc == -1) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to create %s.", kFile, __LINE__, what[format]);
        return fail(kDisks, 904);
      }
      // Recorded right after creation, so that a failure on the second disk also removes the
      // first.
      disk_ids.push_back(disk);
    }
  }
  // Result -2 is reported as 410, like the LUN limit above, and other failures as 904.
  if (int rc = CreateDataDisks(id, repo, vdisks, 0, false, disk_ids); rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to add disks [%s]", kFile, __LINE__, id.c_str());
    return fail(kDisks, rc == -2 ? 410 : 904);
  }
  if (UlvoQXC::vgConfDiskSet(id, disk_ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to save disk config [%s]", kFile, __LINE__, id.c_str());
    return fail(kDisks, 500);
  }
  std::string archive;
  // Resolved after the guest has been built, so an unknown task id answers 402 but needs the full
  // rollback.
  if (UlvoQXC::Utils::UploadTaskGetPathByTaskId(task_id.Get(), archive) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get ova path by task id (%s)", kFile, __LINE__,
                  talvenor::LogText(task_id.Get()).c_str());
    return fail(kDisks, 402);
  }

  // The record is set up before the thread exists and so needs no lock. The total is a string
  // because the reporter parses it as text.
  ctx.record["all_done"] = false;
  ctx.record["tar"] = 0;
  ctx.record["convert"] = Json::Value(Json::objectValue);
  ctx.record["convert_disk_size"] = Json::Value(Json::objectValue);
  ctx.record["convert_total_disk_size"] = "0";
  std::condition_variable cv;
  std::thread reporter(ImportProgressReporter, response, &ctx.record, &ctx.mu, &cv);
  // Sets the flag under the mutex, wakes the reporter from its wait and joins with the mutex
  // released, as the reporter needs it to leave. The thread uses ctx and cv on this stack, so no
  // return may stand between its start and this call.
  auto stop_reporter = [&] {
    {
      std::lock_guard<std::mutex> g(ctx.mu);
      ctx.record["all_done"] = true;
    }
    cv.notify_all();
    if (reporter.joinable()) reporter.join();
  };

  // The steps below record an error here instead of returning, and later steps run only while it
  // is 0. All outcomes thus reach the place where the reporter is stopped.
  int code = 0;
  if (FillInPlace(ctx, archive, file_names) != 0) {
    talvenor::Log(LOG_ERR,
                  "%s:%d Failed to migrate vdisk content from ova to vdisk by inplace. Try untar "
                  "method again.",
                  kFile, __LINE__);
    // Extraction starts over with the full list of names, whichever way the in-place attempt
    // ended. 904 is given only when both have failed.
    if (FillByExtraction(ctx, archive, file_names) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to migrate vdisk content from ova to vdisk by untar ova.",
                    kFile, __LINE__);
      code = 904;
    }
  }
  if (code == 0 && UlvoQXC::vgConfCreatingClear(id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] failed to clear host", kFile, __LINE__, id.c_str());
    code = 500;
  }
  // Done after the disks are filled and the creating mark is cleared, so a guest in the off state
  // has its content.
  if (code == 0 && UlvoQXC::vgConfStateChange(id, UlvoQXC::kGuestImporting, UlvoQXC::kGuestOff) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to change guest state [%s]", kFile, __LINE__, id.c_str());
    code = 500;
  }
  if (code == 0) {
    Json::Value stored;
    // The stored configuration is read back because the NIC and disk lists were saved after conf
    // was built and are not put into conf. conf is used only if that read fails.
    if (UlvoQXC::vgConfGet(id, stored) != 0) stored = conf;
    if (UlvoQXC::RepoGuestLocalConfSet(id, stored) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to create local config in [%s]", kFile, __LINE__,
                    repo.c_str());
      code = 703;
    }
  }
  if (code != 0) {
    // The reporter ends first so that it cannot publish progress over the error. The local
    // configuration is deleted here because fail does not cover it.
    stop_reporter();
    UlvoQXC::RepoGuestLocalConfDelete(id);
    return fail(kDisks, code);
  }
  // A failure here is logged but does not undo the import; the guest is complete without this step
  // and the answer stays a success.
  if (!UlvoQXC::GuestSnapDBInit(id))
    talvenor::Log(LOG_ERR, "%s:%d Failed to init snapshot related db for guest [%s].", kFile,
                  __LINE__, id.c_str());
  talvenor::Log(LOG_INFO, "%s:%d Imported guest [%s]", kFile, __LINE__, id.c_str());
  // Joined before the final answer, which would otherwise risk being replaced by one more progress
  // value.
  stop_reporter();
  result["progress"] = 100;
  result["vcpu_num"] = vcpu_num.Get();
  result["cpu_passthru"] = cpu_passthru.Get();
  result["vram_size"] = vram_size.Get();
  result["name"] = name.Get();
  result["vnics"] = guest_util::ToArray(nic_ids);
  result["vdisks"] = guest_util::ToArray(disk_ids);
  response->SetSuccess(result);
}

}  // namespace UlvoQXCWebAPI
