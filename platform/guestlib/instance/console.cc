#include "guestlib/instance/console.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "guestlib/instance/child_run.h"
#include "guestlib/instance/console_relay.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/services/instance.h"
#include "qxc/store/validators.h"
#include "talvenor/beneath.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;
constexpr char kFile[] = "console.cc";

bool GuestKnown(const std::string& id) {
  if (!Utils::isUUID(id)) return false;
  Json::Value o;
  return DB::Dashboard(DB::DashCate::Guest, id).Get(o, DB::_k::object) == 0 && o.isObject();
}

void Put32(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

void Chunk(std::string& png, const char* type, const std::string& data) {
  Put32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  Put32(png, static_cast<uint32_t>(
                 crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// Skips blanks and comments of a PPM header; reads one number.
bool PpmNumber(const std::string& s, size_t& i, long& out) {
  for (;;) {
    while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && s[i] == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    break;
  }
  size_t start = i;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (start == i || i - start > 6) return false;
  out = std::stol(s.substr(start, i - start));
  return true;
}

}  // namespace

std::string PpmToPng(const std::string& ppm) {
  if (ppm.size() < 2 || ppm[0] != 'P' || ppm[1] != '6') return "";
  size_t i = 2;
  long w = 0, h = 0, max = 0;
  if (!PpmNumber(ppm, i, w) || !PpmNumber(ppm, i, h) || !PpmNumber(ppm, i, max)) return "";
  if (w <= 0 || h <= 0 || max != 255 || i >= ppm.size()) return "";
  ++i;  // the single blank after maxval
  const size_t row = static_cast<size_t>(w) * 3;
  if (ppm.size() - i < row * static_cast<size_t>(h)) return "";
  std::string raw;
  raw.reserve((row + 1) * static_cast<size_t>(h));
  for (long y = 0; y < h; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(ppm, i + static_cast<size_t>(y) * row, row);
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&z[0]), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 6) != Z_OK)
    return "";
  z.resize(zlen);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  Put32(ihdr, static_cast<uint32_t>(w));
  Put32(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", "");
  return png;
}

namespace {

// The console details of the running domain (no relay grant).
int ConsoleDetails(const std::string& id, Json::Value& info) {
  if (!GuestKnown(id)) return -2;
  std::string xml;
  if (VirshRun({"dumpxml", id}, &xml) != 0) return -1;
  size_t lt = xml.find('<');
  if (lt == std::string::npos) return -1;
  xml = xml.substr(lt);
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "domain.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return -1;
  int rc = -1;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  bool active = root && xmlHasProp(root, BAD_CAST "id");
  for (xmlNodePtr dev = root ? root->children : nullptr; dev && active && rc != 0; dev = dev->next) {
    if (dev->type != XML_ELEMENT_NODE || xmlStrcmp(dev->name, BAD_CAST "devices") != 0) continue;
    for (xmlNodePtr g = dev->children; g; g = g->next) {
      if (g->type != XML_ELEMENT_NODE || xmlStrcmp(g->name, BAD_CAST "graphics") != 0) continue;
      xmlChar* type = xmlGetProp(g, BAD_CAST "type");
      xmlChar* port = xmlGetProp(g, BAD_CAST "port");
      xmlChar* listen = xmlGetProp(g, BAD_CAST "listen");
      if (type && port && xmlStrcmp(type, BAD_CAST "vnc") == 0) {
        long p = std::strtol(reinterpret_cast<const char*>(port), nullptr, 10);
        if (p > 0) {
          info = Json::Value(Json::objectValue);
          info["type"] = "vnc";
          info["port"] = static_cast<int>(p);
          info["listen"] = listen ? reinterpret_cast<const char*>(listen) : "";
          info["host_ip"] = info["listen"];
          rc = 0;
        }
      }
      xmlFree(type);
      xmlFree(port);
      xmlFree(listen);
      if (rc == 0) break;
    }
  }
  xmlFreeDoc(doc);
  return rc;
}

}  // namespace

int vgInstVNCInfoGet(const std::string& id, Json::Value& info) {
  int rc = ConsoleDetails(id, info);
  if (rc == -1) {
    // Say why: the guest runs elsewhere, or not at all.
    std::string host, name;
    if (vgConfHostGet(id, host) == 0 && !host.empty() && host != DB::DBLocalhostID()) {
      Json::Value h;
      DB::Dashboard(DB::DashCate::Host, host).Get(h, DB::_k::object);
      const bool known = h.isObject();
      const std::string where = known ? h[DB::_k::ip].asString() : "address unknown";
      const std::string named = known && !h[DB::_k::hostname].asString().empty()
                                    ? h[DB::_k::hostname].asString()
                                    : host;
      talvenor::Log(LOG_ERR,
                    "%s:%d Guest [%s] does not run on this host: its console is given by host "
                    "[%s] at %s (host id %s)",
                    kFile, __LINE__, id.c_str(), named.c_str(), where.c_str(), host.c_str());
    } else {
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] is not running here or has no VNC console", kFile,
                    __LINE__, id.c_str());
    }
  }
  if (rc != 0) return rc;
  // The host's cluster address: where a viewer reaches the relay.
  Json::Value self;
  if (DB::Dashboard(DB::DashCate::Host, DB::DBLocalhostID()).Get(self, DB::_k::object) == 0 &&
      self.isObject() && !self[DB::_k::ip].asString().empty())
    info["host_ip"] = self[DB::_k::ip].asString();
  // A grant of the console relays: for the relay's own clients and for
  // any VNC viewer.
  std::string token;
  long long expires = 0;
  VncViewerGrant viewer;
  if (VncRelayGrant(id, &token, &expires, &viewer) == 0) {
    info["relay_port"] = VncRelayPort();
    info["relay_token"] = token;
    info["relay_expires"] = static_cast<Json::Int64>(expires);
    if (viewer.port != 0) {
      info["viewer_port"] = viewer.port;
      info["viewer_secret"] = viewer.secret;
    }
  } else {
    talvenor::Log(LOG_ERR, "%s:%d No console relay grant for [%s]", kFile, __LINE__, id.c_str());
  }
  return 0;
}

int vgInstVNCPortGet(const std::string& id, int* port) {
  Json::Value info;
  int rc = ConsoleDetails(id, info);
  if (rc != 0) return rc;
  *port = info["port"].asInt();
  return 0;
}

int vgInstVNCPasswordGet(const std::string& id, std::string& password) {
  password.clear();
  if (!GuestKnown(id)) return -2;
  std::string xml;
  {
    talvenor::ScopedRootIds root;
    if (!root.ok() || VirshRun({"dumpxml", "--security-info", id}, &xml) != 0) return -1;
  }
  size_t lt = xml.find('<');
  if (lt == std::string::npos) return -1;
  xml = xml.substr(lt);
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "domain.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::fill(xml.begin(), xml.end(), '\0');
  if (!doc) return -1;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  bool active = root && xmlHasProp(root, BAD_CAST "id");
  for (xmlNodePtr dev = root ? root->children : nullptr; dev && active && password.empty();
       dev = dev->next) {
    if (dev->type != XML_ELEMENT_NODE || xmlStrcmp(dev->name, BAD_CAST "devices") != 0) continue;
    for (xmlNodePtr g = dev->children; g && password.empty(); g = g->next) {
      if (g->type != XML_ELEMENT_NODE || xmlStrcmp(g->name, BAD_CAST "graphics") != 0) continue;
      xmlChar* type = xmlGetProp(g, BAD_CAST "type");
      xmlChar* passwd = xmlGetProp(g, BAD_CAST "passwd");
      if (type && passwd && xmlStrcmp(type, BAD_CAST "vnc") == 0)
        password = reinterpret_cast<const char*>(passwd);
      xmlFree(type);
      xmlFree(passwd);
    }
  }
  xmlFreeDoc(doc);
  return password.empty() ? -1 : 0;
}

namespace {

// Takes frame `n` of a recording of running guest `id` through the private
// folder `work` (root's, 0700) and writes it as a new PNG file
// <prefix><n, 4 digits>.png beneath the open folder `out` (never replacing
// or following anything), its name added to `names` once the file exists.
// False when the screenshot fails or the frame is not written whole. The
// caller holds root ids.
bool TakeFrame(const std::string& id, const std::string& work, int out, const std::string& prefix,
               int n, std::vector<std::string>* names) {
  std::error_code ec;
  const std::string shot = work + "/shot";
  std::string text;
  if (VirshRun({"screenshot", id, shot}, nullptr, &text) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d screenshot of [%s] failed: %s", kFile, __LINE__, id.c_str(),
                  talvenor::LogText(text, 256).c_str());
    return false;
  }
  std::string data;
  {
    std::ifstream in(shot, std::ios::binary);
    data.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::remove(shot, ec);
  std::string png = data.rfind("\x89PNG", 0) == 0 ? data : PpmToPng(data);
  char name[64];
  snprintf(name, sizeof(name), "%s%04d.png", prefix.c_str(), n);
  int fd = openat(out, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool written = fd >= 0 && !png.empty() &&
                 write(fd, png.data(), png.size()) == static_cast<ssize_t>(png.size());
  if (fd >= 0) close(fd);
  if (fd >= 0) names->push_back(name);
  return written;
}

// Packs the frames `names` of `dir` into the tar file `tar`: true on success.
bool PackFrames(const std::string& tar, const std::string& dir,
                const std::vector<std::string>& names) {
  std::vector<std::string> argv = {"/bin/tar", "cf", tar, "-C", dir};
  argv.insert(argv.end(), names.begin(), names.end());
  std::string out;
  return OvaRunChild(argv, &out) == 0;
}

// Puts the bytes of the file `from` in place of what the open regular file
// `to` holds. True when all of them were written and synced.
bool ReplaceContent(const std::string& from, int to) {
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  bool ok = ftruncate(to, 0) == 0 && lseek(to, 0, SEEK_SET) == 0;
  char buf[1 << 16];
  while (ok) {
    ssize_t n = read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = write(to, buf, static_cast<size_t>(n)) == n;
  }
  close(in);
  return fsync(to) == 0 && ok;
}

// Where a recording goes, opened once at its start beneath its volume with
// no link on the way: the folder of the frames, or the parent folder and
// the tar file. Later steps use these descriptors only, so a name swapped
// for a link while the recording runs changes nothing.
struct RecordTarget {
  int parent = -1;      // the folder holding the last component
  int folder = -1;      // the last component, when it is a folder
  int tar = -1;         // the last component, when it is (or becomes) a tar file
  bool created = false; // the tar file is new
  std::string base;     // the last component's name
  struct stat tar_st {};

  ~RecordTarget() {
    for (int fd : {parent, folder, tar})
      if (fd >= 0) close(fd);
  }

  // Opens `nas_path` ("/volumeN/...") under root ids. 0, or -errno.
  int Open(const std::string& nas_path) {
    const size_t second = nas_path.find('/', 1);
    const size_t last = nas_path.rfind('/');
    if (nas_path.empty() || nas_path[0] != '/' || second == std::string::npos ||
        last + 1 >= nas_path.size())
      return -EINVAL;
    base = nas_path.substr(last + 1);
    if (base == "." || base == "..") return -EINVAL;
    const std::string volume = talvenor::RootPath(nas_path.substr(0, second));
    if (last == second) {
      parent = open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (parent < 0) return -errno;
    } else {
      parent = talvenor::OpenBeneathPath(volume, nas_path.substr(second + 1, last - second - 1),
                                         O_RDONLY | O_DIRECTORY);
      if (parent < 0) return parent;
    }
    folder = openat(parent, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) return 0;
    if (errno != ENOTDIR && errno != ENOENT) return -errno;
    tar = openat(parent, base.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    created = tar >= 0;
    if (tar < 0 && errno == EEXIST)
      tar = openat(parent, base.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (tar < 0) return -errno;
    if (fstat(tar, &tar_st) != 0 || !S_ISREG(tar_st.st_mode)) return -EINVAL;
    return 0;
  }

  // Removes the tar file this recording made, when its name still holds it.
  void DropNewTar() {
    struct stat st;
    if (created && fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == tar_st.st_dev && st.st_ino == tar_st.st_ino)
      unlinkat(parent, base.c_str(), 0);
  }
};

}  // namespace

UlvoQXCWebAPI::ERR::Resp vgInstVNCScreenRecord(const std::string& id, int seconds, int interval,
                                               const std::string& nas_path) {
  UlvoQXCWebAPI::ERR::Resp resp;
  if (!GuestKnown(id)) {
    resp.SetError(900);
    return resp;
  }
  if (vgInstStatus(id) != 1) {
    resp.SetError(930);
    return resp;
  }
  if (seconds < 1 || interval < 1) {
    resp.SetError(402);
    return resp;
  }
  talvenor::ScopedRootIds root;
  std::error_code ec;
  // An existing folder receives the frames as files of their own, named
  // after this recording so that earlier ones stay; any other path becomes
  // a tar file of the frames. Screenshots and the tar are made in a folder
  // of root's alone, never in the user's.
  RecordTarget target;
  if (int rc = target.Open(nas_path); rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Recording of [%s]: [%s] does not open beneath its volume (%d)",
                  kFile, __LINE__, id.c_str(), talvenor::LogText(nas_path, 512).c_str(), rc);
    resp.SetError(931);
    return resp;
  }
  const std::string top = talvenor::RootPath("/var/lib/talvenor");
  fs::create_directories(top, ec);
  std::string work = top + "/record-XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    target.DropNewTar();
    resp.SetError(931);
    return resp;
  }
  const bool into_folder = target.folder >= 0;
  int frames_dir = into_folder
                       ? target.folder
                       : open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const std::string prefix =
      into_folder ? "screen_" + talvenor::NewUuid().substr(0, 8) + "_" : std::string("frame_");
  std::vector<std::string> names;
  int frames = (seconds + interval - 1) / interval;
  bool ok = frames_dir >= 0;
  for (int n = 0; n < frames && ok; ++n) {
    auto next = std::chrono::steady_clock::now() + std::chrono::seconds(interval);
    ok = TakeFrame(id, work, frames_dir, prefix, n, &names);
    if (ok && n + 1 < frames) std::this_thread::sleep_until(next);
  }
  if (!into_folder) {
    const std::string packed = work + "/frames.tar";
    ok = ok && PackFrames(packed, work, names) && ReplaceContent(packed, target.tar);
    if (!ok) target.DropNewTar();
    if (frames_dir >= 0) close(frames_dir);
  } else if (!ok) {
    for (const auto& n : names) unlinkat(target.folder, n.c_str(), 0);
  }
  fs::remove_all(work, ec);
  if (!ok) {
    resp.SetError(931);
    return resp;
  }
  resp.data = Json::Value(Json::objectValue);
  resp.data["frames"] = static_cast<int>(names.size());
  resp.data["path"] = talvenor::RootPath(nas_path);
  resp.data["image_names"] = Json::Value(Json::arrayValue);
  for (const auto& n : names) resp.data["image_names"].append(n);
  return resp;
}

}  // namespace UlvoQXC
