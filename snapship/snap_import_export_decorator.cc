/*
 * Turns snapshots into nested records and back with commands that own child commands. On export,
 * doExport runs exportPreProcess, which queues arguments for the children and may set how often a
 * child runs, then exports the children in the order they were added. On import, doImport looks
 * ahead for the required records, then reads one child header at a time and gives it to
 * processCmd, which picks up the child's result from a queue of the shared instance. The default
 * tree nests integrity, version, manage and snapshot commands; a snapshot's header has to be read
 * before its metadata and stream.
 */
#include "snapship/snap_import_export_decorator.h"

#include <btrfsutil.h>
#include <errno.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "snapship/volume_ops.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {
namespace {

#define DEC_LOG(...) talvenor::Log(LOG_ERR, __VA_ARGS__)

// Takes the oldest entry of an instance queue. An empty queue means that the command which should
// have pushed the argument or result did not run or pushed nothing, so it is logged and refused,
// and `out` keeps its old value.
template <typename T>
bool PopFront(std::deque<T>& q, T* out) {
  if (q.empty()) {
    DEC_LOG("%s:%d Failed to BAD PARAMETERS", __FILE__, __LINE__);
    return false;
  }
  *out = std::move(q.front());
  q.pop_front();
  return true;
}

// A subvolume left by an interrupted receive: writable and without a
// received UUID (a finished receive sets both).
bool IsReceiveLeftover(const std::string& path) {
  // A failed lookup here or below counts as "not a leftover", because the caller deletes what this
  // function approves and must leave a subvolume alone when its state is unknown.
  if (volume_ops::IsSubvol(path) != 1) return false;
  struct btrfs_util_subvolume_info info;
  if (btrfs_util_subvolume_info(path.c_str(), 0, &info) != BTRFS_UTIL_OK) return false;
  bool read_only = false;
  if (btrfs_util_get_subvolume_read_only(path.c_str(), &read_only) != BTRFS_UTIL_OK) return false;
  // One nonzero byte is enough to show that a received UUID is set, which means the receive ran to
  // its end.
  for (int i = 0; i < 16; ++i)
    if (info.received_uuid[i] != 0) return false;
  return !read_only;
}

}  // namespace

// Hashes `len` bytes from the current file position and leaves the position behind them, so
// callers seek before and after as they need. A length of 0 gives the MD5 of empty input. On
// failure `hex` is left as it was.
bool DigestFileRange(SnapImportExportInstance& instance, uint64_t len, std::string* hex) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    // The context may be null here when its allocation failed; EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(ctx);
    return false;
  }
  std::unique_ptr<char[]> buf(new char[kExportBlockSize]);
  bool ok = true;
  while (len > 0) {
    // The last block is cut to what is left of the range, since ReadFull fails on a short transfer
    // and bytes behind the range must not enter the hash.
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, kExportBlockSize));
    if (!instance.ReadFull(buf.get(), n)) {
      DEC_LOG("%s:%d Failed to read data from file (%s)", __FILE__, __LINE__, strerror(errno));
      ok = false;
      break;
    }
    EVP_DigestUpdate(ctx, buf.get(), n);
    len -= n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (ok && EVP_DigestFinal_ex(ctx, md, &md_len) == 1 && md_len == 16) {
    static const char kHex[] = "0123456789abcdef";
    hex->clear();
    for (unsigned i = 0; i < md_len; ++i) {
      // High half first: the byte 0xa7 gives 'a' and then '7'. The import side accepts lowercase
      // digits alone, so the table must stay lowercase.
      hex->push_back(kHex[md[i] >> 4]);
      hex->push_back(kHex[md[i] & 15]);
    }
  } else {
    ok = false;
  }
  EVP_MD_CTX_free(ctx);
  return ok;
}

// ---------------------------------------------------------------------------
// Composite base

SnapImportExportDecoratorBase::SnapImportExportDecoratorBase(SnapImportExportInstance& inst,
                                                             bool on)
    : SnapImportExportCmdBase(inst, on) {}

// Takes ownership of `cmd`. The order of the calls is the order in which doExport writes the child
// records, so it is part of the file layout.
void SnapImportExportDecoratorBase::AddCommands(SnapImportExportCmdBase* cmd) {
  commands.emplace_back(cmd);
}

// Gives the first child of this kind, or null. The pointer stays owned by this command and is used
// to switch a child on or off or to set its repeat count.
SnapImportExportCmdBase* SnapImportExportDecoratorBase::GetCmdByType(int type) {
  for (auto& c : commands)
    if (c->GetCmdType() == type) return c.get();
  return nullptr;
}

// Default hooks that do nothing. The reference parameter is a byte count that doExport and
// doImport add to processedSize; a hook that reads or writes records itself must set it, and one
// that just moves queue entries leaves it at 0.
bool SnapImportExportDecoratorBase::importPreProcess(uint64_t&) { return true; }
bool SnapImportExportDecoratorBase::importPostProcess(uint64_t&) { return true; }
bool SnapImportExportDecoratorBase::exportPreProcess(uint64_t&) { return true; }
bool SnapImportExportDecoratorBase::exportPostProcess(uint64_t&) { return true; }
bool SnapImportExportDecoratorBase::cleanWhenError() { return true; }

// A composite that keeps this default refuses a record kind it has no child for, even one marked
// as ignorable, because importChild has no way to skip a record.
int SnapImportExportDecoratorBase::processCmd(CMDExportHeader header) {
  return importChild(header, SNAP_EXPORT_FAILURE);
}

// `missingCode` is returned just for a kind without a child. When the child exists, its own result
// is passed up unchanged, so a stop request (250) from the stream leaf reaches the top as 250.
int SnapImportExportDecoratorBase::importChild(const CMDExportHeader& header, int missingCode) {
  SnapImportExportCmdBase* child = GetCmdByType(static_cast<int>(header.type));
  if (child == nullptr) {
    DEC_LOG("%s:%d Failed to NULL cmd [%u]", __FILE__, __LINE__, header.type);
    return missingCode;
  }
  int rc = child->Import(header);
  if (rc != SNAP_EXPORT_OK)
    DEC_LOG("%s:%d Failed to import cmd [%u]", __FILE__, __LINE__, header.type);
  return rc;
}

// For a record this command does not know. The writer decides through the `ignore` field: 0 means
// that a reader which cannot handle the record has to give up, and another value lets it pass over
// the record.
int SnapImportExportDecoratorBase::skipOrRefuse(const CMDExportHeader& header, int seekFailCode) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  if (header.ignore == 0) {
    DEC_LOG("%s:%d Unknown cmd [%u], is needed", __FILE__, __LINE__, header.type);
    return SNAP_EXPORT_UNKNOWN_CMD;
  }
  // The header has already been read, so what remains is metadata and data. With metaSize 8 and
  // dataLen 100 the seek is 108 bytes.
  uint64_t skip = static_cast<uint64_t>(header.metaSize) + header.dataLen;
  if (!instance.SeekCur(static_cast<int64_t>(skip))) {
    DEC_LOG("%s:%d Failed to seek input file with value [%llu] from cur", __FILE__, __LINE__,
            static_cast<unsigned long long>(skip));
    return seekFailCode;
  }
  return SNAP_EXPORT_OK;
}

// The outer list holds alternatives and each inner list is a set that must be present whole. For
// {{1, 2}, {3}}, seeing 3 alone is enough, while seeing 1 alone is not. An empty outer list asks
// for nothing.
static bool SetsSatisfied(const std::vector<std::vector<int>>& sets, const std::vector<int>& seen) {
  if (sets.empty()) return true;
  for (const auto& set : sets) {
    bool all = true;
    for (int t : set)
      if (std::find(seen.begin(), seen.end(), t) == seen.end()) all = false;
    if (all) return true;
  }
  return false;
}

// Checks which children were added to the command, whether or not they are enabled. It guards
// against a wrongly built tree and says nothing about which records will really be written.
bool SnapImportExportDecoratorBase::checkExportHasVaildCmd() {
  std::vector<int> types;
  for (auto& c : commands) types.push_back(c->GetCmdType());
  return SetsSatisfied(requiredTypeSets, types);
}

// Walks the headers of the direct child records without importing them, so a record that lacks a
// required part is refused before anything is received or written for it. The file position is put
// back to the start of the data part.
bool SnapImportExportDecoratorBase::checkImportHasVaildCmd(uint64_t dataLen) {
  if (requiredTypeSets.empty()) return true;
  uint64_t start = 0;
  if (!instance.Tell(&start)) return false;
  std::vector<int> seen;
  uint64_t scanned = 0;
  bool ok = true;
  // The scan reads headers that doImport will read again. Without the pause they would reach the
  // running digest during the look-ahead instead of when the records are really read.
  instance.PauseDigest(true);
  while (scanned < dataLen) {
    CMDExportHeader h;
    if (!instance.ReadFull(&h, sizeof(h))) {
      DEC_LOG("%s:%d Failed to read cmd from input file", __FILE__, __LINE__);
      ok = false;
      break;
    }
    // The room shrinks with each record. With dataLen 100 and a first record of 20 + 0 + 30 bytes,
    // `scanned` becomes 50 and the next record may take at most 50. This bound also keeps the seek
    // below within the parent.
    if (!CheckRecordHeader(h, dataLen - scanned)) {
      ok = false;
      break;
    }
    uint64_t skip = static_cast<uint64_t>(h.metaSize) + h.dataLen;
    if (!instance.SeekCur(static_cast<int64_t>(skip))) {
      DEC_LOG("%s:%d Failed to seek input file with value [%llu] from cur", __FILE__, __LINE__,
              static_cast<unsigned long long>(skip));
      ok = false;
      break;
    }
    // Kinds are kept once, so a section with thousands of key and value pairs still leaves a
    // single entry in `seen`.
    if (std::find(seen.begin(), seen.end(), static_cast<int>(h.type)) == seen.end())
      seen.push_back(static_cast<int>(h.type));
    scanned += RecordSize(h);
  }
  // The loop is left by break and not by return on an error, so that the digest is resumed and the
  // position restored in that case too.
  instance.PauseDigest(false);
  if (!instance.SeekSet(start)) {
    DEC_LOG("%s:%d Failed to seek input file with value [%llu] from set", __FILE__, __LINE__,
            static_cast<unsigned long long>(start));
    return false;
  }
  return ok && SetsSatisfied(requiredTypeSets, seen);
}

// Writes the data part of the record: the children one after another, with the sum of their
// complete sizes as this record's data length. `size` is set on success alone.
int SnapImportExportDecoratorBase::doExport(uint64_t& size) {
  if (!checkExportHasVaildCmd()) {
    DEC_LOG("%s:%d Failed to BAD PARAMETERS", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  processedSize = 0;
  uint64_t s = 0;
  // Must run before the loop: it fills the queues the children pop from and sets their `enabled`
  // and `count`, which the loop then reads.
  if (!exportPreProcess(s)) {
    DEC_LOG("%s:%d Failed to export pre process", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  processedSize += s;
  for (auto& child : commands) {
    // A child's repetitions are written together before the next child starts. A count of 0 writes
    // no record, and a disabled child adds a size of 0.
    for (uint64_t i = 0; i < child->count; ++i) {
      s = 0;
      int rc = child->Export(s);
      if (rc != SNAP_EXPORT_OK) {
        DEC_LOG("%s:%d Failed to do cmd [%d] export in cmd [%d]", __FILE__, __LINE__,
                child->GetCmdType(), GetCmdType());
        return rc;
      }
      processedSize += s;
    }
  }
  s = 0;
  if (!exportPostProcess(s)) {
    DEC_LOG("%s:%d Failed to export post process", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  processedSize += s;
  size = processedSize;
  return SNAP_EXPORT_OK;
}

// Reads the data part of a record, `dataLen` bytes that start at the current position. All
// failures after the file check go through `fail`, so that a command can undo a partial import in
// cleanWhenError.
int SnapImportExportDecoratorBase::doImport(uint64_t dataLen) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  int rc = SNAP_EXPORT_FAILURE;
  uint64_t s = 0;
  if (!checkImportHasVaildCmd(dataLen)) {
    DEC_LOG("%s:%d Failed to check vaild cmd", __FILE__, __LINE__);
    goto fail;
  }
  processedSize = 0;
  if (!importPreProcess(s)) {
    DEC_LOG("%s:%d Failed to import pre process", __FILE__, __LINE__);
    goto fail;
  }
  processedSize += s;
  // processedSize counts the bytes of this data part used up so far and must land on `dataLen`.
  // CheckRecordHeader keeps a child from claiming more than what is left, so the subtraction below
  // cannot wrap.
  while (processedSize < dataLen) {
    CMDExportHeader h;
    if (!instance.ReadFull(&h, sizeof(h))) {
      DEC_LOG("%s:%d Failed to read cmd from input file", __FILE__, __LINE__);
      rc = SNAP_EXPORT_FAILURE;
      goto fail;
    }
    if (!CheckRecordHeader(h, dataLen - processedSize)) {
      rc = SNAP_EXPORT_FAILURE;
      goto fail;
    }
    // The header is counted before the child runs and the metadata and data after it has
    // succeeded; together they are the child's complete size.
    processedSize += kCmdHeaderSize;
    rc = processCmd(h);
    if (rc != SNAP_EXPORT_OK) {
      DEC_LOG("%s:%d Failed to process Cmd in Decorator pattern", __FILE__, __LINE__);
      goto fail;
    }
    processedSize += static_cast<uint64_t>(h.metaSize) + h.dataLen;
  }
  s = 0;
  if (!importPostProcess(s)) {
    DEC_LOG("%s:%d Failed to import post process", __FILE__, __LINE__);
    rc = SNAP_EXPORT_FAILURE;
    goto fail;
  }
  processedSize += s;
  return SNAP_EXPORT_OK;
fail:
  // A failed cleanup is just logged. The caller gets the code of the error that stopped the
  // import, which tells more than the cleanup's result.
  if (!cleanWhenError()) DEC_LOG("%s:%d Failed to clean when import error", __FILE__, __LINE__);
  return rc;
}

// ---------------------------------------------------------------------------
// SnapshotHeader

SnapImportExportCmdSnapshotHeader::SnapImportExportCmdSnapshotHeader(SnapImportExportInstance& inst,
                                                                     bool on)
    : SnapImportExportDecoratorBase(inst, on) {
  // Both parts are required, so an import cannot pair a name from this record with a UUID left in
  // the members by an earlier one.
  requiredTypeSets.push_back({SNAP_CMD_NAME, SNAP_CMD_RUUID});
}

SnapImportExportCmdSnapshotHeader* SnapImportExportCmdSnapshotHeader::Create(
    SnapImportExportInstance& inst) {
  // The caller owns the returned command, and the command owns the children added here. The same
  // holds for the other Create functions.
  auto* c = new SnapImportExportCmdSnapshotHeader(inst, true);
  c->AddCommands(new SnapImportExportCmdName(inst, true));
  c->AddCommands(new SnapImportExportCmdRUUID(inst, true));
  return c;
}

// Resolves the path to the UUID that a copy of the snapshot will carry as its received UUID, then
// hands name and UUID to the two string children. Import compares this value with
// CheckReceivedSnapshot to recognise a snapshot it already has.
bool SnapImportExportCmdSnapshotHeader::exportPreProcess(uint64_t&) {
  CmdSnapshotHeaderArg arg;
  if (!PopFront(instance.snapshotHeaderArgs, &arg)) return false;
  std::string ruuid;
  if (!SnapshotTransferUuid(arg.path, &ruuid)) {
    DEC_LOG("%s:%d Failed to get snapshot [%s] ruuid", __FILE__, __LINE__, arg.path.c_str());
    return false;
  }
  instance.nameQueue.push_back(arg.name);
  instance.ruuidQueue.push_back(ruuid);
  return true;
}

int SnapImportExportCmdSnapshotHeader::processCmd(CMDExportHeader header) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  if (header.type == SNAP_CMD_NAME || header.type == SNAP_CMD_RUUID) {
    int rc = importChild(header, SNAP_EXPORT_FAILURE);
    if (rc != SNAP_EXPORT_OK) return rc;
    // The child has pushed its string onto the queue of its kind. It has to be popped here, or the
    // next name or UUID read from the file would come out behind this one.
    std::deque<std::string>& q =
        header.type == SNAP_CMD_NAME ? instance.nameQueue : instance.ruuidQueue;
    if (q.empty()) return SNAP_EXPORT_FAILURE;
    (header.type == SNAP_CMD_NAME ? name_ : ruuid_) = q.front();
    q.pop_front();
    return SNAP_EXPORT_OK;
  }
  return skipOrRefuse(header, SNAP_EXPORT_FAILURE);
}

bool SnapImportExportCmdSnapshotHeader::importPostProcess(uint64_t&) {
  // The path stays empty because the file carries none; the reader builds paths from its own
  // folders and the name.
  instance.snapshotHeaderArgs.push_back(CmdSnapshotHeaderArg{name_, "", ruuid_});
  return true;
}

// ---------------------------------------------------------------------------
// Parent

SnapImportExportCmdParent::SnapImportExportCmdParent(SnapImportExportInstance& inst, bool on)
    : SnapImportExportDecoratorBase(inst, on) {
  requiredTypeSets.push_back({SNAP_CMD_SNAPSHOT_HEADER});
}

SnapImportExportCmdParent* SnapImportExportCmdParent::Create(SnapImportExportInstance& inst) {
  auto* c = new SnapImportExportCmdParent(inst, true);
  c->AddCommands(SnapImportExportCmdSnapshotHeader::Create(inst));
  return c;
}

bool SnapImportExportCmdParent::exportPreProcess(uint64_t&) {
  CmdSnapshotHeaderArg arg;
  // The parent's header passes through the same queue as the snapshot's own header. That works
  // because the header command comes first in the snapshot's tree and has popped its entry before
  // this one is pushed.
  if (!PopFront(instance.parentArgs, &arg)) return false;
  instance.snapshotHeaderArgs.push_back(arg);
  return true;
}

int SnapImportExportCmdParent::processCmd(CMDExportHeader header) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  if (header.type == SNAP_CMD_SNAPSHOT_HEADER) {
    int rc = importChild(header, SNAP_EXPORT_FAILURE);
    if (rc != SNAP_EXPORT_OK) return rc;
    // Takes the header off the shared queue again, and importPostProcess puts it on parentArgs, so
    // that the snapshot command can tell a parent from the snapshot itself.
    return PopFront(instance.snapshotHeaderArgs, &arg_) ? SNAP_EXPORT_OK : SNAP_EXPORT_FAILURE;
  }
  return skipOrRefuse(header, SNAP_EXPORT_FAILURE);
}

bool SnapImportExportCmdParent::importPostProcess(uint64_t&) {
  instance.parentArgs.push_back(arg_);
  return true;
}

// ---------------------------------------------------------------------------
// CloneSource

SnapImportExportCmdCloneSource::SnapImportExportCmdCloneSource(SnapImportExportInstance& inst,
                                                               bool on)
    : SnapImportExportDecoratorBase(inst, on) {
  requiredTypeSets.push_back({SNAP_CMD_SNAPSHOT_HEADER});
}

SnapImportExportCmdCloneSource* SnapImportExportCmdCloneSource::Create(
    SnapImportExportInstance& inst) {
  auto* c = new SnapImportExportCmdCloneSource(inst, true);
  c->AddCommands(SnapImportExportCmdSnapshotHeader::Create(inst));
  return c;
}

// Queues one header argument per clone source and has the single header child run that many times.
// A path that is relative or is not a subvolume stops the export before this record's children are
// written.
bool SnapImportExportCmdCloneSource::exportPreProcess(uint64_t&) {
  CmdCloneSourceArg arg;
  if (!PopFront(instance.cloneSourceArgs, &arg)) return false;
  for (const std::string& path : arg.cloneSources) {
    if (path.empty() || path[0] != '/') {
      DEC_LOG("%s:%d [%s] is not a absolute path", __FILE__, __LINE__, path.c_str());
      return false;
    }
    if (volume_ops::IsSubvol(path) != 1) {
      DEC_LOG("%s:%d [%s] is not a subvolume or not exist", __FILE__, __LINE__, path.c_str());
      return false;
    }
    std::string name;
    SnapshotNameFromPath(path, name);
    instance.snapshotHeaderArgs.push_back(CmdSnapshotHeaderArg{name, path, ""});
  }
  SnapImportExportCmdBase* child = GetCmdByType(SNAP_CMD_SNAPSHOT_HEADER);
  if (child == nullptr) {
    DEC_LOG("%s:%d Failed to find cmd", __FILE__, __LINE__);
    return false;
  }
  // Has to equal the number of entries pushed above: with three clone sources the child runs three
  // times and pops three arguments. A higher count would meet an empty queue, a lower one would
  // leave entries for the snapshot's own header to pick up.
  child->count = arg.cloneSources.size();
  return true;
}

// Takes the argument that SnapshotManage pushes just before it imports this record; it carries the
// folder in which the clone sources are looked up.
bool SnapImportExportCmdCloneSource::importPreProcess(uint64_t&) {
  return PopFront(instance.cloneSourceArgs, &arg_);
}

int SnapImportExportCmdCloneSource::processCmd(CMDExportHeader header) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  if (header.type != SNAP_CMD_SNAPSHOT_HEADER)
    return skipOrRefuse(header, SNAP_EXPORT_CLONE_SOURCE);
  int rc = importChild(header, SNAP_EXPORT_CLONE_SOURCE);
  if (rc != SNAP_EXPORT_OK) return rc;
  CmdSnapshotHeaderArg h;
  if (!PopFront(instance.snapshotHeaderArgs, &h)) return SNAP_EXPORT_CLONE_SOURCE;
  // The name comes from the file and is joined to a folder below, so one with a slash or ".." is
  // refused before it can point elsewhere.
  if (!IsValidSnapshotName(h.name)) {
    DEC_LOG("%s:%d Invalid clone source name in input file", __FILE__, __LINE__);
    return SNAP_EXPORT_CLONE_SOURCE;
  }
  // A clone source that is not found is logged and the import goes on. With no snapshotDir there
  // is nowhere to look, and the lookup is left out.
  if (!arg_.snapshotDir.empty() && CheckReceivedSnapshot(arg_.snapshotDir, h.name, h.ruuid) != 1)
    DEC_LOG("%s:%d [%s] is not a subvolume or not exist", __FILE__, __LINE__, h.name.c_str());
  return SNAP_EXPORT_OK;
}

// ---------------------------------------------------------------------------
// KeyValuePair

SnapImportExportCmdKeyValuePair::SnapImportExportCmdKeyValuePair(SnapImportExportInstance& inst,
                                                                 bool on)
    : SnapImportExportDecoratorBase(inst, on) {
  // A pair needs both parts. This also means key_ and value_ are both set anew for each pair,
  // although one command object reads all pairs of a section.
  requiredTypeSets.push_back({SNAP_CMD_KEY, SNAP_CMD_VALUE});
}

SnapImportExportCmdKeyValuePair* SnapImportExportCmdKeyValuePair::Create(
    SnapImportExportInstance& inst) {
  auto* c = new SnapImportExportCmdKeyValuePair(inst, true);
  c->AddCommands(new SnapImportExportCmdKey(inst, true));
  c->AddCommands(new SnapImportExportCmdValue(inst, true));
  return c;
}

bool SnapImportExportCmdKeyValuePair::exportPreProcess(uint64_t&) {
  CmdKeyValuePairArg arg;
  if (!PopFront(instance.keyValuePairArgs, &arg)) return false;
  // Key and value travel on separate queues, one for each string child, so the two cannot be
  // swapped whatever the order of the children.
  instance.keyQueue.push_back(arg.key);
  instance.valueQueue.push_back(arg.value);
  return true;
}

int SnapImportExportCmdKeyValuePair::processCmd(CMDExportHeader header) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  if (header.type == SNAP_CMD_KEY || header.type == SNAP_CMD_VALUE) {
    int rc = importChild(header, SNAP_EXPORT_FAILURE);
    if (rc != SNAP_EXPORT_OK) return rc;
    std::deque<std::string>& q =
        header.type == SNAP_CMD_KEY ? instance.keyQueue : instance.valueQueue;
    // Removes the string at once, which keeps the queue empty between pairs. If a record holds two
    // keys, the later one replaces the earlier.
    if (q.empty()) return SNAP_EXPORT_FAILURE;
    (header.type == SNAP_CMD_KEY ? key_ : value_) = q.front();
    q.pop_front();
    return SNAP_EXPORT_OK;
  }
  return skipOrRefuse(header, SNAP_EXPORT_FAILURE);
}

bool SnapImportExportCmdKeyValuePair::importPostProcess(uint64_t&) {
  instance.keyValuePairArgs.push_back(CmdKeyValuePairArg{key_, value_});
  return true;
}

// ---------------------------------------------------------------------------
// MetaSectionFile

SnapImportExportCmdMetaSectionFile::SnapImportExportCmdMetaSectionFile(
    SnapImportExportInstance& inst, bool on)
    : SnapImportExportDecoratorBase(inst, on) {
  // At least one pair is required, which is why the snapshot command writes no section record at
  // all for an empty section.
  requiredTypeSets.push_back({SNAP_CMD_KEY_VALUE_PAIR});
}

SnapImportExportCmdMetaSectionFile* SnapImportExportCmdMetaSectionFile::Create(
    SnapImportExportInstance& inst) {
  auto* c = new SnapImportExportCmdMetaSectionFile(inst, true);
  c->AddCommands(SnapImportExportCmdKeyValuePair::Create(inst));
  return c;
}

// Reads the section from the metadata file and turns each pair into an argument for the one pair
// child, whose count is set to the number of pairs.
bool SnapImportExportCmdMetaSectionFile::exportPreProcess(uint64_t&) {
  CmdMetaSectionFileArg arg;
  if (!PopFront(instance.metaSectionFileArgs, &arg)) return false;
  meta_file::Pairs pairs;
  if (!meta_file::ReadSection(arg.file, arg.section, &pairs)) {
    DEC_LOG("%s:%d Failed to get snap mata section [%s] from path [%s].", __FILE__, __LINE__,
            arg.section.c_str(), arg.file.c_str());
    return false;
  }
  for (auto& kv : pairs)
    instance.keyValuePairArgs.push_back(CmdKeyValuePairArg{kv.first, kv.second});
  SnapImportExportCmdBase* child = GetCmdByType(SNAP_CMD_KEY_VALUE_PAIR);
  if (child == nullptr) {
    DEC_LOG("%s:%d Failed to find cmd", __FILE__, __LINE__);
    return false;
  }
  child->count = pairs.size();
  return true;
}

bool SnapImportExportCmdMetaSectionFile::importPreProcess(uint64_t&) {
  if (!PopFront(instance.metaSectionFileArgs, &arg_)) return false;
  // One command object reads the sections of all snapshots in the file; without the reset, pairs
  // of an earlier snapshot would be written into this one's section.
  pairs_.clear();
  return true;
}

int SnapImportExportCmdMetaSectionFile::processCmd(CMDExportHeader header) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  if (header.type != SNAP_CMD_KEY_VALUE_PAIR) return skipOrRefuse(header, SNAP_EXPORT_META_SECTION);
  int rc = importChild(header, SNAP_EXPORT_META_SECTION);
  if (rc != SNAP_EXPORT_OK) return rc;
  CmdKeyValuePairArg kv;
  if (!PopFront(instance.keyValuePairArgs, &kv)) return SNAP_EXPORT_META_SECTION;
  // Pairs are checked as they come in and written after the last one, so a bad pair in the middle
  // of a section leaves the metadata file unchanged.
  if (!meta_file::IsValidKey(kv.key) || !meta_file::IsValidValue(kv.value)) {
    DEC_LOG("%s:%d Invalid metadata key or value in input file", __FILE__, __LINE__);
    return SNAP_EXPORT_META_SECTION;
  }
  pairs_.emplace_back(kv.key, kv.value);
  return SNAP_EXPORT_OK;
}

bool SnapImportExportCmdMetaSectionFile::importPostProcess(uint64_t&) {
  // Without a metadata file on the import side the pairs have been read and checked, and are then
  // dropped. That is a success, not an error.
  if (arg_.file.empty() || pairs_.empty()) return true;
  if (!instance.holdDir.empty()) {
    // Written with the snapshot once the whole file is verified.
    instance.pendingSections.push_back({arg_.file, arg_.section, pairs_});
    return true;
  }
  if (!meta_file::WriteSection(arg_.file, arg_.section, pairs_)) {
    DEC_LOG("%s:%d Failed to add section [%s] in meta [%s]", __FILE__, __LINE__,
            arg_.section.c_str(), arg_.file.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// BtrfsStream

SnapImportExportCmdBtrfsStream::SnapImportExportCmdBtrfsStream(SnapImportExportInstance& inst,
                                                               bool on)
    : SnapImportExportDecoratorBase(inst, on) {
  requiredTypeSets.push_back({SNAP_CMD_BTRFS_STREAM_DATA});
}

SnapImportExportCmdBtrfsStream* SnapImportExportCmdBtrfsStream::Create(
    SnapImportExportInstance& inst) {
  auto* c = new SnapImportExportCmdBtrfsStream(inst, true);
  c->AddCommands(new SnapImportExportCmdBtrfsStreamData(inst, true));
  return c;
}

// Passes the argument on from the queue of this wrapper to that of the stream leaf, which does the
// sending.
bool SnapImportExportCmdBtrfsStream::exportPreProcess(uint64_t&) {
  CmdBtrfsStreamArg arg;
  if (!PopFront(instance.btrfsStreamArgs, &arg)) return false;
  instance.btrfsStreamDataArgs.push_back(std::move(arg));
  return true;
}

bool SnapImportExportCmdBtrfsStream::importPreProcess(uint64_t&) {
  return PopFront(instance.btrfsStreamArgs, &arg_);
}

int SnapImportExportCmdBtrfsStream::processCmd(CMDExportHeader header) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  if (header.type != SNAP_CMD_BTRFS_STREAM_DATA) return skipOrRefuse(header, SNAP_EXPORT_STREAM);
  // The leaf pops its argument when it starts, so the push has to come before importChild. arg_ is
  // copied and not moved, which keeps it whole in this command.
  instance.btrfsStreamDataArgs.push_back(arg_);
  return importChild(header, SNAP_EXPORT_STREAM);
}

// ---------------------------------------------------------------------------
// Snapshot

SnapImportExportCmdSnapshot::SnapImportExportCmdSnapshot(SnapImportExportInstance& inst, bool on)
    : SnapImportExportDecoratorBase(inst, on) {
  // Parent and metadata section are missing here because both are optional: a full stream has no
  // parent, and a snapshot may have no metadata.
  requiredTypeSets.push_back({SNAP_CMD_MAGIC, SNAP_CMD_SNAPSHOT_HEADER, SNAP_CMD_BTRFS_STREAM});
}

SnapImportExportCmdSnapshot* SnapImportExportCmdSnapshot::Create(SnapImportExportInstance& inst) {
  // The order is the order in the file. The header has to come before the metadata and the stream,
  // since import refuses both until the header has given it a name and a free place to receive
  // into.
  auto* c = new SnapImportExportCmdSnapshot(inst, true);
  c->AddCommands(new SnapImportExportCmdMagic(inst, true));
  c->AddCommands(SnapImportExportCmdSnapshotHeader::Create(inst));
  c->AddCommands(SnapImportExportCmdParent::Create(inst));
  c->AddCommands(SnapImportExportCmdMetaSectionFile::Create(inst));
  c->AddCommands(SnapImportExportCmdBtrfsStream::Create(inst));
  return c;
}

// Splits one snapshot's argument among the children's queues and decides which optional records
// are written.
bool SnapImportExportCmdSnapshot::exportPreProcess(uint64_t&) {
  CmdSnapshotArg arg;
  if (!PopFront(instance.snapshotArgs, &arg)) return false;
  instance.magicQueue.push_back(kExportMagic);
  std::string name;
  SnapshotNameFromPath(arg.snapshot, name);
  instance.snapshotHeaderArgs.push_back(CmdSnapshotHeaderArg{name, arg.snapshot, ""});
  SnapImportExportCmdBase* parent = GetCmdByType(SNAP_CMD_PARENT);
  if (parent == nullptr) {
    DEC_LOG("%s:%d Failed to find cmd", __FILE__, __LINE__);
    return false;
  }
  // The same parent child serves all snapshots of the export, so its flag is set on both paths.
  // Otherwise a snapshot without a parent would inherit the choice made for the one before it.
  if (arg.parent.empty()) {
    parent->enabled = false;
  } else {
    std::string parent_name;
    SnapshotNameFromPath(arg.parent, parent_name);
    instance.parentArgs.push_back(CmdSnapshotHeaderArg{parent_name, arg.parent, ""});
    parent->enabled = true;
  }
  if (SnapImportExportCmdBase* meta = GetCmdByType(SNAP_CMD_META_SECTION_FILE)) {
    // Off until the section is known to hold at least one pair. The section command reads the file
    // again itself; this first read serves to find out whether a record is wanted.
    meta->enabled = false;
    if (!arg.metaFile.empty()) {
      meta_file::Pairs pairs;
      if (!meta_file::ReadSection(arg.metaFile, name, &pairs)) {
        DEC_LOG("%s:%d Failed to get snap mata section [%s] from path [%s].", __FILE__, __LINE__,
                name.c_str(), arg.metaFile.c_str());
        return false;
      }
      // An empty section writes no record: a reader requires at least one pair.
      if (!pairs.empty()) {
        instance.metaSectionFileArgs.push_back(CmdMetaSectionFileArg{arg.metaFile, name});
        meta->enabled = true;
      }
    }
  }
  // The receive folder is left empty, as it matters on import alone.
  instance.btrfsStreamArgs.push_back(
      CmdBtrfsStreamArg{arg.token, arg.snapshot, arg.parent, arg.cloneSources, ""});
  return true;
}

bool SnapImportExportCmdSnapshot::importPreProcess(uint64_t&) {
  // One command object imports all snapshots of the file in turn, so what was noted about the
  // previous one is cleared before the first child record is read.
  receiveStarted = alreadyPresent = metaSectionAdded = false;
  snapshotName.clear();
  return PopFront(instance.snapshotArgs, &arg_);
}

int SnapImportExportCmdSnapshot::processCmd(CMDExportHeader header) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  // Once the header has shown that the snapshot is already here, its remaining records are passed
  // over unread, the stream included. The kind and the `ignore` field do not matter in that case.
  if (alreadyPresent) {
    uint64_t skip = static_cast<uint64_t>(header.metaSize) + header.dataLen;
    if (!instance.SeekCur(static_cast<int64_t>(skip))) {
      DEC_LOG("%s:%d Failed to seek input file with value [%llu] from cur", __FILE__, __LINE__,
              static_cast<unsigned long long>(skip));
      return SNAP_EXPORT_SKIP_SEEK;
    }
    return SNAP_EXPORT_OK;
  }
  // May be null for a kind without a child; ImportVia turns that into the caller's error code, and
  // doDefault does not use the pointer.
  SnapImportExportCmdBase* child = GetCmdByType(static_cast<int>(header.type));
  switch (header.type) {
    case SNAP_CMD_PARENT:
      return doParent(child, header);
    case SNAP_CMD_META_SECTION_FILE:
      return doMetaFile(child, header);
    case SNAP_CMD_BTRFS_STREAM:
      return doBtrfsStream(child, header);
    case SNAP_CMD_MAGIC:
      return doMagic(child, header);
    case SNAP_CMD_SNAPSHOT_HEADER:
      return doSnapshotHeader(child, header);
    default:
      return doDefault(child, header);
  }
}

static int ImportVia(SnapImportExportCmdBase* cmd, const CMDExportHeader& header, int missing) {
  if (cmd == nullptr) {
    DEC_LOG("%s:%d Failed to NULL cmd [%u]", __FILE__, __LINE__, header.type);
    return missing;
  }
  int rc = cmd->Import(header);
  if (rc != SNAP_EXPORT_OK)
    DEC_LOG("%s:%d Failed to import cmd [%u]", __FILE__, __LINE__, header.type);
  return rc;
}

int SnapImportExportCmdSnapshot::doMagic(SnapImportExportCmdBase* cmd, CMDExportHeader header) {
  int rc = ImportVia(cmd, header, SNAP_EXPORT_FAILURE);
  if (rc != SNAP_EXPORT_OK) return rc;
  std::string magic;
  if (!PopFront(instance.magicQueue, &magic)) return SNAP_EXPORT_FAILURE;
  if (magic != kExportMagic) DEC_LOG("%s:%d Failed to match magic", __FILE__, __LINE__);
  return SNAP_EXPORT_OK;
}

// Decides what happens to the snapshot: already present, free to receive, or blocked. The blocked
// cases return OK but leave receiveStarted false, and the metadata or stream record that follows
// is then refused. As the stream is a required record, a blocked snapshot cannot pass as imported.
int SnapImportExportCmdSnapshot::doSnapshotHeader(SnapImportExportCmdBase* cmd,
                                                  CMDExportHeader header) {
  int rc = ImportVia(cmd, header, SNAP_EXPORT_FAILURE);
  if (rc != SNAP_EXPORT_OK) return rc;
  CmdSnapshotHeaderArg h;
  if (!PopFront(instance.snapshotHeaderArgs, &h)) return SNAP_EXPORT_FAILURE;
  // The name is used below to build paths that may be deleted, so it has to be a plain file name
  // before anything else is done with it.
  if (!IsValidSnapshotName(h.name)) {
    DEC_LOG("%s:%d Invalid snapshot name in input file", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  if (!arg_.snapshotDir.empty()) {
    // 1 means the same snapshot is here and the rest can be skipped; -1 means that something else
    // has the name; 0, for example when nothing exists there, lets the import go on.
    int present = CheckReceivedSnapshot(arg_.snapshotDir, h.name, h.ruuid);
    if (present == 1) {
      alreadyPresent = true;
      return SNAP_EXPORT_OK;
    }
    if (present == -1) {
      DEC_LOG("%s:%d Failed to check snapshot [%s] exist", __FILE__, __LINE__, h.name.c_str());
      return SNAP_EXPORT_OK;
    }
  }
  // The same test for the places this import writes to. A snapshot received by an earlier,
  // interrupted run is found here and is not received a second time.
  if (CheckReceivedSnapshot(arg_.receiveDir, h.name, h.ruuid) == 1 ||
      (!instance.holdDir.empty() &&
       CheckReceivedSnapshot(instance.holdDir, h.name, h.ruuid) == 1)) {
    alreadyPresent = true;
    return SNAP_EXPORT_OK;
  }
  if (!instance.holdDir.empty()) {
    // Whatever holds this name in the receiving folder is this job's own.
    std::string held = instance.holdDir + "/" + h.name;
    // Its UUID did not match above, so it is removed to free the name for the new receive.
    if (volume_ops::IsSubvol(held) == 1 && volume_ops::DeleteSubvolDirect(held) != 0) {
      DEC_LOG("%s:%d Failed to delete [%s]", __FILE__, __LINE__, held.c_str());
      return SNAP_EXPORT_OK;
    }
  }
  std::string target = arg_.receiveDir + "/" + h.name;
  struct stat st;
  // lstat does not follow links, so a symbolic link with this name counts as existing, even a
  // dangling one. The destination is checked in holding mode too, since the name must be free
  // there in the end.
  if (::lstat(target.c_str(), &st) == 0) {
    // Only an unfinished receive may be replaced. A read-only subvolume, one with a received UUID,
    // or a plain file or folder is kept, and this snapshot is not received.
    if (!IsReceiveLeftover(target)) {
      DEC_LOG("%s:%d [%s] exists and is not a leftover of a receive; not replaced", __FILE__,
              __LINE__, target.c_str());
      return SNAP_EXPORT_OK;
    }
    if (volume_ops::DeleteSubvolDirect(target) != 0) {
      DEC_LOG("%s:%d ULVOBtrfsDeleteSubvolFaultTolerant[%s] failed", __FILE__, __LINE__,
              target.c_str());
      return SNAP_EXPORT_OK;
    }
  }
  // Set last, when the name is valid and its place is free. From here on cleanWhenError may delete
  // the subvolume of this name.
  snapshotName = h.name;
  receiveStarted = true;
  return SNAP_EXPORT_OK;
}

int SnapImportExportCmdSnapshot::doParent(SnapImportExportCmdBase* cmd, CMDExportHeader header) {
  int rc = ImportVia(cmd, header, SNAP_EXPORT_NO_PARENT_CMD);
  if (rc != SNAP_EXPORT_OK) return rc;
  CmdSnapshotHeaderArg p;
  if (!PopFront(instance.parentArgs, &p)) return SNAP_EXPORT_FAILURE;
  if (!IsValidSnapshotName(p.name)) {
    DEC_LOG("%s:%d Invalid parent name in input file", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  // The parent may already be in place or may have come from this same file: when snapshots A and
  // B are exported together, B's parent is A, which sits in the holding folder while B is read. A
  // parent that is not found is logged and the import goes on.
  bool found =
      (!arg_.snapshotDir.empty() &&
       CheckReceivedSnapshot(arg_.snapshotDir, p.name, p.ruuid) == 1) ||
      CheckReceivedSnapshot(arg_.receiveDir, p.name, p.ruuid) == 1 ||
      (!instance.holdDir.empty() && CheckReceivedSnapshot(instance.holdDir, p.name, p.ruuid) == 1);
  if (!found) DEC_LOG("%s:%d Failed to found parent in [%s]", __FILE__, __LINE__, p.name.c_str());
  return SNAP_EXPORT_OK;
}

int SnapImportExportCmdSnapshot::doMetaFile(SnapImportExportCmdBase* cmd, CMDExportHeader header) {
  if (!receiveStarted) {
    DEC_LOG("%s:%d Input file format crash, expect read meta , but not read snapshot name.",
            __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  // The section is named after the snapshot from the header record, which is why that record must
  // have been read.
  instance.metaSectionFileArgs.push_back(CmdMetaSectionFileArg{arg_.metaFile, snapshotName});
  int rc = ImportVia(cmd, header, SNAP_EXPORT_FAILURE);
  if (rc != SNAP_EXPORT_OK) return rc;
  // A deferred section is not in the metadata file yet.
  metaSectionAdded = instance.holdDir.empty();
  return SNAP_EXPORT_OK;
}

int SnapImportExportCmdSnapshot::doBtrfsStream(SnapImportExportCmdBase* cmd,
                                               CMDExportHeader header) {
  if (!receiveStarted) {
    DEC_LOG("%s:%d Input file format crash, expect read meta , but not read snapshot name.",
            __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  // snapshotName is the name the stream's first command must carry, so a stream cannot create a
  // subvolume other than the one checked in doSnapshotHeader. Parent and clone sources stay empty,
  // as they are arguments for sending.
  instance.btrfsStreamArgs.push_back(
      CmdBtrfsStreamArg{arg_.token,
                        snapshotName,
                        "",
                        {},
                        instance.holdDir.empty() ? arg_.receiveDir : instance.holdDir});
  return ImportVia(cmd, header, SNAP_EXPORT_FAILURE);
}

int SnapImportExportCmdSnapshot::doDefault(SnapImportExportCmdBase*, CMDExportHeader header) {
  return skipOrRefuse(header, SNAP_EXPORT_UNKNOWN_CMD);
}

bool SnapImportExportCmdSnapshot::importPostProcess(uint64_t&) {
  // Reached after all child records were imported, so a snapshot whose stream failed is not
  // listed. One that was already present is left out of both lists, as this import did not create
  // it.
  if (receiveStarted && !alreadyPresent) {
    instance.importedSnapshots.push_back(snapshotName);
    if (!instance.holdDir.empty()) instance.heldSnapshots.push_back(snapshotName);
  }
  return true;
}

bool SnapImportExportCmdSnapshot::cleanWhenError() {
  // When doSnapshotHeader found the snapshot present or its name taken, the flag is false and what
  // stands there is left alone.
  if (!receiveStarted) return true;
  bool ok = true;
  // Must choose the folder the same way as doBtrfsStream, or the partial subvolume would stay
  // behind.
  std::string target =
      (instance.holdDir.empty() ? arg_.receiveDir : instance.holdDir) + "/" + snapshotName;
  // The import may have failed before the receive created the subvolume, and then there is nothing
  // to delete and no error to report.
  if (volume_ops::IsSubvol(target) == 1 && volume_ops::DeleteSubvolDirect(target) != 0) {
    DEC_LOG("%s:%d ULVOBtrfsDeleteSubvolFaultTolerant[%s] failed", __FILE__, __LINE__,
            target.c_str());
    ok = false;
  }
  // A missing metadata file has no section to remove, so it does not count as a failed cleanup.
  if (metaSectionAdded && !arg_.metaFile.empty() && ::access(arg_.metaFile.c_str(), F_OK) == 0 &&
      !meta_file::RemoveSection(arg_.metaFile, snapshotName)) {
    DEC_LOG("%s:%d Failed to remove metadata file [%s] section [%s]", __FILE__, __LINE__,
            arg_.metaFile.c_str(), snapshotName.c_str());
    ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------
// SnapshotOnlyGetName

SnapImportExportCmdSnapshotOnlyGetName::SnapImportExportCmdSnapshotOnlyGetName(
    SnapImportExportInstance& inst, bool on)
    : SnapImportExportCmdSnapshot(inst, on) {
  // Added to the set of the base class as an alternative: the name alone is enough, so a snapshot
  // record without a magic or a stream can still be listed.
  requiredTypeSets.push_back({SNAP_CMD_SNAPSHOT_HEADER});
}

SnapImportExportCmdSnapshotOnlyGetName* SnapImportExportCmdSnapshotOnlyGetName::Create(
    SnapImportExportInstance& inst) {
  auto* c = new SnapImportExportCmdSnapshotOnlyGetName(inst, true);
  c->AddCommands(SnapImportExportCmdSnapshotHeader::Create(inst));
  return c;
}

// This command serves for reading names. Returning false makes doExport fail before a child record
// is written.
bool SnapImportExportCmdSnapshotOnlyGetName::exportPreProcess(uint64_t&) { return false; }

int SnapImportExportCmdSnapshotOnlyGetName::processCmd(CMDExportHeader header) {
  SnapImportExportCmdBase* child = GetCmdByType(static_cast<int>(header.type));
  if (header.type == SNAP_CMD_SNAPSHOT_HEADER) return doSnapshotHeader(child, header);
  return doDefault(child, header);
}

// Takes the name as read, without looking at the disk or checking whether the snapshot is present.
// receiveStarted is the flag under which SnapImportExportCmdSnapshot::importPostProcess adds a
// name to importedSnapshots.
int SnapImportExportCmdSnapshotOnlyGetName::doSnapshotHeader(SnapImportExportCmdBase* cmd,
                                                             CMDExportHeader header) {
  int rc = ImportVia(cmd, header, SNAP_EXPORT_FAILURE);
  if (rc != SNAP_EXPORT_OK) return rc;
  CmdSnapshotHeaderArg h;
  if (!PopFront(instance.snapshotHeaderArgs, &h)) return SNAP_EXPORT_FAILURE;
  snapshotName = h.name;
  receiveStarted = true;
  return SNAP_EXPORT_OK;
}

// Passes over all records but the header, needed or not, since listing names depends on none of
// them. A stream is skipped with one seek, whatever its length.
int SnapImportExportCmdSnapshotOnlyGetName::doDefault(SnapImportExportCmdBase*,
                                                      CMDExportHeader header) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  uint64_t skip = static_cast<uint64_t>(header.metaSize) + header.dataLen;
  if (!instance.SeekCur(static_cast<int64_t>(skip))) {
    DEC_LOG("%s:%d Failed to seek input file with value [%llu] from cur", __FILE__, __LINE__,
            static_cast<unsigned long long>(skip));
    return SNAP_EXPORT_UNKNOWN_CMD;
  }
  return SNAP_EXPORT_OK;
}

// ---------------------------------------------------------------------------
// SnapshotManage

SnapImportExportCmdSnapshotManage::SnapImportExportCmdSnapshotManage(SnapImportExportInstance& inst,
                                                                     bool on)
    : SnapImportExportDecoratorBase(inst, on) {
  requiredTypeSets.push_back({SNAP_CMD_SNAPSHOT});
}

SnapImportExportCmdSnapshotManage* SnapImportExportCmdSnapshotManage::Create(
    SnapImportExportInstance& inst) {
  auto* c = new SnapImportExportCmdSnapshotManage(inst, true);
  // The clone sources come first in the file and are checked once, ahead of the snapshots.
  c->AddCommands(SnapImportExportCmdCloneSource::Create(inst));
  c->AddCommands(SnapImportExportCmdSnapshot::Create(inst));
  return c;
}

// Spreads one request over several snapshot records. A request without snapshots switches the
// snapshot child off and still succeeds.
bool SnapImportExportCmdSnapshotManage::exportPreProcess(uint64_t&) {
  if (!PopFront(instance.snapshotManageArgs, &arg_)) return false;
  SnapImportExportCmdBase* clone = GetCmdByType(SNAP_CMD_CLONE_SOURCE);
  if (clone == nullptr) {
    DEC_LOG("%s:%d Failed find cmd", __FILE__, __LINE__);
    return false;
  }
  if (!arg_.cloneSources.empty()) {
    instance.cloneSourceArgs.push_back(CmdCloneSourceArg{"", arg_.cloneSources});
    clone->enabled = true;
  } else {
    clone->enabled = false;
  }
  SnapImportExportCmdBase* snap = GetCmdByType(SNAP_CMD_SNAPSHOT);
  if (snap == nullptr) return true;
  if (arg_.snapshots.empty()) {
    snap->enabled = false;
    return true;
  }
  // Each snapshot is sent against the one before it. With parent P and snapshots A, B and C, the
  // queue gets A against P, B against A, and C against B. With no parent given, A goes out as a
  // full stream. The list therefore has to be in the order in which the snapshots build on each
  // other.
  std::string previous = arg_.parent;
  for (const std::string& path : arg_.snapshots) {
    CmdSnapshotArg a = arg_;
    a.snapshot = path;
    a.parent = previous;
    instance.snapshotArgs.push_back(std::move(a));
    previous = path;
  }
  snap->count = arg_.snapshots.size();
  snap->enabled = true;
  return true;
}

bool SnapImportExportCmdSnapshotManage::importPreProcess(uint64_t&) {
  return PopFront(instance.snapshotManageArgs, &arg_);
}

int SnapImportExportCmdSnapshotManage::processCmd(CMDExportHeader header) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  if (header.type == SNAP_CMD_CLONE_SOURCE) {
    instance.cloneSourceArgs.push_back(CmdCloneSourceArg{arg_.snapshotDir, {}});
    return importChild(header, SNAP_EXPORT_FAILURE);
  }
  if (header.type == SNAP_CMD_SNAPSHOT) {
    // A copy for each snapshot record, as the file may hold several. Folders, token and metadata
    // file come from the request, and the snapshot's name comes from its own header record.
    instance.snapshotArgs.push_back(arg_);
    return importChild(header, SNAP_EXPORT_FAILURE);
  }
  return skipOrRefuse(header, SNAP_EXPORT_FAILURE);
}

// ---------------------------------------------------------------------------
// Version and integrity

SnapImportExportCmdVersion::SnapImportExportCmdVersion(SnapImportExportInstance& inst, bool on)
    : SnapImportExportDecoratorBase(inst, on) {}

SnapImportExportCmdVersion* SnapImportExportCmdVersion::Create(SnapImportExportInstance& inst) {
  auto* c = new SnapImportExportCmdVersion(inst, true);
  c->AddCommands(SnapImportExportCmdSnapshotManage::Create(inst));
  return c;
}

// The metadata is the format name padded with zero bytes to kExportFormatNameField, then the major
// and minor version as 4-byte integers in the byte order of the machine.
int SnapImportExportCmdVersion::writeCmdMeta(CMDExportHeader) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  unsigned char meta[kVersionMetaSize] = {};
  // The terminating zero is not copied; it is there already because the buffer starts out zeroed.
  memcpy(meta, kExportFormatName, sizeof(kExportFormatName) - 1);
  int32_t major = kExportMajorVersion, minor = kExportMinorVersion;
  memcpy(meta + kExportFormatNameField, &major, 4);
  memcpy(meta + kExportFormatNameField + 4, &minor, 4);
  if (!instance.WriteFull(meta, sizeof(meta))) {
    DEC_LOG("%s:%d Failed to write version header meta", __FILE__, __LINE__);
    return SNAP_EXPORT_VERSION;
  }
  return SNAP_EXPORT_OK;
}

int SnapImportExportCmdVersion::readAndProcessCmdMeta(CMDExportHeader) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  unsigned char meta[kVersionMetaSize];
  if (!instance.ReadFull(meta, sizeof(meta))) {
    DEC_LOG("%s:%d Failed to read version header meta", __FILE__, __LINE__);
    return SNAP_EXPORT_VERSION;
  }
  // Compares the terminating zero as well, so a longer name that merely begins the same way is
  // refused.
  if (memcmp(meta, kExportFormatName, sizeof(kExportFormatName)) != 0) {
    DEC_LOG("%s:%d Failed to check version header meta", __FILE__, __LINE__);
    return SNAP_EXPORT_VERSION;
  }
  // Copied out with memcpy because the byte buffer gives no alignment for an int32_t.
  int32_t major, minor;
  memcpy(&major, meta + kExportFormatNameField, 4);
  memcpy(&minor, meta + kExportFormatNameField + 4, 4);
  // Another major version cannot be read and ends the import. Another minor version just gives a
  // warning below, as records unknown to this reader are handled through their `ignore` field.
  if (major != kExportMajorVersion) {
    DEC_LOG(
        "%s:%d Failed Export major version [%d] not match Import major version [%d], can't "
        "import.",
        __FILE__, __LINE__, major, kExportMajorVersion);
    return SNAP_EXPORT_VERSION;
  }
  if (minor != kExportMinorVersion) {
    talvenor::Log(LOG_WARNING,
                  "%s:%d Warning Export minor version [%d] not match Import minor version [%d], "
                  "Some data may be lose",
                  __FILE__, __LINE__, minor, kExportMinorVersion);
  }
  return SNAP_EXPORT_OK;
}

SnapImportExportCmdDataIntegrity::SnapImportExportCmdDataIntegrity(SnapImportExportInstance& inst,
                                                                   bool on)
    : SnapImportExportDecoratorBase(inst, on) {}

SnapImportExportCmdDataIntegrity* SnapImportExportCmdDataIntegrity::Create(
    SnapImportExportInstance& inst) {
  auto* c = new SnapImportExportCmdDataIntegrity(inst, true);
  c->AddCommands(SnapImportExportCmdVersion::Create(inst));
  return c;
}

// The digest is not known until the data has been written, so zero bytes hold its place and
// exportCmdEndHeader fills them in.
int SnapImportExportCmdDataIntegrity::writeCmdMeta(CMDExportHeader) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  const char placeholder[kIntegrityMetaSize] = {};
  if (!instance.WriteFull(placeholder, sizeof(placeholder))) {
    DEC_LOG("%s:%d Failed to write integrityHeader header meta", __FILE__, __LINE__);
    return errno == ENOSPC ? SNAP_EXPORT_NO_SPACE : SNAP_EXPORT_INTEGRITY;
  }
  // Both steps come after the placeholder is written. The digest covers the data part alone, and
  // hashing that started earlier would take in the placeholder, which changes later.
  missesAtStart_ = instance.planMisses();
  // Without a hashing thread the digest is taken from the file at the end.
  if (!instance.BeginWriteDigest())
    DEC_LOG("%s:%d Failed to start the digest of the export file", __FILE__, __LINE__);
  return SNAP_EXPORT_OK;
}

int SnapImportExportCmdDataIntegrity::exportCmdEndHeader(CMDExportHeader& header, int headerSize,
                                                         uint64_t& size) {
  // Saved first: the base call turns `size` from the data length into the complete record size,
  // and the second hashing needs the data length.
  const uint64_t dataLen = size;
  // Misses of the records inside, noted before this record's own check.
  const bool missed = instance.planMisses() != missesAtStart_;
  int rc = SnapImportExportDecoratorBase::exportCmdEndHeader(header, headerSize, size);
  if (rc != SNAP_EXPORT_OK || instance.exportSizing()) return rc;
  // Has to come before any second hashing, which must see the corrected headers. This record's own
  // header may be among them; it lies ahead of the hashed bytes, so a miss there alone does not
  // spoil the running digest.
  if (!instance.ApplyPatches()) {
    DEC_LOG("%s:%d Failed to write cmd to pFile", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  const uint64_t meta_pos = headerOffset_ + kCmdHeaderSize;
  std::string hex;
  bool ok;
  if (!missed && instance.writeDigesting()) {
    ok = instance.FinishWriteDigest(&hex);
  } else {
    // Headers were rewritten after their bytes were hashed: hash the data
    // part again as it now stands.
    instance.DropWriteDigest();
    if (missed)
      talvenor::Log(LOG_WARNING,
                    "%s:%d Export record sizes differed from their plan; the file is hashed again",
                    __FILE__, __LINE__);
    // Seeks to the start of the data part, hashes it as it stands on disk, and returns to the end
    // of the file, where writing would go on.
    ok = instance.SeekSet(meta_pos + kIntegrityMetaSize) &&
         DigestFileRange(instance, dataLen, &hex) && instance.SeekEnd();
  }
  if (!ok || hex.size() != 2 * 16) {
    DEC_LOG("%s:%d Failed to read data from file", __FILE__, __LINE__);
    return SNAP_EXPORT_INTEGRITY;
  }
  // Writes the 32 digits and the zero byte behind them, 33 bytes in all, over the placeholder.
  // pwrite leaves the file position at the end.
  if (::pwrite(instance.fd(), hex.c_str(), hex.size() + 1, static_cast<off_t>(meta_pos)) !=
      static_cast<ssize_t>(hex.size() + 1)) {
    DEC_LOG("%s:%d Failed to write integrityHeader header meta", __FILE__, __LINE__);
    return SNAP_EXPORT_INTEGRITY;
  }
  return SNAP_EXPORT_OK;
}

// Checks the stored digest and then takes one of two ways. With a holding folder the data is read
// once and hashed on the way; without one the file is read twice, so that nothing unverified is
// received into the destination.
int SnapImportExportCmdDataIntegrity::readAndProcessCmdMeta(CMDExportHeader header) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  char meta[kIntegrityMetaSize];
  if (!instance.ReadFull(meta, sizeof(meta))) {
    DEC_LOG("%s:%d Failed to read integrityHeader header meta", __FILE__, __LINE__);
    return SNAP_EXPORT_INTEGRITY;
  }
  // The whole text counts, its terminating zero byte included: anything
  // else is a damaged record, refused before any of its data is used.
  std::string stored(meta, kIntegrityMetaSize - 1);
  bool well_formed = meta[kIntegrityMetaSize - 1] == '\0';
  for (char c : stored)
    well_formed = well_formed && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!well_formed) {
    DEC_LOG("%s:%d Failed to check md5, the stored digest is not 32 hex digits and a zero byte",
            __FILE__, __LINE__);
    return SNAP_EXPORT_INTEGRITY;
  }
  uint64_t data_pos = 0;
  if (!instance.Tell(&data_pos)) return SNAP_EXPORT_INTEGRITY;
  if (instance.holdDir.empty()) {
    // Received straight into the destination: the whole digest first.
    std::string actual;
    if (!DigestFileRange(instance, header.dataLen, &actual)) return SNAP_EXPORT_INTEGRITY;
    if (stored != actual) {
      DEC_LOG("%s:%d Failed to check md5, expect [%s] actually [%s]", __FILE__, __LINE__,
              stored.c_str(), actual.c_str());
      return SNAP_EXPORT_INTEGRITY;
    }
    // Hashing moved the position to the end of the data part. The records are read next and start
    // at data_pos.
    if (!instance.SeekSet(data_pos)) {
      DEC_LOG("%s:%d Failed to seek file with value [%llu] from set", __FILE__, __LINE__,
              static_cast<unsigned long long>(data_pos));
      return SNAP_EXPORT_INTEGRITY;
    }
    return SNAP_EXPORT_OK;
  }
  // Received into the holding folder: the digest is taken as the records
  // are read, and the caller compares it before anything is moved into place.
  instance.expectedDigest = stored;
  // Has to start before the first child record is read, since the digest is fed by the reads from
  // here on.
  if (!instance.BeginDigest(data_pos, header.dataLen)) return SNAP_EXPORT_INTEGRITY;
  return SNAP_EXPORT_OK;
}

// ---------------------------------------------------------------------------
// Factory

SnapImportExportCmdBase* SnapImportExportFactory::GetDefaultSnapExport(
    SnapImportExportInstance& inst) {
  return SnapImportExportCmdDataIntegrity::Create(inst);
}

SnapImportExportCmdBase* SnapImportExportFactory::GetDefaultSnapImport(
    SnapImportExportInstance& inst, uint32_t topType) {
  // An import file must begin with the integrity record. Another outermost kind gives null, which
  // the caller has to handle.
  if (topType == SNAP_CMD_DATA_INTEGRITY) return SnapImportExportCmdDataIntegrity::Create(inst);
  return nullptr;
}

// Builds the tree that lists the names, starting at the kind the file begins with. For an
// integrity record the calls nest integrity, version and manage; the caller owns the outermost
// command. An unknown kind gives null.
SnapImportExportCmdBase* SnapImportExportFactory::GetDefaultSnapImportGetSnapshotNames(
    SnapImportExportInstance& inst, uint32_t topType) {
  if (topType == SNAP_CMD_SNAPSHOT_MANAGE) {
    auto* manage = new SnapImportExportCmdSnapshotManage(inst, true);
    // Added without children and disabled: the clone source record is known and therefore not
    // refused, and Import skips it whole.
    manage->AddCommands(new SnapImportExportCmdCloneSource(inst, false));
    manage->AddCommands(SnapImportExportCmdSnapshotOnlyGetName::Create(inst));
    return manage;
  }
  if (topType == SNAP_CMD_VERSION || topType == SNAP_CMD_DATA_INTEGRITY) {
    // Built disabled, as listing names needs neither the version nor the digest;
    // ImportWithoutDependency passes over the metadata of a disabled command and still reads its
    // data part. The cast gives both branches a common pointer type.
    SnapImportExportDecoratorBase* outer = topType == SNAP_CMD_VERSION
                                               ? static_cast<SnapImportExportDecoratorBase*>(
                                                     new SnapImportExportCmdVersion(inst, false))
                                               : new SnapImportExportCmdDataIntegrity(inst, false);
    outer->AddCommands(GetDefaultSnapImportGetSnapshotNames(
        inst, topType == SNAP_CMD_VERSION ? SNAP_CMD_SNAPSHOT_MANAGE : SNAP_CMD_VERSION));
    return outer;
  }
  return nullptr;
}

}  // namespace UlvoBtrfsReplicaCore
