// Uploads with a progress file, their clean-up and the task queue, answered
// by a harness host (its own namespace, etcd member and apihost): the file
// streams in while the handler runs, so the progress file grows with it.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/peer/sender_tls.h"
#include "qxc/store/dashboard.h"
#include "talvenor/json_util.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

constexpr const char* kUtils = "ULVO.QXC.Utils";

// A file that cannot be opened gives an empty string, the same as an empty file. Checks that must
// tell the two apart look at the path or at `fs::exists` as well.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One multipart upload: text fields first, then the file.
struct Upload {
  // Sent in this order, one form part per pair, so a name may be repeated or left out to build a
  // malformed request.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string content;
  long rate = 0;  // bytes per second the client sends at most (0: any)
};

// libcurl may hand over the answer in several pieces, none of them NUL-terminated, so each is
// appended by length. Returning anything but the full byte count would make libcurl abort the
// transfer.
size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Posts `u` to host `addr` with the cluster credential; the answer envelope
// (null when none came).
Json::Value Post(const std::string& addr, int port, const std::string& key, const Upload& u) {
  CURL* c = curl_easy_init();
  if (!c) return Json::Value();
  curl_mime* mime = curl_mime_init(c);
  // Values go by pointer and length, so an empty value or one with a NUL byte is sent as it
  // stands.
  for (const auto& [k, v] : u.fields) {
    curl_mimepart* p = curl_mime_addpart(mime);
    curl_mime_name(p, k.c_str());
    curl_mime_data(p, v.data(), v.size());
  }
  curl_mimepart* f = curl_mime_addpart(mime);
  curl_mime_name(f, "file");
  // The file name makes this part a file upload rather than one more text field; the bytes come
  // from memory and no such file has to exist.
  curl_mime_filename(f, "image.bin");
  curl_mime_data(f, u.content.data(), u.content.size());
  // The credential counts only over member TLS (this host's identity).
  UlvoQXC::MemberTlsClient tls;
  std::string why;
  curl_slist* connect_to = nullptr;
  if (!UlvoQXC::MemberTlsLoad(&tls, &why)) return Json::Value();
  std::string url = UlvoQXC::MemberTlsSetup(c, &tls, addr, port, &connect_to) +
                    "/webapi/entry.cgi?api=ULVO.QXC.Utils&version=1&method=upload";
  // The empty "Expect:" added next stops libcurl from sending "Expect: 100-continue" and holding a
  // larger body back while it waits for an answer.
  curl_slist* headers = curl_slist_append(nullptr, ("X-Talvenor-Cluster: " + key).c_str());
  headers = curl_slist_append(headers, "Expect:");
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  // `curl_easy_setopt` is variadic, so the value must already have the type `curl_off_t`; a plain
  // long could be read wrongly where the sizes differ.
  if (u.rate > 0) curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE, (curl_off_t)u.rate);
  CURLcode rc = curl_easy_perform(c);
  // libcurl keeps only pointers to the lists and the mime tree, so they are freed after the
  // transfer has ended.
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  curl_mime_free(mime);
  curl_easy_cleanup(c);
  Json::Value v;
  // The HTTP status is not looked at: an error answer with a JSON body still reaches the caller,
  // which reads its code. Only a failed transfer or an unparsable body becomes null.
  if (rc != CURLE_OK || !talvenor::JsonParse(body, &v)) return Json::Value();
  return v;
}

// Folds an envelope into one number: 0 for success, the error code for a refusal, and -1 when
// there is no envelope or no code in it. A lost connection therefore cannot pass for an expected
// 402.
int Code(const Json::Value& envelope) {
  if (!envelope.isObject()) return -1;
  if (envelope.get("success", false).asBool()) return 0;
  return envelope["error"].get("code", -1).asInt();
}

// One host serves all tests of the suite, so files, links and queue entries left by one test are
// still there for the next. Each test uses its own progress names and task ids for that reason.
class ClusterUploads : public talvenor::test::SuiteHosts<ClusterUploads> {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 1;
    o.modules = {"libwebcluster.so"};
    Start(o);
  }

  static std::string Root() { return c_->host(0).root; }
  static CallResult Call(const std::string& method, const Json::Value& p) {
    return c_->Call(0, kUtils, 1, method, p);
  }
  // Not a pure read: the call that returns a done report also uses it up, and the next one for the
  // same path answers 411. Keep the result if it is needed again.
  static Json::Value ProgressGet(const std::string& path) {
    Json::Value p(Json::objectValue);
    p["progress_path"] = path;
    return Call("upload_progress_get", p).body;
  }
  static Json::Value Clean(const std::string& task_id) {
    Json::Value p(Json::objectValue);
    p["task_id"] = task_id;
    return Call("upload_clean", p).body;
  }
  // Runs the upload from inside the host's namespace and waits for it.
  static Json::Value Send(const Upload& u) {
    Json::Value out;
    const auto& h = c_->host(0);
    std::string key = c_->cluster_key();
    if (!c_->RunInJson(0, [&] { return Post(h.addr, 5001, key, u); }, &out)) return Json::Value();
    return out;
  }
  // The file an upload task id names, from the host's task store.
  static std::string StoredPath(const std::string& task_id) {
    Json::Value rec;
    if (!talvenor::JsonFromFile(Root() + "/var/lib/talvenor/qxc/uploads/" + task_id + ".json",
                                &rec))
      return "";
    return rec["path"].asString();
  }
  // Zombie children of apihost's workers.
  static int WorkerZombies() {
    std::set<int> workers;
    std::vector<std::pair<int, char>> procs;  // (ppid, state) by pid order
    std::vector<int> pids;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string n = e.path().filename();
      if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
      // A process may end between the listing and this read; the text is then empty, has no
      // closing bracket and is skipped.
      std::string stat = ReadAll(e.path().string() + "/stat");
      // The command name stands in brackets and may itself hold spaces or brackets, so the fields
      // are counted from the last one.
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      // Entry i of `pids` and entry i of `procs` describe the same process, so both are pushed
      // together, after the last `continue`.
      pids.push_back(std::stoi(n));
      procs.emplace_back(ppid, state);
    }
    // Needs the full list first, as a child may be listed before its parent.
    for (size_t i = 0; i < pids.size(); ++i)
      if (procs[i].first == c_->host(0).api_pid) workers.insert(pids[i]);
    int zombies = 0;
    for (const auto& [ppid, state] : procs)
      if (state == 'Z' && workers.count(ppid)) ++zombies;
    return zombies;
  }
};

TEST_F(ClusterUploads, LimitedRateUploadReportsGrowingProgressThenDoneOnce) {
  Upload u;
  u.content.resize(3u << 20);
  // The second term shifts the pattern by one for each 4096-byte block: byte 0 is 0 and byte 4096
  // is 1. Neighbouring blocks that were swapped or doubled would show in the comparison.
  for (size_t i = 0; i < u.content.size(); ++i) u.content[i] = static_cast<char>(i * 7 + i / 4096);
  u.fields = {{"file_size", std::to_string(u.content.size())}, {"progress_path", "rate.json"}};
  // 3 MiB at 384 KiB per second is 3145728 / 393216 = 8 seconds, or some thirty polls at 250 ms.
  u.rate = 384 * 1024;  // about eight seconds on the way, also on a busy machine
  const std::string progress = "/tmp/qxc/progress/rate.json";

  // The sender is a child started before any other thread of this process
  // runs (a fork beside a busy thread could inherit a held lock).
  const std::string answer_file = Root() + "/upload-answer.json";
  const auto& h = c_->host(0);
  const std::string key = c_->cluster_key();
  // The child has its own memory, so the answer comes back through a file and its exit code only
  // tells whether that file was written.
  pid_t sender = c_->SpawnIn(0, [&] {
    return talvenor::JsonToFile(Post(h.addr, 5001, key, u), answer_file) ? 0 : 1;
  });
  ASSERT_GT(sender, 0);
  std::vector<Json::Value> seen;
  Json::Value done_seen;
  auto start = std::chrono::steady_clock::now();
  while (done_seen.isNull() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    Json::Value r = ProgressGet(progress);
    // Failed reads are passed over, since the first polls can come before the progress file
    // exists.
    if (Code(r) == 0) {
      if (r["data"]["done"].asBool())
        done_seen = r["data"];
      else
        seen.push_back(r["data"]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(c_->WaitChild(sender), 0);
  Json::Value answer;
  ASSERT_TRUE(talvenor::JsonFromFile(answer_file, &answer));
  ASSERT_EQ(Code(answer), 0) << answer << c_->LogContents(0);
  const std::string task_id = answer["data"]["task_id"].asString();
  Json::Value expected(Json::objectValue);
  expected["progress"] = 100;
  expected["task_id"] = task_id;
  expected["done"] = true;
  // Compares the whole object, so an extra member fails too.
  EXPECT_EQ(answer["data"], expected);
  // While it arrived: not done, no task id, a share that only grows, and at
  // least once part of the way.
  ASSERT_FALSE(seen.empty());
  int last = 0;
  bool midway = false;
  for (const auto& s : seen) {
    EXPECT_FALSE(s["done"].asBool()) << s;
    EXPECT_EQ(s["task_id"].asString(), "") << s;
    int p = s["progress"].asInt();
    // Equal neighbours are fine, as two polls may fall between two updates.
    EXPECT_GE(p, last) << s;
    EXPECT_LE(p, 100) << s;
    if (p > 0 && p < 100) midway = true;
    last = p;
  }
  EXPECT_TRUE(midway);
  // The done report comes once; the file is then gone.
  if (done_seen.isNull()) {
    Json::Value r = ProgressGet(progress);
    ASSERT_EQ(Code(r), 0) << r;
    done_seen = r["data"];
  }
  EXPECT_EQ(done_seen, expected);
  EXPECT_EQ(Code(ProgressGet(progress)), 411);
  EXPECT_FALSE(fs::exists(Root() + progress));
  EXPECT_EQ(WorkerZombies(), 0);

  // The stored file holds what was sent, until upload_clean.
  std::string stored = StoredPath(task_id);
  ASSERT_FALSE(stored.empty());
  // A plain truth check keeps a mismatch from printing megabytes of binary data.
  EXPECT_TRUE(ReadAll(stored) == u.content);
  EXPECT_TRUE(Clean(task_id)["data"].isNull());
  EXPECT_EQ(Code(Clean(task_id)), 1301);
  EXPECT_FALSE(fs::exists(stored));
}

TEST_F(ClusterUploads, PlainUploadAnswersTaskIdAndStoresTheReceivedFile) {
  const std::string conf = Root() + "/etc/talvenor/host.conf";
  const std::string before = ReadAll(conf);
  Upload u;
  u.content = "disk image bytes";
  // A form field cannot name another file to be taken.
  u.fields = {{"file_tmp", "/etc/talvenor/host.conf"}, {"note", "x"}};
  Json::Value a = Send(u);
  ASSERT_EQ(Code(a), 0) << a << c_->LogContents(0);
  // Without a progress path the answer holds the task id alone, not the `progress` and `done`
  // members of the rate test.
  ASSERT_EQ(a["data"].getMemberNames(), std::vector<std::string>{"task_id"}) << a;
  std::string task_id = a["data"]["task_id"].asString();
  std::string stored = StoredPath(task_id);
  EXPECT_EQ(ReadAll(stored), u.content);
  EXPECT_EQ(ReadAll(conf), before);
  // A file already gone: 1301, and the id stays known.
  ASSERT_EQ(::unlink(stored.c_str()), 0);
  EXPECT_EQ(Code(Clean(task_id)), 1301);
  // The record outlives the failed clean-up, whereas a successful one makes the id unknown.
  EXPECT_EQ(StoredPath(task_id), stored);
  EXPECT_EQ(Code(Clean("")), 402);
  EXPECT_EQ(Code(Clean("QXCUpload_0000000000000000")), 1301);
}

TEST_F(ClusterUploads, BadProgressPathsAndFieldsAreRefusedTouchingNothing) {
  const std::string conf = Root() + "/etc/talvenor/host.conf";
  const std::string before = ReadAll(conf);
  fs::create_directories(Root() + "/tmp/qxc/progress");
  const std::string victim = Root() + "/victim.json";
  std::ofstream(victim) << "{\"keep\":1}";
  // Clears a link left by an earlier run, because `create_symlink` throws when the name is taken.
  // `remove` takes away the link, not its target.
  fs::remove(Root() + "/tmp/qxc/progress/link.json");
  fs::create_symlink(victim, Root() + "/tmp/qxc/progress/link.json");

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"a file elsewhere", {{"file_size", "5"}, {"progress_path", "/etc/talvenor/host.conf"}}},
      {"a way out", {{"file_size", "5"}, {"progress_path", "/tmp/qxc/progress/../../../x"}}},
      {"a parent name", {{"file_size", "5"}, {"progress_path", ".."}}},
      {"a relative folder", {{"file_size", "5"}, {"progress_path", "sub/p.json"}}},
      {"a link", {{"file_size", "5"}, {"progress_path", "link.json"}}},
      {"size not a number", {{"file_size", "5x"}, {"progress_path", "p.json"}}},
      {"size negative", {{"file_size", "-5"}, {"progress_path", "p.json"}}},
      {"size zero with progress", {{"file_size", "0"}, {"progress_path", "p.json"}}},
      {"progress without size", {{"progress_path", "p.json"}}},
  };
  for (const auto& c : cases) {
    Upload u;
    // Five bytes, matching the "5" in the path cases, so that only the path can be the reason for
    // the refusal.
    u.content = "12345";
    u.fields = c.fields;
    EXPECT_EQ(Code(Send(u)), 402) << c.what;
  }
  EXPECT_EQ(ReadAll(conf), before);
  EXPECT_EQ(ReadAll(victim), "{\"keep\":1}");
  EXPECT_TRUE(fs::is_symlink(Root() + "/tmp/qxc/progress/link.json"));
  EXPECT_FALSE(fs::exists(Root() + "/tmp/qxc/progress/p.json"));
  // Where the "way out" case would land: three steps up from /tmp/qxc/progress is the root, which
  // leaves /x.
  EXPECT_FALSE(fs::exists(Root() + "/x"));

  // Not an upload request.
  EXPECT_EQ(Code(Call("upload", Json::Value(Json::objectValue)).body), 402);
  // Reading progress: only names of the progress folder, no links.
  for (const char* p : {"/etc/talvenor/host.conf", "link.json", "", "../victim.json"})
    EXPECT_EQ(Code(ProgressGet(p)), 402) << p;
  EXPECT_EQ(Code(Call("upload_progress_get", Json::Value(Json::objectValue)).body), 402);
  // A well-formed name without a file is 411, not the 402 of a name that is refused.
  EXPECT_EQ(Code(ProgressGet("absent.json")), 411);
  EXPECT_EQ(ReadAll(victim), "{\"keep\":1}");
  EXPECT_EQ(ReadAll(conf), before);
  // A progress file named bare goes to the progress folder.
  Upload u;
  u.content = "abc";
  u.fields = {{"file_size", "3"}, {"progress_path", "bare.json"}};
  Json::Value a = Send(u);
  ASSERT_EQ(Code(a), 0) << a;
  Json::Value r = ProgressGet("bare.json");
  ASSERT_EQ(Code(r), 0) << r;
  EXPECT_EQ(r["data"], a["data"]);
  // The bare name above used up the report, so 411 under the full path shows that both spellings
  // mean the same file.
  EXPECT_EQ(Code(ProgressGet("/tmp/qxc/progress/bare.json")), 411);
  EXPECT_EQ(WorkerZombies(), 0);
}

TEST_F(ClusterUploads, TaskQueueListsOneGroup) {
  // Runs inside the host's namespace so that the entries reach the store its handler reads.
  int rc = c_->RunIn(0, [] {
    auto put = [](const char* id, const char* group) {
      Json::Value o(Json::objectValue);
      o["task_group_id"] = group;
      o["host_id"] = "h";
      return DB::Dashboard(DB::DashCate::Task, id).Set(o, DB::_k::object);
    };
    // The single bar has no short circuit: all three entries are written, and the result is 0 only
    // if each `Set` returned 0.
    return put("t1", "g1") | put("t2", "g2") | put("t3", "g1");
  });
  ASSERT_EQ(rc, 0);
  Json::Value p(Json::objectValue);
  p["task_group_id"] = "g1";
  CallResult r = Call("list_task_queue", p);
  ASSERT_TRUE(r.success()) << r.body;
  ASSERT_EQ(r.data().size(), 2u) << r.body;
  // `put` stores no `task_id` member, so the listing has to supply it from the entry's id.
  EXPECT_EQ(r.data()[0]["task_id"].asString(), "t1");
  EXPECT_EQ(r.data()[1]["task_id"].asString(), "t3");
  EXPECT_EQ(r.data()[1]["task_group_id"].asString(), "g1");
  p["task_group_id"] = "none";
  r = Call("list_task_queue", p);
  ASSERT_TRUE(r.success()) << r.body;
  // An unknown group is a success with an empty array, not null; an empty or absent group name is
  // refused below.
  EXPECT_EQ(r.data(), Json::Value(Json::arrayValue));
  p["task_group_id"] = "";
  EXPECT_EQ(Call("list_task_queue", p).error_code(), 402);
  EXPECT_EQ(Call("list_task_queue", Json::Value(Json::objectValue)).error_code(), 402);
}

}  // namespace
