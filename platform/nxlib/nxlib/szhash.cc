/*
 * Keeps string maps and string lists, each with an entry limit fixed at allocation, behind C
 * functions. Text passed in is copied, and getters hand out pointers into the container, which
 * stay its property and must not outlive the entry. The keys of a map and the pieces of a split
 * text both land in a list, to be read back by index.
 */
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "nxlib/nxlib.h"

struct NXLIBC_SZHASH {
  size_t capacity = 0;
  std::map<std::string, std::string> values;
};

struct NXLIBC_SZLIST {
  size_t capacity = 0;
  std::vector<std::string> items;
};

extern "C" {

PNXLIBC_SZHASH NXLIBCSzHashAlloc(size_t capacity) {
  if (capacity == 0) return nullptr;
  auto* h = new (std::nothrow) NXLIBC_SZHASH;
  if (h) h->capacity = capacity;
  return h;
}

void NXLIBCSzHashFree(PNXLIBC_SZHASH hash) { delete hash; }

int NXLIBCSzHashSetValue(PNXLIBC_SZHASH hash, const char* key, const char* value) {
  if (!hash || !key || !*key || !value) return -1;
  // Only a new key needs room, so replacing a value works even when the map is full.
  if (!hash->values.count(key) && hash->values.size() >= hash->capacity) return -1;
  hash->values[key] = value;
  return static_cast<int>(hash->values.size());
}

const char* NXLIBCSzHashGetValue(PNXLIBC_SZHASH hash, const char* key) {
  if (!hash || !key) return nullptr;
  auto it = hash->values.find(key);
  return it == hash->values.end() ? nullptr : it->second.c_str();
}

int NXLIBCSzHashEnumKey(PNXLIBC_SZHASH hash, PNXLIBC_SZLIST list) {
  // Checked before the clear, so a list that is too small keeps its old items.
  if (!hash || !list || hash->values.size() > list->capacity) return -1;
  list->items.clear();
  for (const auto& kv : hash->values) list->items.push_back(kv.first);
  return static_cast<int>(list->items.size());
}

PNXLIBC_SZLIST NXLIBCSzListAlloc(size_t capacity) {
  if (capacity == 0) return nullptr;
  auto* l = new (std::nothrow) NXLIBC_SZLIST;
  if (l) l->capacity = capacity;
  return l;
}

void NXLIBCSzListFree(PNXLIBC_SZLIST list) { delete list; }

int NXLIBCSzListPush(PNXLIBC_SZLIST list, const char* text) {
  if (!list || !text || list->items.size() >= list->capacity) return -1;
  list->items.emplace_back(text);
  return static_cast<int>(list->items.size());
}

int NXLIBCSzListCount(PNXLIBC_SZLIST list) {
  return list ? static_cast<int>(list->items.size()) : 0;
}

const char* NXLIBCSzListGet(PNXLIBC_SZLIST list, int index) {
  if (!list || index < 0 || static_cast<size_t>(index) >= list->items.size()) return nullptr;
  return list->items[static_cast<size_t>(index)].c_str();
}

// Pieces gather in a local vector and replace the list's items only at the end, so a -1 leaves the
// list as it was. Empty text gives 0 and empties the list.
int NXLIBCStrTok(const char* text, const char* delims, PNXLIBC_SZLIST list) {
  if (!text || !delims || !list) return -1;
  std::vector<std::string> pieces;
  const char* p = text;
  while (*p) {
    size_t skip = strspn(p, delims);
    p += skip;
    if (!*p) break;
    size_t len = strcspn(p, delims);
    // Tested only once another piece is found, so trailing delimiters cost nothing: with capacity
    // 2, "a,b," split at "," gives 2, while "a,b,c" gives -1.
    if (pieces.size() >= list->capacity) return -1;
    pieces.emplace_back(p, len);
    p += len;
  }
  list->items = std::move(pieces);
  return static_cast<int>(list->items.size());
}

}  // extern "C"
