// Physical-to-virtual open of "ULVO.QXC.Guest": p2v_open_in_vm and its
// task launcher. Image files that lie on one of this host's volumes become
// the disks of a new general guest.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <sstream>

#include "Guest/guest.h"
#include "Guest/move_util.h"
#include "guestlib/instance/share_file.h"
#include "guestlib/records/guest.h"
#include "qxc/store/dashboard.h"
#include "qxc/storage/disk_clone.h"
#include "qxc/storage/image_probe.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXCWebAPI {
namespace {

using guestmove::GuestLock;
using UlvoQXC::Utils::isUUID;
namespace _k = UlvoQXC::DB::_k;

// File name for the "%s:%d" prefix of the log lines, passed together with __LINE__.
constexpr const char* kFile = "p2v.cc";
// Total handed to each progress step. The task reports 0, 2, 3, 6 and 7, so the numbers have gaps
// but end at this total.
constexpr int kSteps = 7;
constexpr uint64_t kGiB = 1073741824ull;

// Request text for the bad-parameter log lines. Redaction runs on the whole text first, and only
// its result is prepared for the log.
std::string ParamsText(const ULVO::APIRequest* request) {
  return talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096);
}

Json::Value ToArray(const std::vector<std::string>& v) {
  // Starting from an array value makes an empty list come out as [] and not as null.
  Json::Value a(Json::arrayValue);
  for (const auto& s : v) a.append(s);
  return a;
}

// Open image files of one request, closed when it ends.
struct OpenImages {
  // The destructor closes each descriptor listed here, so the struct must be passed by reference:
  // a copy would close the same numbers a second time.
  std::vector<int> fds;
  ~OpenImages() {
    for (int fd : fds) close(fd);
  }
};

// The image file of a NAS path, opened once: when the path names a regular
// file on one of the host's volumes ("/volume<N>/..."), in no system folder
// (no component beginning with "@"), written in its plain form (no "." or
// ".." or empty components), it is opened beneath the volume's folder with
// no link on the way, and answered as "/proc/<pid>/fd/<n>" of that open
// file (kept in `open`), which is all that later steps read. "" otherwise.
// A file named by a user who is no administrator (`user`) opens only as
// she may open it now: her grant on its shared folder, then her ids
// (guestlib/instance/share_file.h); a refusal is logged with its reason.
std::string ImageFile(const Json::Value& v, const std::string& user, OpenImages& open) {
  if (!v.isString()) return "";
  const std::string path = v.asString();
  // An absolute path is required, with something behind the slash and at most 4096 bytes.
  if (path.size() < 2 || path[0] != '/' || path.size() > 4096) return "";
  std::vector<std::string> parts;
  // The leading slash is dropped so that parts[0] is the volume: "/volume1/iso/a.img" gives
  // "volume1", "iso" and "a.img".
  std::stringstream ss(path.substr(1));
  for (std::string part; std::getline(ss, part, '/');) parts.push_back(part);
  // getline yields no empty last part for a trailing slash, so "/volume1/a/" would look like
  // "/volume1/a"; the last character is therefore tested separately. A volume without anything
  // below it is refused too.
  if (parts.size() < 2 || path.back() == '/') return "";
  const std::string& vol = parts[0];
  // "volume" has six characters and must be followed by digits only: "volume12" passes, while
  // "volume", "volumes" and "volume1a" do not.
  if (vol.rfind("volume", 0) != 0 || vol.size() == 6 ||
      vol.find_first_not_of("0123456789", 6) != std::string::npos)
    return "";
  // A double slash shows up here as an empty part, so "/volume1//a" is refused and not normalised.
  for (const auto& part : parts)
    if (part.empty() || part == "." || part == ".." || part[0] == '@') return "";
  // An empty `user` takes the administrator's way of opening, any other value the one bound to
  // that user's rights. O_NONBLOCK keeps the open from waiting for a writer if the path turns out
  // to be a FIFO.
  int fd = user.empty() ? UlvoQXC::OpenUserImage(talvenor::RootPath(path))
                        : UlvoQXC::ShareFileOpenAs(user, path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    // The negative result of the open is passed on as the reason code for the message; the
    // administrator's branch has no such code to explain and logs nothing here.
    if (!user.empty())
      talvenor::Log(LOG_ERR, "%s:%d %s", kFile, __LINE__,
                    talvenor::LogText(UlvoQXC::ShareFileRefusal(user, path, fd), 1024).c_str());
    return "";
  }
  // The descriptor is recorded before its path is handed out, since the path is of use only while
  // the descriptor stays open.
  open.fds.push_back(fd);
  // The path carries this process's id and not "self", which would mean the child's own
  // descriptors if another program opened it.
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// The size of a disk that holds a converted image.
uint64_t ConvertedSize(uint64_t virtual_size) {
  // Small images, including one whose size reads as 0, get a disk of 10 GiB.
  if (virtual_size < 10 * kGiB) return 10 * kGiB;
  // Rounds up to whole GiB: 10 GiB plus one byte becomes 11 GiB, and exactly 12 GiB stays 12 GiB.
  // A disk smaller than the image's virtual size could not take all of its content.
  return (virtual_size + kGiB - 1) / kGiB * kGiB;
}

}  // namespace

// Sets up the request as a polling task and names the wrapper below as its routine; the work
// itself is in P2VOpenInVm. The attributes are set before Start, which takes them along.
void GuestAPI::P2VOpenInVmStart(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCGuest");
  polling.Start(response, wrapperP2VOpenInVmStart, nullptr);
}

// Adapts P2VOpenInVm to the three-argument callback that Start takes; the third argument is the
// nullptr given there and is ignored.
void GuestAPI::wrapperP2VOpenInVmStart(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                       void*) {
  P2VOpenInVm(request, response);
}

// Works in three phases. It first checks all parameters and opens the images, where a failure only
// sets an error. It then creates the configuration, network cards and disks, and each failure from
// the lock onwards undoes earlier work through a rollback. Finally it clears the creating mark,
// switches the guest to off and stores the local configuration. New checks of the request belong
// in the first phase, where there is nothing to undo.
void GuestAPI::P2VOpenInVm(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Declared first but filled by LockGuest only once the guest has an id. As the first local it is
  // destroyed last, after the image descriptors are closed.
  GuestLock lock(guestmove::Tag(kFile, "P2VOpenInVm", __LINE__));
  // Collects the result over the whole task; each progress step gets it, so later steps carry the
  // guest id as well.
  Json::Value record(Json::objectValue);
  guestmove::Step(response, record, "Start", kSteps, 0);

  auto name = request->GetAndCheckString("name");
  auto get_ova_by = request->GetAndCheckString("get_ova_by");
  auto vcpu_num = request->GetAndCheckInt("vcpu_num");
  auto cpu_passthru = request->GetAndCheckBool("cpu_passthru");
  auto vram_size = request->GetAndCheckInt("vram_size");
  auto vdiskrepo = request->GetAndCheckString("vdiskrepo");
  auto nxo_version = request->GetAndCheckString("NXO_version", ULVO::PARAM_OPTIONAL);
  auto autorun = request->GetAndCheckInt("autorun", ULVO::PARAM_OPTIONAL);
  auto auto_switch = request->GetAndCheckInt("auto_switch", ULVO::PARAM_OPTIONAL);
  auto usb_version = request->GetAndCheckInt("usb_version", ULVO::PARAM_OPTIONAL);
  auto use_ovmf = request->GetAndCheckBool("use_ovmf", ULVO::PARAM_OPTIONAL);
  auto video_card = request->GetAndCheckString("video_card", ULVO::PARAM_OPTIONAL);
  auto desc = request->GetAndCheckString("desc", ULVO::PARAM_OPTIONAL);
  auto boot_from = request->GetAndCheckString("boot_from", ULVO::PARAM_OPTIONAL);
  // Parameters taken with GetParam arrive as raw JSON without a type check, so their shape is
  // tested by hand further down.
  Json::Value vnics = request->GetParam("vnics");
  auto hyperv = request->GetAndCheckBool("hyperv_enlighten", ULVO::PARAM_OPTIONAL);
  Json::Value iso_images = request->GetParam("iso_images");
  auto is_windows = request->GetAndCheckBool("is_windows_vm", ULVO::PARAM_OPTIONAL);
  auto kb_layout = request->GetAndCheckString("kb_layout", ULVO::PARAM_OPTIONAL);
  auto cpu_pin_num = request->GetAndCheckInt("cpu_pin_num", ULVO::PARAM_OPTIONAL);
  auto cpu_weight = request->GetAndCheckInt("cpu_weight", ULVO::PARAM_OPTIONAL);
  Json::Value vdisks = request->GetParam("vdisks");
  Json::Value vdisk_struct = request->GetParam("vdisk_struct");
  Json::Value usbs = request->GetParam("usbs");

  // The caller passes its own __LINE__, because the macro used inside the lambda would log the
  // same line for each refusal.
  auto bad = [&](int line) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, line,
                  ParamsText(request).c_str());
    response->SetError(402, Json::Value());
  };
  // Optional parameters are tested here too, before IsSet later decides between the given value
  // and the default.
  if (name.IsInvalid() || get_ova_by.IsInvalid() || vcpu_num.IsInvalid() ||
      cpu_passthru.IsInvalid() || vram_size.IsInvalid() || vdiskrepo.IsInvalid() ||
      nxo_version.IsInvalid() || autorun.IsInvalid() || auto_switch.IsInvalid() ||
      usb_version.IsInvalid() || use_ovmf.IsInvalid() || video_card.IsInvalid() ||
      desc.IsInvalid() || boot_from.IsInvalid() || hyperv.IsInvalid() || is_windows.IsInvalid() ||
      kb_layout.IsInvalid() || cpu_pin_num.IsInvalid() || cpu_weight.IsInvalid())
    return bad(__LINE__);
  if (!vnics.isArray() && !vnics.isObject()) return bad(__LINE__);
  if (vcpu_num.Get() < 1 || vdiskrepo.Get().empty()) return bad(__LINE__);
  if (!vdisks.isArray()) {
    talvenor::Log(LOG_ERR, "%s:%d vdisks=[%s]", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(vdisks), 1024).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  if (!isUUID(vdiskrepo.Get())) {
    talvenor::Log(LOG_ERR, "%s:%d invalid disk repo [%s]", kFile, __LINE__,
                  talvenor::LogText(vdiskrepo.Get()).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  if (!usbs.isArray()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, jsUsbs (%s).", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(usbs), 1024).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  // Null means the list was left out and gets its default later; anything else must be an array.
  if (!iso_images.isNull()) {
    bool ok = iso_images.isArray();
    // `ok` starts as false for a value that is no array and the && keeps it so, whatever the loop
    // finds. Each entry must be a string that is either an image id or a share path.
    for (const auto& e : iso_images)
      ok = ok && e.isString() &&
           (UlvoQXC::GuestImageIsValidID(e.asString()) ||
            UlvoQXC::GuestImageIsValidDsPath(e.asString()));
    if (!ok) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters (iso_images is invalid), request: %s", kFile,
                    __LINE__, ParamsText(request).c_str());
      response->SetError(402, Json::Value());
      return;
    }
  }
  // Every disk entry and its image file before anything is made: an image
  // must be a plain file of a volume, outside system folders, no link; it
  // is opened here once and read through that descriptor alone.
  std::vector<std::string> images;
  // Must live until the method returns: the strings in `images` point at these descriptors and are
  // read in the disk loop.
  OpenImages open_images;
  // The caller the front names (her login name; none for an
  // administrator): her rights open the image files and, at every start,
  // the files of the ISO list.
  const Json::Value caller = request->GetParam("iso_user");
  const std::string user = caller.isString() ? caller.asString() : "";
  for (Json::ArrayIndex i = 0; i < vdisks.size(); ++i) {
    const Json::Value& d = vdisks[i];
    // Tested now so that asInt and asBool in the disk loop meet the right types. A missing key
    // reads as null and is refused as well.
    if (!d.isObject() || !d["vdisk_mode"].isInt() || !d["unmap"].isBool()) return bad(__LINE__);
    // The file name comes from the entry of a second array with the same index. When that array is
    // missing or too short, the name is null, which ImageFile answers with an empty string, and
    // the disk is refused.
    Json::Value file = vdisk_struct.isArray() && i < vdisk_struct.size() &&
                               vdisk_struct[i].isObject()
                           ? vdisk_struct[i]["file_name"]
                           : Json::Value();
    std::string image = ImageFile(file, user, open_images);
    if (image.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Refused image file [%s] of disk [%u]", kFile, __LINE__,
                    talvenor::LogText(file.isString() ? file.asString() : "").c_str(), i);
      response->SetError(402, Json::Value());
      return;
    }
    // Each failure above returns, so images[i] belongs to vdisks[i]; the disk loop relies on this.
    images.push_back(image);
  }
  for (const auto& u : usbs)
    if (!u.isString()) return bad(__LINE__);

  bool allowed = true;
  // A check that could not be made (500) is kept apart from a limit that was reached (931). Both
  // come before the configuration exists, so neither needs a rollback.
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

  // Step 2: the configuration.
  guestmove::Step(response, record, "Creating config", kSteps, 2);
  Json::Value conf(Json::objectValue);
  conf[_k::name] = name.Get();
  conf[_k::vcpu_num] = vcpu_num.Get();
  conf[_k::cpu_passthru] = cpu_passthru.Get();
  conf[_k::vram_size] = vram_size.Get();
  conf[_k::repository_id] = vdiskrepo.Get();
  conf[_k::autorun] = autorun.IsSet() ? autorun.Get() : 0;
  conf[_k::auto_switch] = auto_switch.IsSet() ? auto_switch.Get() : 0;
  conf[_k::usb_version] = usb_version.IsSet() ? usb_version.Get() : 2;
  conf[_k::use_ovmf] = use_ovmf.IsSet() ? use_ovmf.Get() : false;
  conf[_k::video_card] = video_card.IsSet() ? video_card.Get() : std::string("cirrus");
  conf[_k::desc] = desc.IsSet() ? desc.Get() : std::string();
  conf[_k::boot_from] = boot_from.IsSet() ? boot_from.Get() : std::string("disk");
  conf[_k::hyperv_enlighten] = hyperv.IsSet() ? hyperv.Get() : false;
  if (iso_images.isNull()) {
    // A request without a list gets two drives, both without an image.
    iso_images = Json::Value(Json::arrayValue);
    iso_images.append("unmounted");
    iso_images.append("unmounted");
  }
  // Whose rights open a user's file of the list at each start: the
  // caller's, named by the front (none: root's, an administrator's).
  conf["iso_user"] = user;
  conf[_k::iso_images] = iso_images;
  // Windows keeps the hardware clock in local time by default, so only such a guest gets the
  // host's offset; others run on 0.
  conf[_k::utc_offset] =
      is_windows.IsSet() && is_windows.Get() ? UlvoQXC::Utils::GetNXOTimezoneOffset() : 0;
  conf[_k::kb_layout] = kb_layout.IsSet() ? kb_layout.Get() : std::string("Default");
  conf[_k::cpu_pin_num] = cpu_pin_num.IsSet() ? cpu_pin_num.Get() : 0;
  conf[_k::cpu_weight] = cpu_weight.IsSet() ? cpu_weight.Get() : 256;
  conf[_k::is_general_vm] = true;
  std::string id;
  // Fills `id`, on which all later calls depend. Nothing has been made yet when it fails, so this
  // exit has no rollback.
  if (UlvoQXC::vgConfCreate(id, conf) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create guest config", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  record["guest_id"] = id;
  // The rollbacks below capture these lists by reference and so see whatever was added up to the
  // moment of failure.
  std::vector<std::string> nic_ids, disk_ids;
  // Rollback for the time when only the configuration exists, before network cards and disks.
  auto drop_conf = [&] { UlvoQXC::vgConfDelete(id); };
  // Rollback from the disk phase on. It goes backwards: local configuration, disks, network cards,
  // and the guest's configuration last. It also serves failures that come before the local
  // configuration is stored.
  auto drop_all = [&] {
    UlvoQXC::RepoGuestLocalConfDelete(id);
    DeleteGuestDisks(disk_ids, false, false, true);
    DestroyGuestNics(nic_ids, true);
    UlvoQXC::vgConfDelete(id);
  };
  // Common exit for failures after creation: logs, sets the error, then runs the rollback. `fmt`
  // must take a string, an int and a string in this order, for the file, the line and `a`.
  auto fail = [&](int code, int line, const char* fmt, const std::string& a,
                  const std::function<void()>& rollback) {
    talvenor::Log(LOG_ERR, fmt, kFile, line, a.c_str());
    response->SetError(code, Json::Value());
    if (rollback) rollback();
  };
  // The lock needs the new id, so it can only be taken after creation, and it comes before the
  // state is changed.
  if (guestmove::LockGuest(lock, id, true) != 0)
    return fail(403, __LINE__, "%s:%d Failed to lock guest [%s]", id, drop_conf);
  talvenor::Log(LOG_INFO, "%s:%d P2V guest [%s], name [%s]", kFile, __LINE__, id.c_str(),
                name.Get().c_str());
  // The guest stays in the importing state until its disks are saved; the change to off near the
  // end names this state as the one it leaves.
  if (UlvoQXC::vgConfStateSet(id, UlvoQXC::kGuestImporting) != 0)
    return fail(500, __LINE__, "%s:%d Failed to set guest state [%s]", id, drop_conf);
  std::string self = UlvoQXC::DB::DBLocalhostID();
  // A failed lookup is reported as a special string value, so it must be compared before `self` is
  // stored as the host.
  if (self == UlvoQXC::DB::kErrorPath)
    return fail(411, __LINE__, "%s:%d Failed to get local host id", "", drop_conf);
  // Marks this host as the one creating the guest; the mark is cleared again once the disks are
  // saved.
  if (UlvoQXC::vgConfCreatingSet(id, self) != 0)
    return fail(411, __LINE__, "%s:%d Failed to set guest [%s] to host", id, drop_conf);
  std::vector<std::string> usb_list;
  for (const auto& u : usbs) usb_list.push_back(u.asString());
  // Three failures are told apart: -1 is a general error (500), -2 a USB device already in use
  // (938), and any other non-zero value is logged as it is and answered with 411.
  int usb_rc = UlvoQXC::vgConfUsbAtomicSet(id, usb_list);
  if (usb_rc == -1) return fail(500, __LINE__, "%s:%d Failed to set usb to guest(%s).", id, drop_conf);
  if (usb_rc == -2)
    return fail(938, __LINE__, "%s:%d Failed to set usb to guest(%s). Reason: [USB used]", id,
                drop_conf);
  if (usb_rc != 0) return fail(411, __LINE__, "%s:%d Unknown response: [%s]", std::to_string(usb_rc), drop_conf);

  // Step 3: the network.
  guestmove::Step(response, record, "Creating network", kSteps, 3);
  if (CreateGuestNics(id, vnics, nic_ids) != 0)
    return fail(903, __LINE__, "%s:%d Failed to add nics [%s]", id, drop_conf);
  // The cards exist by now but no disks do, so this rollback lies between the two above: first the
  // cards, then the configuration.
  if (UlvoQXC::vgConfNicSet(id, nic_ids) != 0)
    return fail(500, __LINE__, "%s:%d Failed to save nic config [%s]", id, [&] {
      DestroyGuestNics(nic_ids, true);
      drop_conf();
    });

  // Step 6: the data disks.
  guestmove::Step(response, record, "Writing data disks", kSteps, 6);
  const std::string repo = vdiskrepo.Get();
  // Outcome of the whole disk phase: 0 for success, -2 when the repository's LUN count is
  // exhausted, -1 for anything else. Errors are gathered here so that they all leave through the
  // two exits behind the loop, which run drop_all.
  int disk_rc = 0;
  int type = 0;
  int fstype = UlvoQXC::RepoFSTypeGetById(repo);
  std::string volume;
  if (fstype < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get fs type of repo[%s].", kFile, __LINE__, repo.c_str());
    disk_rc = -1;
  } else if (fstype == 3 || fstype == 2) {
    // Maps the repository's file system number to the type number vDiskCreate takes: 3 becomes 2,
    // and 2 becomes 1. Other numbers are refused.
    type = fstype == 3 ? 2 : 1;
  } else {
    talvenor::Log(LOG_ERR, "%s:%d Unsupport fstype[%d].", kFile, __LINE__, fstype);
    disk_rc = -1;
  }
  // The volume path is needed only for the question whether an image can be cloned, and is not
  // looked up once an earlier step has failed.
  if (disk_rc == 0 && UlvoQXC::RepoVolumePathGetByID(repo, volume) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get volume path of repo(%s).", kFile, __LINE__,
                  repo.c_str());
    disk_rc = -1;
  }
  // An empty list skips the loop and yields a guest without disks. The disk_rc test keeps the loop
  // from starting after a failed lookup.
  for (Json::ArrayIndex i = 0; disk_rc == 0 && i < vdisks.size(); ++i) {
    const Json::Value& d = vdisks[i];
    const std::string& image = images[i];
    // Reserves place i with an empty id, filled in when the disk exists, so the ids stay in the
    // order of the request.
    disk_ids.emplace_back();
    Json::Value info;
    if (UlvoQXC::Utils::GetDiskImageInfo(image, info) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get disk info of (%s).", kFile, __LINE__,
                    talvenor::LogText(image).c_str());
      disk_rc = -1;
      break;
    }
    std::string disk;
    // A raw image that can be cloned onto the target volume becomes a disk directly. Everything
    // else, including a raw image that cannot be cloned, goes on to the conversion below. The
    // format is tested first, so no clone request is sent for other formats.
    if (info["format"].asString() == "raw" &&
        UlvoQXC::vDiskLunIsCloneAbleReqSend(image, volume) == 0) {
      int rc = UlvoQXC::vDiskCreateFromFile(repo, id, image, i, d["vdisk_mode"].asInt(),
                                            d["unmap"].asBool(), disk);
      if (rc != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to create data disk[%u] from file (%s).", kFile,
                      __LINE__, i, talvenor::LogText(image).c_str());
        // Only -2 is kept as it is, because it selects its own error code after the loop.
        disk_rc = rc == -2 ? -2 : -1;
        break;
      }
      disk_ids.back() = disk;
      continue;
    }
    // Sized by what the image presents to a guest, not by its file length: a sparse or compressed
    // file with a virtual size of 20.5 GiB needs 21 GiB.
    uint64_t size = ConvertedSize(info["virtual-size"].asUInt64());
    int rc = UlvoQXC::vDiskCreate(repo, id, 2, static_cast<int>(i), d["vdisk_mode"].asInt(), size,
                                  false, type, d["unmap"].asBool(), false, disk);
    if (rc != 0) {
      // The size asked for, in 64 bits (0 when it is no such number).
      const Json::Value& mb = d["vdisk_size"];
      talvenor::Log(LOG_ERR, "%s:%d Failed to create data disk[%u] size=%lluMB", kFile, __LINE__, i,
                    static_cast<unsigned long long>(mb.isUInt64() ? mb.asUInt64() : 0));
      disk_rc = rc == -2 ? -2 : -1;
      break;
    }
    // Stored before the conversion starts, so that a failed conversion leaves the id in the list
    // and drop_all deletes the half-written disk.
    disk_ids.back() = disk;
    // The format the image's header showed; the converter reads it as that.
    if (UlvoQXC::vDiskConvertFrom(disk, image, "", nullptr, "", false,
                                  info["format"].asString()) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to qemu-img convert [%s]", kFile, __LINE__,
                    talvenor::LogText(image).c_str());
      disk_rc = -1;
      break;
    }
  }
  // The LUN limit must be tested first, since the next test catches any non-zero value.
  if (disk_rc == -2)
    return fail(410, __LINE__, "%s:%d Failed to create disks on repo(%s) due to max lun count reach.",
                repo, drop_all);
  if (disk_rc != 0)
    return fail(904, __LINE__, "%s:%d Failed to create disks on repo(%s)", repo, drop_all);
  // From here on the guest is completed in order: disks saved, creating mark cleared, state set to
  // off, local configuration stored. Each failure still takes back the whole guest.
  if (UlvoQXC::vgConfDiskSet(id, disk_ids) != 0)
    return fail(500, __LINE__, "%s:%d Failed to save disk config [%s]", id, drop_all);
  if (UlvoQXC::vgConfCreatingClear(id) != 0)
    return fail(500, __LINE__, "%s:%d Guest [%s] failed to clear host", id, drop_all);
  if (UlvoQXC::vgConfStateChange(id, UlvoQXC::kGuestImporting, UlvoQXC::kGuestOff) != 0)
    return fail(500, __LINE__, "%s:%d Failed to change guest state [%s]", id, drop_all);
  if (UlvoQXC::RepoGuestLocalConfSet(id, conf) != 0)
    return fail(703, __LINE__, "%s:%d Failed to create local config in [%s]", id, drop_all);

  // By now the guest is complete, so a failure here is only logged and the task still ends in
  // success.
  if (!UlvoQXC::GuestSnapDBInit(id))
    talvenor::Log(LOG_ERR, "%s:%d Failed to init snapshot related db for guest [%s].", kFile,
                  __LINE__, id.c_str());
  talvenor::Log(LOG_INFO, "%s:%d P2Ved guest [%s]", kFile, __LINE__, id.c_str());
  // The result goes into the record before the last step, because that call is the one that hands
  // it to the response.
  record["vcpu_num"] = vcpu_num.Get();
  record["cpu_passthru"] = cpu_passthru.Get();
  record["vram_size"] = vram_size.Get();
  record["name"] = name.Get();
  record["vnics"] = ToArray(nic_ids);
  record["vdisks"] = ToArray(disk_ids);
  guestmove::Step(response, record, "Finishing", kSteps, 7);
}

}  // namespace UlvoQXCWebAPI
