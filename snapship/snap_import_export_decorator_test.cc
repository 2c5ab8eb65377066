// Record codec tests on synthetic export files (no btrfs needed): string
// limits, the names-only listing, strict bounds and end checks, version and
// digest checks, and the metadata file.
#include "snapship/snap_import_export_decorator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <vector>

#include "snapship/receive_token.h"
#include "snapship/snap_import.h"
#include "snapship/snap_meta_file.h"
#include "snapship/sync_status.h"
#include "snapship/testing/helpers.h"
#include "snapship/utils.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {
namespace {

namespace fs = std::filesystem;

// Builds the raw bytes of export files from nested strings and feeds them to the record commands,
// to the names-only listing and to the import. The builders work from the inside out: a
// length-prefixed text becomes a record, records become the data of a snapshot, and Wrap closes
// the tree with version and digest, so the sizes agree until a test alters bytes on purpose. The
// fixture then writes the bytes to a numbered file and returns the job's result code. Other tests
// cover the digest kept while reading and the metadata file. Integers are copied in host byte
// order, as the header struct is.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The header's data length counts `data` alone, not `meta`, so a record takes 20 + meta + data
// bytes. As `data` may itself be a run of records, nesting calls gives each parent the exact size
// of its children.
std::string Rec(uint32_t type, const std::string& data, const std::string& meta = "",
                uint32_t ignore = 0) {
  CMDExportHeader h{type, ignore, static_cast<uint32_t>(meta.size()), data.size()};
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h)) + meta + data;
}

// The text length is stored inside the data as well as in the header, and the two must agree. For
// "s1" the inner length is 2, the data length 6 and the whole record 26 bytes.
std::string Str(uint32_t type, const std::string& text) {
  return Rec(type, U32(text.size()) + text);
}

using snapship_test::Md5Hex;

// Fixed 28-byte layout: the name in bytes 0 to 19, major at 20, minor at 24. The default name has
// 17 characters, so three zero bytes pad it; a name over 20 would run into the numbers.
std::string VersionMeta(int32_t major = 1, int32_t minor = 0,
                        const char* name = "ulvo.share.export") {
  std::string meta(28, '\0');
  memcpy(meta.data(), name, strlen(name));
  memcpy(meta.data() + 20, &major, 4);
  memcpy(meta.data() + 24, &minor, 4);
  return meta;
}

// `extra` sits between the name and the RUUID, so a reader that skips it wrongly cannot find the
// RUUID behind it.
std::string Header(const std::string& name, const std::string& extra = "") {
  return Rec(SNAP_CMD_SNAPSHOT_HEADER,
             Str(SNAP_CMD_NAME, name) + extra +
                 Str(SNAP_CMD_RUUID, "0e9d1c22-2b6f-4e4c-9f59-7d3c1b2a9e10"));
}

// Without the stream the record is still well formed in its sizes. Import must refuse it for the
// absent child, which lets tests fail a file late, after digest and version have passed.
std::string Snapshot(const std::string& name, bool with_stream = true) {
  std::string body = Str(SNAP_CMD_MAGIC, kExportMagic) + Header(name);
  if (with_stream)
    body += Rec(SNAP_CMD_BTRFS_STREAM, Rec(SNAP_CMD_BTRFS_STREAM_DATA, "not a real stream"));
  return Rec(SNAP_CMD_SNAPSHOT, body);
}

std::string Wrap(const std::string& manage_body, const std::string& version_meta = VersionMeta()) {
  std::string version =
      Rec(SNAP_CMD_VERSION, Rec(SNAP_CMD_SNAPSHOT_MANAGE, manage_body), version_meta);
  // The digest covers the complete version record, its own header and metadata included, because
  // that is the data part of the integrity record. The 32 hex digits and the zero byte make the 33
  // bytes of metadata.
  return Rec(SNAP_CMD_DATA_INTEGRITY, version, Md5Hex(version) + std::string(1, '\0'));
}

// The caller owns the result. Types other than name, key and value give the RUUID command.
SnapImportExportCmdString* MakeLeaf(int type, SnapImportExportInstance& inst) {
  switch (type) {
    case SNAP_CMD_NAME:
      return new SnapImportExportCmdName(inst, true);
    case SNAP_CMD_KEY:
      return new SnapImportExportCmdKey(inst, true);
    case SNAP_CMD_VALUE:
      return new SnapImportExportCmdValue(inst, true);
    default:
      return new SnapImportExportCmdRUUID(inst, true);
  }
}

class ExportCodecTest : public snapship_test::TempRootTest {
 protected:
  ExportCodecTest() : TempRootTest("/tmp/tv-codec-XXXXXX") {}
  // The counter gives each call its own file, so one test can hold several. The temporary stream
  // is destroyed at the end of its statement, which flushes the bytes before the path is handed
  // out.
  std::string WriteFile(const std::string& bytes) {
    std::string path = root_ + "/f" + std::to_string(n_++) + ".exp";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  int ListNames(const std::string& bytes, std::vector<std::string>* names) {
    SnapImport job;
    return job.getImportFileSnapshotNames(*names, WriteFile(bytes));
  }
  // Runs the import tree on a file, under a token whose volume (where the
  // import's holding folder lives) is the test root; every case here fails
  // before anything is placed.
  int ImportTree(const std::string& bytes) {
    std::string token;
    Utils::genToken(token);
    Json::Value entry;
    entry["recv_path"] = root_;
    entry["recv_vol_path"] = root_;
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot be used
    // in a function that returns int.
    EXPECT_TRUE(RecvToken::setRecvTokenAttr(token, entry));
    SnapImport job;
    std::vector<std::string> imported;
    return job.doImportSnap(token, root_, "", WriteFile(bytes), "", imported);
  }
  int n_ = 0;
};

// The cases sit on both sides of the limits: a name may have 254 characters but not 255, a key may
// have 1023, a value may not have 1024. An empty name passes at this level.
TEST_F(ExportCodecTest, StringRecordsKeepTheirLimitsAndRoundTrip) {
  struct Case {
    int type;
    size_t len;
    bool ok;
  } cases[] = {{SNAP_CMD_NAME, 0, true},      {SNAP_CMD_NAME, 254, true},
               {SNAP_CMD_NAME, 255, false},   {SNAP_CMD_KEY, 1023, true},
               {SNAP_CMD_VALUE, 1024, false}, {SNAP_CMD_RUUID, 36, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.len));
    std::string path = root_ + "/s.exp";
    SnapImportExportInstance out(path, "wb+");
    ASSERT_TRUE(out.OpenFile());
    std::unique_ptr<SnapImportExportCmdString> leaf(MakeLeaf(c.type, out));
    std::string text(c.len, 'k');
    leaf->GetDataQueue().push_back(text);
    uint64_t size = 0;
    int rc = leaf->Export(size);
    EXPECT_EQ(rc == 0, c.ok);
    // Closing comes before the second instance opens the same path, so that buffered bytes are in
    // the file when it is read. It also runs for the refused lengths, which stop right after it.
    out.CloseFile();
    if (!c.ok) continue;
    // The reported size includes the header: a 254-character name gives 20 + 4 + 254 = 278, while
    // the data length in the header is 258.
    EXPECT_EQ(size, 20 + 4 + c.len);
    SnapImportExportInstance in(path, "rb");
    ASSERT_TRUE(in.OpenFile());
    CMDExportHeader h;
    // Import takes a header that is already read and goes on from the data, so the test has to
    // consume these 20 bytes first.
    ASSERT_TRUE(in.ReadFull(&h, sizeof(h)));
    EXPECT_EQ(h.type, static_cast<uint32_t>(c.type));
    // The field lies at offset 12 of the header, which is not a multiple of 8; the copy gives the
    // gtest macro an aligned variable to refer to.
    uint64_t data_len = h.dataLen;
    EXPECT_EQ(data_len, 4 + c.len);
    std::unique_ptr<SnapImportExportCmdString> reader(MakeLeaf(c.type, in));
    ASSERT_EQ(reader->Import(h), 0);
    ASSERT_EQ(reader->GetDataQueue().size(), 1u);
    EXPECT_EQ(reader->GetDataQueue().front(), text);
  }
}

TEST_F(ExportCodecTest, NamesOnlyListingIsLenientAboutOuterRecords) {
  // A clone source carries a snapshot header too. Its name must stay out of the listing, so
  // "clone-a" is in none of the expected results.
  std::string clone = Rec(SNAP_CMD_CLONE_SOURCE, Header("clone-a"));
  std::string manage = clone + Snapshot("s1") + Snapshot("s2");
  std::string good = Wrap(manage);
  std::string bad_digest = good;
  bad_digest[bad_digest.size() - 3] ^= 0x40;  // inside the stream data
  // Drops the integrity record's header (20) and metadata (33), which leaves the version record at
  // the top.
  std::string version_only = good.substr(20 + 33);
  std::string manage_only = Rec(SNAP_CMD_SNAPSHOT_MANAGE, manage);
  // An unknown ignorable record inside a header is moved over.
  std::string extra = Wrap(Rec(
      SNAP_CMD_SNAPSHOT, Str(SNAP_CMD_MAGIC, kExportMagic) + Header("s3", Rec(16, "zz", "", 1))));
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> names;
  } cases[] = {{"integrity top", good, {"s1", "s2"}},
               {"wrong digest", bad_digest, {"s1", "s2"}},
               {"version top", version_only, {"s1", "s2"}},
               {"snapshot list top", manage_only, {"s1", "s2"}},
               {"ignorable record", extra, {"s3"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The entry put in beforehand shows that the listing appends to the caller's vector and does
    // not clear it.
    std::vector<std::string> names = {"kept"};
    ASSERT_EQ(ListNames(c.bytes, &names), 0);
    std::vector<std::string> want = {"kept"};
    want.insert(want.end(), c.names.begin(), c.names.end());
    EXPECT_EQ(names, want);
  }
  // One vector serves the three failing calls, and it must still be empty after them. The last
  // file differs from the accepted one above in the ignore flag of record 16, and that alone turns
  // a skip into an error.
  std::vector<std::string> names;
  EXPECT_EQ(ListNames(Rec(SNAP_CMD_BTRFS_STREAM_DATA, "x"), &names), 1);
  EXPECT_EQ(ListNames("short", &names), 1);
  EXPECT_EQ(ListNames(Wrap(Rec(SNAP_CMD_SNAPSHOT, Str(SNAP_CMD_MAGIC, kExportMagic) +
                                                      Header("s4", Rec(16, "zz", "", 0)))),
                      &names),
            SNAP_EXPORT_UNKNOWN_CMD);
  EXPECT_TRUE(names.empty());
}

// Both the listing and the import must refuse each file. Just a nonzero code is asked for, since
// the two may stop at different checks.
TEST_F(ExportCodecTest, MalformedSizesAreRefused) {
  std::string good = Wrap(Snapshot("s1"));
  // A string record that declares more data than its text.
  std::string long_string = Wrap(Rec(
      SNAP_CMD_SNAPSHOT, Str(SNAP_CMD_MAGIC, kExportMagic) +
                             Rec(SNAP_CMD_SNAPSHOT_HEADER,
                                 Rec(SNAP_CMD_NAME, U32(2) + "s1xx") + Str(SNAP_CMD_RUUID, "r")) +
                             Rec(SNAP_CMD_BTRFS_STREAM, Rec(SNAP_CMD_BTRFS_STREAM_DATA, "d"))));
  // A child that extends past its parent: grow the Name record's dataLen.
  std::string past_parent = Snapshot("s1");
  {
    // Searching for the whole encoded record finds the start of its header, and 12 bytes on is the
    // data length. It goes from 6 to 1000, far past the end of the snapshot.
    size_t name_at = past_parent.find(Str(SNAP_CMD_NAME, "s1"));
    uint64_t big = 1000;
    memcpy(past_parent.data() + name_at + 12, &big, 8);
  }
  // Wrapping after the edit gives the damaged bytes a matching digest, so the import cannot refuse
  // them for the digest and has to notice the size.
  past_parent = Wrap(past_parent);
  // Header sizes that overflow 64 bits.
  std::string overflow = Wrap(Snapshot("s1"));
  {
    // Adding the 20 header bytes to this value wraps round to 9, so a bounds check that sums
    // before comparing would take the record for a tiny one.
    uint64_t huge = UINT64_MAX - 10;
    memcpy(overflow.data() + 20 + 33 + 20 + 28 + 12, &huge, 8);  // the SnapshotManage header
  }
  // A truncated file (as left by a stopped writer) and a wrong fixed meta size.
  std::string truncated = good.substr(0, good.size() - 7);
  // The version metadata is one byte short of 28. The integrity metadata has the right size but
  // ends in the character '0' instead of a zero byte, so import can refuse it already there, while
  // the listing does not check the digest and gets to the version record.
  std::string bad_meta =
      Rec(SNAP_CMD_DATA_INTEGRITY, Rec(SNAP_CMD_VERSION, "", VersionMeta().substr(0, 27)),
          std::string(33, '0'));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {{"string length mismatch", long_string},
               {"child past parent", past_parent},
               {"size overflow", overflow},
               {"truncated file", truncated},
               {"wrong meta size", bad_meta}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    EXPECT_NE(ListNames(c.bytes, &names), 0);
    EXPECT_NE(ImportTree(c.bytes), 0);
  }
}

// The expected code tells which check stopped the import. Wrap takes the digest over the altered
// version metadata, so those cases get past the integrity check. Minor version 3 counts as
// accepted because the import goes on and fails with the general code for the stream that is not
// there.
TEST_F(ExportCodecTest, ImportChecksDigestVersionAndRequiredRecords) {
  std::string no_stream = Wrap(Snapshot("s1", false));  // fails after the outer checks
  std::string flipped = Wrap(Snapshot("s1"));
  // Changes a byte of the stream text after the digest was taken. All sizes stay valid, so the
  // digest is what gives it away.
  flipped[flipped.size() - 2] ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
    int rc;
  } cases[] = {
      {"flipped byte", flipped, SNAP_EXPORT_INTEGRITY},
      {"no integrity record", Wrap(Snapshot("s1")).substr(53), SNAP_EXPORT_INTEGRITY},
      {"snapshot list at the top", Rec(SNAP_CMD_SNAPSHOT_MANAGE, Snapshot("s1")),
       SNAP_EXPORT_INTEGRITY},
      {"unknown top", Rec(SNAP_CMD_NAME, U32(0)), SNAP_EXPORT_FAILURE},
      {"format name", Wrap(Snapshot("s1"), VersionMeta(1, 0, "ulvo.share.exporx")),
       SNAP_EXPORT_VERSION},
      {"major version", Wrap(Snapshot("s1"), VersionMeta(2, 0)), SNAP_EXPORT_VERSION},
      {"minor version passes", Wrap(Snapshot("s1", false), VersionMeta(1, 3)), SNAP_EXPORT_FAILURE},
      {"snapshot without stream", no_stream, SNAP_EXPORT_FAILURE},
      {"empty snapshot list", Wrap(""), SNAP_EXPORT_FAILURE},
      {"crafted name", Wrap(Snapshot("../x")), SNAP_EXPORT_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ImportTree(c.bytes), c.rc);
  }
  EXPECT_NE(Log().find("Failed to check md5, expect ["), std::string::npos);
}

TEST_F(ExportCodecTest, ImportRefusesMalformedAndForeignTokens) {
  std::string file = WriteFile(Wrap(Snapshot("s1")));
  std::vector<std::string> imported;
  SnapImport bad;
  EXPECT_EQ(bad.importSnap("../../x", root_, "", file, "", imported), SNAP_EXPORT_FAILURE);
  // The status file's path is derived from the token, so refusing a malformed token must come
  // before any status is written, or a file could appear outside the status folder.
  EXPECT_FALSE(fs::exists(SyncStatus::getFileName("../../x", "")));
  // A token held by another transfer is refused and left alone.
  std::string token;
  ASSERT_EQ(RecvToken::genRecvToken(root_, token), 0);
  ASSERT_TRUE(RecvToken::setTokenLocked(token, true));
  SnapImport job;
  EXPECT_EQ(job.importSnap(token, root_, "", file, "", imported), RecvToken::kTokenInUse);
  Json::Value attr;
  ASSERT_TRUE(RecvToken::getRecvTokenAttr(token, attr));
  // The lock belongs to the other transfer, so the refused import must not release it on its way
  // out.
  EXPECT_EQ(attr["lock"].asString(), "yes");
  SyncStatus st;
  int state = -1, code = -1;
  ASSERT_TRUE(SyncStatus::initSyncStatus(st, token));
  ASSERT_TRUE(st.getState(state, code));
  // The refusal is also recorded in the status stored under the token, with the same code the call
  // returned.
  EXPECT_EQ(state, SYNC_STATE_ERROR);
  EXPECT_EQ(code, RecvToken::kTokenInUse);
}

// The streaming digest hashes each byte of its range once and in file order,
// whatever the reads, look-aheads and skips, and fails when the range is
// not all there.
TEST_F(ExportCodecTest, StreamingDigestCoversItsRangeInOrder) {
  std::string bytes(5 * kExportBlockSize + 123, '\0');
  uint32_t x = 12345;
  // The fixed seed gives the same bytes on each run. The top eight bits are used because the low
  // bits of such a generator repeat after short periods, and repeating blocks could hide a wrong
  // order.
  for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const std::string path = WriteFile(bytes);
  // The range starts at byte 7 and ends 10 bytes before the end of the file, so neither edge falls
  // on the file's own, and hashing too much at either side changes the digest.
  const uint64_t start = 7, len = bytes.size() - 17;
  const std::string want = Md5Hex(bytes.substr(start, len));
  std::vector<char> buf(3 * kExportBlockSize);
  struct Case {
    const char* what;
    std::function<bool(SnapImportExportInstance&)> reads;
  } cases[] = {
      {"sequential reads of mixed sizes",
       [&](SnapImportExportInstance& in) {
         // These reads add up to three blocks and 28 bytes, less than the range, so FinishDigest
         // has to hash the rest itself.
         for (size_t n : {size_t{3}, size_t{20}, kExportBlockSize + 5, 2 * kExportBlockSize})
           if (!in.ReadFull(buf.data(), n)) return false;
         return true;
       }},
      {"paused look-ahead, seek back, skip forward",
       [&](SnapImportExportInstance& in) {
         if (!in.ReadFull(buf.data(), 100)) return false;
         in.PauseDigest(true);
         // This read lies ahead of what has been hashed so far. Were the digest not paused, these
         // bytes would go in before the ones that precede them.
         bool ok = in.SeekSet(3 * kExportBlockSize) && in.ReadFull(buf.data(), 64);
         in.PauseDigest(false);
         // Going back to 50 reads some bytes a second time, and they must not be hashed again. The
         // two blocks passed over by SeekCur are never returned to the caller, yet they belong in
         // the digest.
         return ok && in.SeekSet(50) && in.ReadFull(buf.data(), 200) &&
                in.SeekCur(2 * kExportBlockSize) && in.ReadFull(buf.data(), 1000);
       }},
      {"no reads at all", [](SnapImportExportInstance&) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SnapImportExportInstance in(path, "rb");
    ASSERT_TRUE(in.OpenFile());
    ASSERT_TRUE(in.BeginDigest(start, len));
    ASSERT_TRUE(c.reads(in));
    std::string got;
    ASSERT_TRUE(in.FinishDigest(&got));
    EXPECT_EQ(got, want);
  }
  SnapImportExportInstance in(path, "rb");
  ASSERT_TRUE(in.OpenFile());
  // Starting at 7 with the full file length, the range ends 7 bytes past the end of the file.
  // BeginDigest still accepts it; the shortfall shows when FinishDigest tries to complete the
  // range.
  ASSERT_TRUE(in.BeginDigest(start, bytes.size()));
  std::string got;
  EXPECT_FALSE(in.FinishDigest(&got));
}

TEST_F(ExportCodecTest, MetadataFileRefusesTextThatWouldBreakIt) {
  std::string file = root_ + "/meta.conf";
  // Spaces and '=' are allowed in a value and must come back unchanged, whereas a key with '=' is
  // refused below.
  meta_file::Pairs pairs = {{"guest_id", "42"}, {"desc", "a b = c"}};
  ASSERT_TRUE(meta_file::WriteSection(file, "snap-1", pairs));
  ASSERT_TRUE(meta_file::WriteSection(file, "snap-2", {{"k", ""}}));
  meta_file::Pairs read;
  ASSERT_TRUE(meta_file::ReadSection(file, "snap-1", &read));
  EXPECT_EQ(read, pairs);
  ASSERT_TRUE(meta_file::RemoveSection(file, "snap-1"));
  EXPECT_FALSE(meta_file::ReadSection(file, "snap-1", &read));
  // Removing one section must leave the other in place, including its key with an empty value.
  EXPECT_TRUE(meta_file::ReadSection(file, "snap-2", &read));
  // Each case holds one text that could not be read back as written, such as a line break that
  // would open a new section or an empty name. The explicit length 3 keeps the zero byte inside
  // the key, which a plain literal would end at.
  struct Case {
    std::string section, key, value;
  } bad[] = {{"s]\n[evil", "k", "v"}, {"s", "k=x", "v"}, {"s", "k\n[evil]", "v"},
             {"s", "k", "v\"\nx=1"},  {"s", "", "v"},    {"s", std::string("k\0x", 3), "v"},
             {"", "k", "v"},          {"s", " k", "v"}};
  for (const Case& c : bad) {
    EXPECT_FALSE(meta_file::WriteSection(file, c.section, {{c.key, c.value}}));
  }
  // After all the refused writes the earlier section is still readable and no "evil" section has
  // appeared, so a refusal leaves the file's content usable.
  EXPECT_TRUE(meta_file::ReadSection(file, "snap-2", &read));
  EXPECT_FALSE(meta_file::ReadSection(file, "evil", &read));
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
