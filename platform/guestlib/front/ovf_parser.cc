/*
 * Turns an OVF descriptor into a JSON summary of the guest: name, CPUs, memory, disks and network
 * cards. OvfParser reads a file into memory and hands it to OvfParseText, which builds the libxml2
 * tree and lets Parse walk it. A broken disk entry rejects the whole descriptor, while unusable
 * hardware items are passed over. The caller's JSON is replaced only after a full success.
 */
#include "guestlib/front/ovf_parser.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace UlvoQXC {
namespace Ovf {
namespace {

// 16 MiB (16777216 bytes), which also keeps the size within the int that xmlReadMemory takes.
constexpr size_t kMaxDescriptor = 16u << 20;

// libxml2 keeps the namespace prefix apart from the name, so an element matches under whatever
// prefix the descriptor uses.
bool Is(const xmlNode* n, const char* local) {
  return n && n->type == XML_ELEMENT_NODE && n->name &&
         std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// Direct children only, in document order. A null parent gives an empty list, so lookups can be
// chained through absent sections without checks.
std::vector<xmlNode*> Children(xmlNode* parent, const char* local) {
  std::vector<xmlNode*> out;
  if (!parent) return out;
  for (xmlNode* c = parent->children; c; c = c->next)
    if (Is(c, local)) out.push_back(c);
  return out;
}

xmlNode* Child(xmlNode* parent, const char* local) {
  auto all = Children(parent, local);
  return all.empty() ? nullptr : all.front();
}

// The content is a copy allocated by libxml2 and has to be released with xmlFree. Surrounding
// whitespace is trimmed, so text of blanks alone counts as empty.
std::string Text(xmlNode* n) {
  if (!n) return "";
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  if (c) xmlFree(c);
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// An attribute by local name, whatever its namespace ("" when absent).
std::string Attr(xmlNode* n, const char* local) {
  for (xmlAttr* a = n ? n->properties : nullptr; a; a = a->next) {
    if (a->name && std::strcmp(reinterpret_cast<const char*>(a->name), local) == 0) {
      xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
      std::string s = v ? reinterpret_cast<const char*>(v) : "";
      if (v) xmlFree(v);
      return s;
    }
  }
  return "";
}

// Digits only, no overflow of 63 bits.
bool Number(const std::string& text, long long& out) {
  // 18 digits reach at most 999999999999999999, below the 63-bit limit of about 9.22e18, so the
  // loop cannot overflow. Leading zeros count towards the 18.
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Bytes per unit of an allocation-unit text: "byte", "byte * 2^N",
// "KB"/"MB"/"GB"/"TB" and their "iB"/"Bytes" spellings. 0 when unknown.
long long UnitBytes(std::string u) {
  // Spaces are dropped and case is folded first: "byte * 2^20" becomes "byte*2^20", the text after
  // its 7-character prefix is "20", and the result is 1048576. An absent unit means bytes.
  std::string s;
  for (char c : u)
    if (c != ' ') s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s.empty() || s == "byte" || s == "bytes") return 1;
  if (s.rfind("byte*2^", 0) == 0) {
    long long p = 0;
    if (!Number(s.substr(7), p) || p > 50) return 0;
    return 1LL << p;
  }
  static const std::map<std::string, long long> named = {
      {"kb", 1LL << 10}, {"kib", 1LL << 10}, {"kilobytes", 1LL << 10},
      {"mb", 1LL << 20}, {"mib", 1LL << 20}, {"megabytes", 1LL << 20},
      {"gb", 1LL << 30}, {"gib", 1LL << 30}, {"gigabytes", 1LL << 30},
      {"tb", 1LL << 40}, {"tib", 1LL << 40}, {"terabytes", 1LL << 40}};
  auto it = named.find(s);
  return it == named.end() ? 0 : it->second;
}

// quantity x unit, false on overflow or unknown unit.
bool Scaled(const std::string& quantity, const std::string& units, long long& bytes) {
  long long q = 0, u = UnitBytes(units);
  if (!Number(quantity, q) || u == 0) return false;
  // Dividing the limit avoids overflowing in the test itself, and q is checked first because zero
  // cannot divide. For 16 x "byte * 2^30" the limit is 2^58, so 17179869184 passes.
  if (q != 0 && u > (1LL << 62) / q) return false;
  bytes = q * u;
  return true;
}

int Parse(xmlDoc* doc, Json::Value& out) {
  // Entities are declared in a DTD, so a document carrying one is refused before any of its
  // content is used.
  if (doc->intSubset || doc->extSubset) return -EINVAL;
  xmlNode* env = xmlDocGetRootElement(doc);
  if (!Is(env, "Envelope")) return -EINVAL;
  // VirtualSystem directly, or the first one of a VirtualSystemCollection.
  xmlNode* vs = Child(env, "VirtualSystem");
  if (!vs) vs = Child(Child(env, "VirtualSystemCollection"), "VirtualSystem");
  if (!vs) return -EINVAL;

  std::map<std::string, std::string> files;  // ovf:id -> href
  for (xmlNode* f : Children(Child(env, "References"), "File")) {
    const std::string id = Attr(f, "id"), href = Attr(f, "href");
    if (!id.empty() && !href.empty()) files[id] = href;
  }
  Json::Value disks(Json::arrayValue);
  for (xmlNode* d : Children(Child(env, "DiskSection"), "Disk")) {
    // Empty ids were never stored above, so a disk with no fileRef finds nothing and fails the
    // descriptor, just like one with an unknown reference.
    auto f = files.find(Attr(d, "fileRef"));
    if (f == files.end()) return -EINVAL;
    long long bytes = 0;
    if (!Scaled(Attr(d, "capacity"), Attr(d, "capacityAllocationUnits"), bytes)) return -EINVAL;
    Json::Value e(Json::objectValue);
    e["file_name"] = f->second;
    e["vdisk_size"] = static_cast<Json::Int64>(bytes);
    disks.append(e);
  }

  std::string name = Text(Child(vs, "Name"));
  if (name.empty()) name = Attr(vs, "id");
  long long vcpu = 0, ram_bytes = 0;
  Json::Value nics(Json::arrayValue);
  for (xmlNode* hw : Children(vs, "VirtualHardwareSection")) {
    for (xmlNode* it : Children(hw, "Item")) {
      long long type = 0;
      // An item without a plain numeric type is skipped and does not fail the descriptor.
      if (!Number(Text(Child(it, "ResourceType")), type)) continue;
      const std::string qty = Text(Child(it, "VirtualQuantity"));
      if (type == 3) {
        long long v = 0;
        // A count that is not a number or exceeds 4096 leaves the earlier value. The last usable
        // item wins, and 0 remains when there is none.
        if (Number(qty, v) && v <= 4096) vcpu = v;
      } else if (type == 4) {
        long long b = 0;
        if (Scaled(qty, Text(Child(it, "AllocationUnits")), b)) ram_bytes = b;
      } else if (type == 10) {
        std::string n = Text(Child(it, "Connection"));
        if (n.empty()) n = Text(Child(it, "ElementName"));
        Json::Value e(Json::objectValue);
        e["name"] = n;
        nics.append(e);
      }
    }
  }
  out = Json::Value(Json::objectValue);
  out["name"] = name;
  out["vcpu_num"] = static_cast<Json::Int64>(vcpu);
  // Memory is given in whole MiB, any remainder dropped, while vdisk_size stays in bytes: 4096 x
  // "byte * 2^20" is 4294967296 bytes and comes out as 4096.
  out["vram_size"] = static_cast<Json::Int64>(ram_bytes >> 20);
  out["vdisk_struct"] = disks;
  out["vnics"] = nics;
  return 0;
}

}  // namespace

int OvfParseText(const std::string& text, Json::Value& out) {
  if (text.empty() || text.size() > kMaxDescriptor) return -EINVAL;
  // No DTD loading, no entity substitution, no network.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "descriptor.ovf",
                              nullptr, options);
  if (!doc) return -EINVAL;
  Json::Value parsed;
  int rc = Parse(doc, parsed);
  xmlFreeDoc(doc);
  // Parse filled a separate value, so on failure the caller's object keeps what it held.
  if (rc == 0) out = parsed;
  return rc;
}

int OvfParser(const std::string& path, Json::Value& out) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<unsigned long long>(st.st_size) > kMaxDescriptor) {
    close(fd);
    return -EINVAL;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat, so the limit is tested while reading too; the oversized
    // text is then refused by OvfParseText.
    if (text.size() > kMaxDescriptor) break;
  }
  close(fd);
  return OvfParseText(text, out);
}

}  // namespace Ovf
}  // namespace UlvoQXC
