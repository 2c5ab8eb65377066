// Constants of the snapshot export file, shared by its writer and readers.
//
// The file is a tree of records. Each record is a 20-byte header
// (CMDExportHeader: type, ignore, metaSize, dataLen; little-endian, packed),
// `metaSize` bytes of fixed metadata (28 for the version record, 33 for the
// integrity record, 0 for every other kind) and `dataLen` bytes of data: the
// child records of a composite, or the payload of a leaf. The only top-level
// record is the integrity record (MD5 of its data part), holding the version
// record, holding the snapshot list.
#pragma once

#include <cstdint>

namespace UlvoBtrfsReplicaCore {

#pragma pack(push, 1)
struct CMDExportHeader {
  uint32_t type;
  uint32_t ignore;
  uint32_t metaSize;
  uint64_t dataLen;
};
#pragma pack(pop)
static_assert(sizeof(CMDExportHeader) == 20, "the record header is 20 packed bytes");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file is written little-endian");

// Record kinds (header `type`).
enum SnapReplicaImportExport : uint32_t {
  SNAP_CMD_CLONE_SOURCE = 0,
  SNAP_CMD_NAME = 1,
  SNAP_CMD_SNAPSHOT = 2,
  SNAP_CMD_PARENT = 3,
  SNAP_CMD_META_SECTION_FILE = 4,
  SNAP_CMD_KEY_VALUE_PAIR = 5,
  SNAP_CMD_KEY = 6,
  SNAP_CMD_VALUE = 7,
  SNAP_CMD_BTRFS_STREAM = 8,
  SNAP_CMD_MAGIC = 9,
  SNAP_CMD_SNAPSHOT_HEADER = 10,
  SNAP_CMD_RUUID = 11,
  SNAP_CMD_BTRFS_STREAM_DATA = 12,
  SNAP_CMD_SNAPSHOT_MANAGE = 13,
  SNAP_CMD_VERSION = 14,
  SNAP_CMD_DATA_INTEGRITY = 15,
};

inline constexpr uint32_t kCmdHeaderSize = 20;
inline constexpr uint32_t kVersionMetaSize = 28;
inline constexpr uint32_t kIntegrityMetaSize = 33;
inline constexpr char kExportFormatName[] = "ulvo.share.export";  // 17 characters
inline constexpr uint32_t kExportFormatNameField = 20;
inline constexpr int32_t kExportMajorVersion = 1;
inline constexpr int32_t kExportMinorVersion = 0;
inline constexpr char kExportMagic[] = "88602552018140387";
// Writer limits (inclusive) and reader limit (exclusive) of string records.
inline constexpr uint32_t kNameMaxLen = 254;
inline constexpr uint32_t kStringMaxLen = 1023;
inline constexpr uint32_t kStringReadLimit = 1024;
// Block size of stream copies and digests.
inline constexpr size_t kExportBlockSize = 1 << 20;

// Result codes of the export file layer and the jobs.
enum SnapExportResult : int {
  SNAP_EXPORT_OK = 0,
  SNAP_EXPORT_FAILURE = 1,
  SNAP_EXPORT_SKIP_SEEK = 10,      // seek failure while skipping a present snapshot
  SNAP_EXPORT_NO_PARENT_CMD = 11,  // Snapshot command without Parent child
  SNAP_EXPORT_CLONE_SOURCE = 12,   // clone-source record
  SNAP_EXPORT_STREAM = 13,         // btrfs send / receive
  SNAP_EXPORT_EMPTY_ARG = 14,
  SNAP_EXPORT_NOT_SUBVOL = 16,
  SNAP_EXPORT_JOB_START = 18,
  SNAP_EXPORT_META_SECTION = 19,  // metadata-section record
  SNAP_EXPORT_NO_SPACE = 21,
  SNAP_EXPORT_STATUS_INIT = 24,
  SNAP_EXPORT_UNKNOWN_CMD = 25,
  SNAP_EXPORT_VERSION = 30,
  SNAP_EXPORT_INTEGRITY = 31,
  SNAP_EXPORT_FILE_REMOVED = 34,
  SNAP_EXPORT_STOPPED = 250,
};

// Fixed metadata size of a known record kind (0 for unknown kinds, whose
// metadata is skipped with the record).
inline constexpr uint32_t ExpectedMetaSize(uint32_t type) {
  return type == SNAP_CMD_VERSION ? kVersionMetaSize
                                  : (type == SNAP_CMD_DATA_INTEGRITY ? kIntegrityMetaSize : 0);
}

}  // namespace UlvoBtrfsReplicaCore
