// CD-ROM media and UEFI firmware of guests' domains (guestlib/instance/guest_media.h).
#include "guestlib/instance/guest_media.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "guestlib/instance/share_file.h"
#include "guestlib/records/guest.h"
#include "guestlib/instance/guest_ops.h"
#include "guestlib/records/host_volume.h"
#include "guestlib/records/image_files.h"
#include "qxc/guest/guest_grants.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/store/validators.h"
#include "qxc/storage/disk_files.h"
#include "talvenor/beneath.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"
#include "talvenor/xml_text.h"

namespace UlvoQXC {
namespace fs = std::filesystem;
using DB::DashCate;
using DB::Dashboard;
namespace _k = DB::_k;

namespace {

constexpr const char* kFile = "guest_media.cc";



// The local copy of an image of the cluster's image store.
bool ImageFile(const std::string& image_id, std::string* file) {
  Json::Value rec;
  if (Dashboard(DashCate::Image, image_id).Get(rec, _k::object) != 0 || !rec.isObject() ||
      !rec["file_name"].isString())
    return false;
  GuestImageInfo info;
  info.id = image_id;
  info.file_name = rec["file_name"].asString();
  return GuestImageGetPatchPath(info, *file, true) == 0 && !file->empty();
}

// Copies the firmware's variable store to `dst` (a new file, 0600).
bool CopyVars(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  char buf[65536];
  while (ok) {
    ssize_t n = read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write(out, buf, static_cast<size_t>(n)) == n;
  }
  if (out >= 0) ok = fsync(out) == 0 && ok;
  if (out >= 0) close(out);
  close(in);
  if (!ok && out >= 0) unlink(dst.c_str());
  return ok;
}

// True for a file of the image store (<root><volume>/@GuestImage/...).
bool IsStoreFile(const std::string& file) {
  const std::string root = talvenor::RootPath("/");
  const std::string base = root.empty() || root.back() != '/' ? root : root.substr(0, root.size() - 1);
  if (file.compare(0, base.size(), base) != 0) return false;
  const std::string rest = file.substr(base.size());
  size_t second = rest.find('/', 1);
  return second != std::string::npos && rest.compare(second, 13, "/@GuestImage/") == 0;
}

// The volume part ("/volumeN") and the rest ("<share>/...") of a NAS path
// of a file on one of this host's volumes, outside its "@" folders. False
// for anything else.
bool SplitVolumeFile(const std::string& p, std::string* volume, std::string* rest) {
  if (!GuestImageIsValidDsPath(p) || p.find('\0') != std::string::npos) return false;
  size_t second = p.find('/', 1);
  if (second == std::string::npos || !Utils::IsHostVolume(p.substr(0, second))) return false;
  *volume = p.substr(0, second);
  *rest = p.substr(second + 1);
  for (size_t pos = 0; pos <= rest->size();) {
    size_t next = rest->find('/', pos);
    if (next == std::string::npos) next = rest->size();
    if (next == pos || (*rest)[pos] == '@') return false;
    pos = next + 1;
  }
  return true;
}

// Copies the open file `in` into the new file `to` (0600, root's): a
// reflink where the file system takes one, else its bytes. No file is left
// on failure.
bool CopyOpenFile(int in, const std::string& to) {
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return false;
  bool ok = ioctl(out, FICLONE, in) == 0;
  if (!ok) {
    ok = true;
    char buf[1 << 16];
    for (off_t at = 0;;) {
      ssize_t n = pread(in, buf, sizeof(buf), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      if (write(out, buf, static_cast<size_t>(n)) != n) {
        ok = false;
        break;
      }
      at += n;
    }
  }
  ok = close(out) == 0 && ok;
  if (!ok) unlink(to.c_str());
  return ok;
}

// The folder of guest `id`'s copies of user files on volume `volume`.
std::string CopyDir(const std::string& volume, const std::string& id) {
  return talvenor::RootPath(volume) + "/@talvenor/media/" + id;
}

// The file name of a guest's copy of `nas_path`: the same on every host
// (FNV-1a of the path), so a guest that migrates names a copy its
// destination makes too.
std::string CopyName(const std::string& nas_path) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : nas_path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(h));
  return std::string(hex) + ".img";
}

}  // namespace

bool GuestUserFileCopy(const std::string& id, const std::string& nas_path, std::string* file,
                       const std::string& as_user, bool* refused) {
  file->clear();
  if (refused) *refused = false;
  std::string volume, rest;
  if (!Utils::isUUID(id) || !SplitVolumeFile(nas_path, &volume, &rest)) return false;
  talvenor::ScopedRootIds root;
  // Opened once, beneath its volume, no link on the way (and, for the user
  // who named it, as she may open it now: her grant on its shared folder,
  // then her ids): the copy holds what that descriptor reads.
  int in;
  if (as_user.empty()) {
    in = talvenor::OpenBeneathPath(talvenor::RootPath(volume), rest, O_RDONLY | O_NONBLOCK);
  } else {
    in = ShareFileOpenAs(as_user, nas_path, O_RDONLY | O_NONBLOCK);
    if (in == -EPERM || in == -EACCES) {
      if (refused) *refused = true;
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: %s", kFile, __LINE__, id.c_str(),
                    talvenor::LogText(ShareFileRefusal(as_user, nas_path, in), 1024).c_str());
      return false;
    }
  }
  if (in < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: [%s] does not open beneath its volume (%d)", kFile,
                  __LINE__, id.c_str(), talvenor::LogText(nas_path, 512).c_str(), in);
    return false;
  }
  struct stat st;
  bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  const std::string dir = CopyDir(volume, id);
  std::error_code ec;
  if (ok) {
    fs::create_directories(dir, ec);
    ok = !ec && chmod(dir.c_str(), 0700) == 0;
  }
  // Made aside, then put in place whole: a QEMU reading an earlier copy
  // keeps what it opened.
  const std::string hex = talvenor::RandomHex(8);
  const std::string tmp = dir + "/." + hex + ".part";
  const std::string to = dir + "/" + CopyName(nas_path);
  ok = ok && hex.size() == 16 && CopyOpenFile(in, tmp);
  if (ok && rename(tmp.c_str(), to.c_str()) != 0) {
    unlink(tmp.c_str());
    ok = false;
  }
  close(in);
  if (!ok) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: no copy of [%s] made", kFile, __LINE__, id.c_str(),
                  talvenor::LogText(nas_path, 512).c_str());
    return false;
  }
  *file = to;
  return true;
}

void GuestUserFileCopiesDrop(const std::string& id, const std::string& keep_named_in) {
  if (!Utils::isUUID(id)) return;
  talvenor::ScopedRootIds root;
  std::error_code ec;
  for (const auto& vol : fs::directory_iterator(talvenor::RootPath("/"), ec)) {
    const std::string name = vol.path().filename().string();
    if (name.size() <= 6 || name.compare(0, 6, "volume") != 0) continue;
    const std::string dir = CopyDir("/" + name, id);
    std::error_code lec;
    for (const auto& f : fs::directory_iterator(dir, lec)) {
      const std::string path = f.path().string();
      if (keep_named_in.find(GuestXmlEscape(path)) == std::string::npos) unlink(path.c_str());
    }
    rmdir(dir.c_str());
  }
}

bool GuestIsoMedium(const std::string& id, const Json::Value& entry, std::string* file,
                    bool* refused) {
  file->clear();
  if (refused) *refused = false;
  if (entry.isString() && entry.asString().rfind("/volume", 0) == 0) {
    // A user's file is read with the rights of the user who named it (her
    // grant on the shared folder and her ids), on this host, at every
    // start and media change; a record that cannot be read names no file.
    Json::Value rec;
    if (!Utils::isUUID(id) || Dashboard(DashCate::Guest, id).Get(rec, _k::object) != 0 ||
        !rec.isObject())
      return false;
    const Json::Value& user = rec["iso_user"];
    return GuestUserFileCopy(id, entry.asString(), file, user.isString() ? user.asString() : "",
                             refused);
  }
  if (!GuestIsoFile(entry, file)) return false;
  return file->empty() || GuestIsoNarrow(*file);
}

Json::Value GuestIsoList(const Json::Value& v) {
  if (v.isArray()) return v;
  if (v.isObject() && v[_k::iso_images].isArray()) return v[_k::iso_images];
  return Json::Value(Json::arrayValue);
}

bool GuestIsoFile(const Json::Value& entry, std::string* file) {
  file->clear();
  if (entry.isNull()) return true;
  if (!entry.isString()) return false;
  const std::string text = entry.asString();
  if (text.empty() || text == "unmounted") return true;
  if (Utils::isUUID(text)) return ImageFile(text, file);
  return GuestVolumeFile(text, file);
}

std::string GuestCdromTarget(unsigned slot) {
  return std::string("hd") + static_cast<char>('a' + slot % 26);
}

bool GuestIsoNarrow(const std::string& file) {
  return file.empty() || !IsStoreFile(file) || DiskFileNarrow(file);
}

std::string GuestCdromXml(unsigned slot, const std::string& file) {
  std::string x = "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/>";
  // A file of the image store or a guest's own copy of a user's file
  // (GuestIsoMedium): the daemon hands it to the QEMU user and back.
  if (!file.empty()) x += "<source file='" + GuestXmlEscape(file) + "'/>";
  x += "<target dev='" + GuestCdromTarget(slot) + "' bus='ide'/><readonly/></disk>";
  return x;
}

bool GuestUefiPrepare(const std::string& id, const Json::Value& record, std::string* xml) {
  xml->clear();
  if (!record[_k::use_ovmf].isBool() || !record[_k::use_ovmf].asBool()) return true;
  const std::string code = HostSetting("ovmf_code", "/usr/share/OVMF/OVMF_CODE_4M.fd");
  const std::string vars = HostSetting("ovmf_vars", "/usr/share/OVMF/OVMF_VARS_4M.fd");
  const std::string nvram = GuestNvramPath(id);
  if (nvram.empty()) return false;
  {
    talvenor::ScopedRootIds root;
    struct stat st;
    if (stat(code.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: no UEFI firmware [%s] (package ovmf)", kFile,
                    __LINE__, id.c_str(), code.c_str());
      return false;
    }
    if (lstat(nvram.c_str(), &st) == 0) {
      // Root's alone while the guest is off, as a new one is (0600).
      if (!S_ISREG(st.st_mode) || !DiskFileNarrow(nvram)) return false;
    } else {
      std::error_code ec;
      fs::create_directories(fs::path(nvram).parent_path(), ec);
      if (!CopyVars(vars, nvram)) {
        talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: NVRAM [%s] not made from [%s]", kFile,
                      __LINE__, id.c_str(), nvram.c_str(), vars.c_str());
        return false;
      }
    }
    // The NVRAM folder (ours, or the QEMU account's once libvirtd took
    // it): searched by QEMU, which opens its file by name, listed by no
    // other account.
    const int dfd = open(fs::path(nvram).parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd >= 0) {
      if (fstat(dfd, &st) == 0 && (st.st_mode & 07777) != 0711 && fchmod(dfd, 0711) != 0)
        talvenor::Log(LOG_WARNING, "%s:%d NVRAM folder mode not set", kFile, __LINE__);
      close(dfd);
    }
  }
  // The guest's own file while its QEMU runs (root's again when it ends).
  if (!GuestGrantOwn(id, nvram)) return false;
  *xml = "    <loader readonly='yes' type='pflash'>" + GuestXmlEscape(code) + "</loader>\n" +
         "    <nvram>" + GuestXmlEscape(nvram) + "</nvram>\n";
  return true;
}

std::string GuestXmlEscape(const std::string& in) { return talvenor::XmlEscape(in); }

// A NAS path's file under the root: a regular file on one of this host's
// volumes, outside its "@" folders, with no link on the way.
bool GuestVolumeFile(const std::string& p, std::string* file) {
  if (!GuestImageIsValidDsPath(p) || p.find('\0') != std::string::npos) return false;
  size_t second = p.find('/', 1);
  if (second == std::string::npos || !Utils::IsHostVolume(p.substr(0, second))) return false;
  std::string walk = talvenor::RootPath(p.substr(0, second));
  talvenor::ScopedRootIds root;
  for (size_t pos = second + 1; pos <= p.size();) {
    size_t next = p.find('/', pos);
    if (next == std::string::npos) next = p.size();
    const std::string part = p.substr(pos, next - pos);
    if (part.empty() || part[0] == '@') return false;
    walk += "/" + part;
    struct stat st;
    if (lstat(walk.c_str(), &st) != 0) return false;
    if (next == p.size() ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode)) return false;
    pos = next + 1;
  }
  *file = walk;
  return true;
}

}  // namespace UlvoQXC
