/*
 * Reads snapshot identities from btrfs, turns received UUIDs into paths, here or by asking another
 * node, and carries key=value metadata from text through a hash into JSON. A local path lookup
 * finds what the volume's mount shows, searches the UUID tree for a subvolume id, has the btrfs
 * tool resolve that id and swaps the mounted subvolume's name for the volume path. Both remote
 * questions go through a NodeSender, whose own error is checked before the response is read.
 * Nothing is cached between calls, and a failing call can leave its output partly filled.
 */
#include "replica/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "btrfsvol/btrfsvol.h"
#include "nxlib/nxlib.h"
#include "sitelink/node_sender.h"
#include "snapship/utils.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "replica/webapiget.h"

namespace UlvoBtrfsReplicaWebAPI {
namespace Utils {
bool IsNotEmpty(const std::string& text) { return !text.empty(); }
}  // namespace Utils
}  // namespace UlvoBtrfsReplicaWebAPI

namespace UlvoBtrfsReplica {
namespace Utils {

namespace {

// Bounds the text BaseName looks at and the full paths that getSnapPathByRuuid returns, the
// terminating NUL included.
constexpr size_t kPathMax = 4096;

// basename may write into its argument, so it gets a private, NUL-terminated buffer. Text beyond
// 4095 bytes is cut first, which means the result for longer input is the last component of the
// shortened text.
std::string BaseName(const std::string& text) {
  std::string copy = text.substr(0, kPathMax - 1);
  std::vector<char> buf(copy.begin(), copy.end());
  buf.push_back('\0');
  return basename(buf.data());
}

// Assembles the value from the highest byte down, so it does not depend on the host's byte order
// or on the alignment of p. Bytes 01 02 followed by six zeros give 0x0201.
uint64_t Le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a blank).
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs three more characters after the backslash; a shorter tail is copied as it
    // stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (int k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        // Each octal digit shifts the value by three bits: 040 gives 0, then 4, then 32, which is
        // a blank. With a digit out of range the value is dropped and the backslash itself is
        // copied.
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

bool getSnapRecvUUID(const std::string& path, std::string& ruuid) {
  char resolved[PATH_MAX];
  if (!realpath(path.c_str(), resolved)) {
    talvenor::Log(LOG_WARNING, "%s:%d Failed to realpath to (%s), err:(%s)", __FILE__, __LINE__,
                  path.c_str(), strerror(errno));
    return false;
  }
  talvenor::btrfs::SubvolInfo info;
  std::string error;
  if (!talvenor::btrfs::GetSubvolInfo(resolved, &info, &error)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get subvol attr for %s (%s)", __FILE__, __LINE__,
                  resolved, error.c_str());
    return false;
  }
  static const uint8_t kNil[16] = {};
  // A snapshot and its received copy thus answer the same UUID: the original gives its own, the
  // copy gives the received one, which names that original.
  const uint8_t* id = memcmp(info.received_uuid, kNil, 16) == 0 ? info.uuid : info.received_uuid;
  ruuid = talvenor::btrfs::UuidText(id);
  return true;
}

bool findShareName(const std::string& path, std::string& name) {
  if (path.empty()) return false;
  std::string base = BaseName(path);
  // The length test keeps a lone "@" from counting as both ends of a pair. "@data@" gives "data",
  // "@data" stays whole, and "@@" gives an empty name with a true result.
  if (base.size() >= 2 && base.front() == '@' && base.back() == '@')
    base = base.substr(1, base.size() - 2);
  name = base;
  return true;
}

bool fillShareSnapMeta(const std::string& text, NXLIBSZHASH hash) {
  PNXLIBC_SZLIST lines = NXLIBCSzListAlloc(1024);
  if (!lines) {
    talvenor::Log(LOG_ERR, "%s:%d NXLIBCSzListAlloc failed. [0x%04X %s:%d]", __FILE__, __LINE__,
                  NXLIBCErrGet(), __FILE__, __LINE__);
    return false;
  }
  bool ok = true;
  // The text is split completely before anything is stored, so a text with too many lines fails
  // with the hash untouched.
  int n = NXLIBCStrTok(text.c_str(), "\n", lines);
  if (n < 0) {
    talvenor::Log(LOG_ERR, "%s:%d fail to strtok[0x%04X %s:%d]", __FILE__, __LINE__,
                  NXLIBCErrGet(), __FILE__, __LINE__);
    ok = false;
  }
  for (int i = 0; ok && i < n; ++i) {
    std::string line = NXLIBCSzListGet(lines, i);
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    // A refused key ends the loop, but the pairs stored before it stay in the hash.
    if (NXLIBCSzHashSetValue(hash, key.c_str(), value.c_str()) < 0) ok = false;
  }
  NXLIBCSzListFree(lines);
  return ok;
}

bool hashToJson(NXLIBSZHASH hash, Json::Value& out) {
  PNXLIBC_SZLIST keys = NXLIBCSzListAlloc(1024);
  if (!keys) {
    talvenor::Log(LOG_ERR, "%s:%d NXLIBCSzListAlloc failed. [0x%04X %s:%d]", __FILE__, __LINE__,
                  NXLIBCErrGet(), __FILE__, __LINE__);
    return true;
  }
  int n = NXLIBCSzHashEnumKey(hash, keys);
  // A negative count is logged and then skips the loop, leaving out as it was.
  if (n < 0) talvenor::Log(LOG_ERR, "%s:%d Failed to enum hash key", __FILE__, __LINE__);
  for (int i = 0; i < n; ++i) {
    const char* key = NXLIBCSzListGet(keys, i);
    const char* value = key ? NXLIBCSzHashGetValue(hash, key) : nullptr;
    if (value) out[key] = value;
  }
  NXLIBCSzListFree(keys);
  return true;
}

// Text of 4096 bytes or more also counts as a path, because BaseName shortens it and the
// comparison then differs.
bool isSnapPath(const std::string& text) { return text != BaseName(text); }

bool hasMember(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool getSubvolIdByRuuid(int fd, const std::string& ruuid, uint64_t& id) {
  // Until a search succeeds the id holds the largest value, so a failure cannot be mistaken for 0,
  // which means that no subvolume received the UUID.
  id = ~0ULL;
  uuid_t uu;
  if (uuid_parse(ruuid.c_str(), uu) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d could not parse ruuid %s", __FILE__, __LINE__, ruuid.c_str());
    return false;
  }
  struct btrfs_ioctl_search_args args;
  static_assert(sizeof(args) == 4096);
  memset(&args, 0, sizeof(args));
  // The UUID tree keys an item by the UUID itself: the first eight bytes are the objectid and the
  // last eight the offset, both read as little-endian numbers.
  uint64_t hi = Le64(uu), lo = Le64(uu + 8);
  args.key.tree_id = BTRFS_UUID_TREE_OBJECTID;
  // Equal minimum and maximum in objectid, offset and type narrow the search to one exact key,
  // while the transid range stays fully open so that the item's age does not matter.
  args.key.min_objectid = args.key.max_objectid = hi;
  args.key.min_offset = args.key.max_offset = lo;
  args.key.min_transid = 0;
  args.key.max_transid = ~0ULL;
  args.key.min_type = args.key.max_type = BTRFS_UUID_KEY_RECEIVED_SUBVOL;
  args.key.nr_items = 1;
  if (ioctl(fd, BTRFS_IOC_TREE_SEARCH, &args) < 0) {
    talvenor::Log(LOG_ERR,
                  "%s:%d Fail to ioctl(BTRFS_IOC_TREE_SEARCH, uuid, key %016llx, UUID_KEY, "
                  "%016llx), error: %s",
                  __FILE__, __LINE__, static_cast<unsigned long long>(hi),
                  static_cast<unsigned long long>(lo), strerror(errno));
    return false;
  }
  // The kernel overwrites nr_items with the number of items found, so the 1 set above as a limit
  // is now a result.
  if (args.key.nr_items == 0) {
    id = 0;
    return true;
  }
  struct btrfs_ioctl_search_header sh;
  memcpy(&sh, args.buf, sizeof(sh));
  // The item is an array of 8-byte subvolume ids, so its length must be a nonzero multiple of 8
  // and must end inside the buffer.
  if (sh.len == 0 || sh.len % 8 != 0 || sizeof(sh) + sh.len > sizeof(args.buf)) {
    talvenor::Log(LOG_ERR, "%s:%d btrfs: uuid item with illegal size %lu!", __FILE__, __LINE__,
                  static_cast<unsigned long>(sh.len));
    return false;
  }
  // The first id answers when several subvolumes received the same UUID: a 16-byte item holds two
  // ids, and the second is not read.
  id = Le64(reinterpret_cast<const unsigned char*>(args.buf) + sizeof(sh));
  return true;
}

bool mountedSubvolPath(const std::string& volume, std::string& subvol) {
  char resolved[PATH_MAX];
  // The kernel lists resolved mount points, so symbolic links must go before comparing. The match
  // is exact: a folder below a mount point is not found.
  if (!realpath(volume.c_str(), resolved)) return false;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, dev, root, mnt;
    if (!(ls >> id >> parent >> dev >> root >> mnt)) continue;
    // Unescaping comes after the split into fields; done earlier, a blank inside a path would
    // break the field in two.
    if (Unescape(mnt) != resolved) continue;
    std::string r = Unescape(root);
    while (!r.empty() && r.front() == '/') r.erase(0, 1);
    subvol = r;
    found = true;  // the last entry is the mount on top
  }
  return found;
}

bool getSnapPathByRuuid(const std::string& path, const Json::Value& request, Json::Value& answer) {
  char vol[kULVOVolumePathMax];
  if (VolumePathParseEx(path.c_str(), vol, sizeof(vol)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to parse volume path", __FILE__, __LINE__);
    return false;
  }
  std::string volume = vol;
  std::string subvol;
  if (!mountedSubvolPath(volume, subvol)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to find the mount of %s", __FILE__, __LINE__, vol);
    return false;
  }
  // The trailing slash keeps "@vol1" from matching "@vol10/a". With the prefix "@vol1/", the
  // tool's "@vol1/dst/a" becomes "dst/a" under the volume.
  std::string prefix = subvol.empty() ? "" : subvol + "/";
  int fd = open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to open volume %s: %s", __FILE__, __LINE__, vol,
                  strerror(errno));
    return false;
  }
  // Arrays already present are kept and appended to, so results of several calls can gather in one
  // answer.
  if (!answer.isObject()) answer = Json::Value(Json::objectValue);
  if (!answer["ruuid"].isArray()) answer["ruuid"] = Json::Value(Json::arrayValue);
  if (!answer["remote_path"].isArray()) answer["remote_path"] = Json::Value(Json::arrayValue);
  const Json::Value& list = request["ruuid"];
  bool ok = true;
  std::string tool = talvenor::btrfs::BtrfsToolPath();
  for (Json::ArrayIndex i = 0; ok && list.isArray() && i < list.size(); ++i) {
    // An entry that is not a string becomes empty text, which fails to parse as a UUID and ends
    // the whole lookup with false.
    std::string ruuid = list[i].isString() ? list[i].asString() : "";
    uint64_t id = 0;
    if (!getSubvolIdByRuuid(fd, ruuid, id)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get subvol id by ruuid: %s", __FILE__, __LINE__,
                    ruuid.c_str());
      ok = false;
      break;
    }
    // A UUID nobody received is left out without an error, so positions in the answer can differ
    // from those in the request.
    if (id == 0) continue;
    std::string idtext = std::to_string(id);
    FILE* f = NXLIBCPopen(tool.c_str(), "r", "inspect-internal", "subvolid-resolve",
                          idtext.c_str(), volume.c_str(), static_cast<char*>(nullptr));
    if (!f) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get subvol path by btrfs bin", __FILE__, __LINE__);
      ok = false;
      break;
    }
    // Leaves room for 4096 path bytes, the newline and the NUL. A line without its newline is
    // therefore treated as too long.
    std::vector<char> buf(kPathMax + 2);
    bool got = fgets(buf.data(), static_cast<int>(buf.size()), f) != nullptr;
    NXLIBCPclose(f);
    if (!got) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get data from popen, subid = %llu, errno = %d",
                    __FILE__, __LINE__, static_cast<unsigned long long>(id), errno);
      ok = false;
      break;
    }
    std::string rel = buf.data();
    size_t nl = rel.find('\n');
    if (nl == std::string::npos) {
      talvenor::Log(LOG_ERR, "%s:%d subvolume path of id %llu too long", __FILE__, __LINE__,
                    static_cast<unsigned long long>(id));
      ok = false;
      break;
    }
    rel.resize(nl);
    if (rel.compare(0, prefix.size(), prefix) != 0) {
      // Received on this file system but outside the mounted volume.
      continue;
    }
    std::string full = volume + "/" + rel.substr(prefix.size());
    if (full.size() >= kPathMax) {
      talvenor::Log(LOG_ERR, "%s:%d subvolume path of id %llu too long", __FILE__, __LINE__,
                    static_cast<unsigned long long>(id));
      ok = false;
      break;
    }
    // Both arrays grow together, so equal indexes belong to the same snapshot. Pairs added before
    // a later failure remain.
    answer["ruuid"].append(ruuid);
    answer["remote_path"].append(full);
  }
  close(fd);
  return ok;
}

bool processListSnap(const std::string& dir, Json::Value& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    // A missing folder counts as having no snapshots: the result is true and out is not touched.
    if (errno == ENOENT) return true;
    talvenor::Log(LOG_ERR, "%s:%d Failed to open (%s): %s", __FILE__, __LINE__, dir.c_str(),
                  strerror(errno));
    return false;
  }
  bool ok = true;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a snapshot is not listed as one.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!UlvoBtrfsReplicaCore::Utils::isBtrfsSubvol(path)) continue;
    std::string ruuid;
    if (!getSnapRecvUUID(path, ruuid)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get recv UUID for snap: (%s)", __FILE__, __LINE__,
                    path.c_str());
      ok = false;
      break;
    }
    out["snapshots"].append(name);
    out["ruuid"].append(ruuid);
  }
  closedir(d);
  return ok;
}

int askRemoteVersion(unsigned& version, const std::string& node_id) {
  UlvoDRCore::Request req;
  req.setAPI("ULVO.Core.System");
  req.setVersion(2);
  req.setMethod("info");
  req.addParam("type", "firmware");
  // version is written just before the successful return, so this and the other error returns
  // leave the caller's value alone.
  if (node_id.empty()) return 1099;
  UlvoDRNode::NodeSender sender(node_id);
  UlvoDRCore::Response resp = sender.process(req);
  if (sender.GetErrCode() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d node sender has error: %s", __FILE__, __LINE__,
                  talvenor::JsonToString(sender.GetErr()).c_str());
    return sender.GetErrCode() == 500 ? 1054 : 1099;
  }
  if (!resp.isSuccess()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to send system info webapi. err:%d", __FILE__, __LINE__,
                  resp.getErrCode());
    return 1099;
  }
  std::string fw = resp.getDataFieldtoStr("firmware_ver");
  size_t dash = fw.rfind('-');
  // The build is the text after the last dash: "7.1-42000" gives "42000". Without a dash the whole
  // text is tried.
  std::string build = dash == std::string::npos ? fw : fw.substr(dash + 1);
  errno = 0;
  char* end = nullptr;
  unsigned long v = strtoul(build.c_str(), &end, 0);
  // The end pointer still at the start means no digits were read. Text after the number is
  // accepted and ignored.
  if (build.empty() || end == build.c_str() || errno != 0) {
    talvenor::Log(LOG_ERR, "%s:%d No build number in firmware text", __FILE__, __LINE__);
    return 1099;
  }
  version = static_cast<unsigned>(v);
  return 0;
}

bool getRemoteSnapPathByRuuid(const std::string& replica_id, const std::string& node_id,
                              const Json::Value& request, Json::Value& answer) {
  UlvoDRNode::NodeSender sender(node_id);
  UlvoDRCore::Response resp =
      sender.process(WebAPI::getGetRemoteSnapPathAPI(replica_id, request));
  if (sender.GetErrCode() != 0) return false;
  if (!resp.isSuccess()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get remote snapshot. resp err:%d", __FILE__, __LINE__,
                  resp.getErrCode());
    return false;
  }
  if (resp.hasDataField("snapshots")) {
    // answer is replaced here and nowhere else, so it keeps its former value whenever the call
    // returns false.
    answer = resp.getDataField("snapshots");
    return true;
  }
  talvenor::Log(LOG_ERR, "%s:%d Failed to get remote snapshot Json value snapshots", __FILE__,
                __LINE__);
  return false;
}

}  // namespace Utils
}  // namespace UlvoBtrfsReplica
