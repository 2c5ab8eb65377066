// Multi-host test cluster on one machine.
//
// `Cluster` starts N hosts, each in a network namespace of its own, joined
// by veth pairs to one bridge that lives in a further namespace of its own,
// so no address or interface of the machine's own namespace is touched and
// several test processes can run clusters side by side. Host i has the
// address 198.51.100.<10+i>/24, its loopback up, a root folder of its own
// with etc/talvenor/host.conf, the cluster's shared cluster.key and an etcd
// member (started through the cluster core's service control when the
// harness is built with it); the N members form one etcd cluster, each with
// the cluster's CA and its member identity (cluster_pki: ca.pem, crl.pem,
// member.pem, member.key). Each host then runs `apihost` from
// $TALVENOR_BUILD_DIR/bin, and every host's Host record (ip, http_port,
// https_port) is written to the cluster store.
//
// All names (namespaces, temporary folders) carry the prefix
// "tvh<pid>", so teardown can find every leftover of this process, and a
// later test process can remove the leftovers of one that was killed.
// Teardown runs in the destructor and kills every process found in a host's
// namespace (not only those the harness started), deletes the namespaces
// and removes the temporary folders.
//
// Thread safety: a Cluster is driven by one test thread. `Call` may run on
// several threads at once; `RunIn`, `SpawnIn`, `Stop`, `Start`, `Kill` and
// teardown must not overlap with each other.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvenor::test {

struct ClusterOptions {
  int hosts = 3;
  // Run an etcd member per host (the N members form one cluster).
  bool etcd = true;
  // Start each member the way a host does, through the cluster core's
  // service control (when the harness is built with it); otherwise the
  // harness runs etcd itself.
  bool etcd_via_service = true;
  // Run `apihost` per host; needs etcd for the Host records.
  bool apihost = true;
  // Modules `apihost` loads: names of shared libraries in the build's lib
  // folder ("libwebapi_testmod.so") or absolute paths.
  std::vector<std::string> modules;
  // Worker processes per apihost.
  int workers = 2;
  int http_port = 5000;
  // Members call each other on this port (member TLS); 0 leaves a host
  // without HTTPS, so that no request between members reaches it.
  int https_port = 5001;
  // Write each host's Host record into the cluster store after start.
  bool register_hosts = true;
  // Give each host its own IPC namespace too (System V message queues,
  // semaphores and shared memory of one host stay its own).
  bool ipc_namespace = false;
  // Extra "key=value" lines for every host.conf.
  std::vector<std::string> extra_settings;
  // Hosts outside any cluster, as a freshly installed host: no etcd, no
  // host id, no Host record, no cluster credential; host.conf names the
  // host "h<i>" (setting hostname). `etcd` and `register_hosts` are then
  // ignored; a cluster create or join on the host sets it up.
  bool standalone = false;
  // Prepare each host root as scripts/start-host.sh does for a host
  // (`start-host.sh --files-only`: the serial number in host.conf, the NAS
  // OS version file, the package's INFO, the DR speed-test scripts), after
  // the harness wrote host.conf.
  bool host_files = false;
};

// How a Call authenticates.
enum class Auth {
  kNone,     // no credential
  kAdmin,    // a login session of "admin" (logged in on first use)
  kCluster,  // the X-Talvenor-Cluster header with the cluster key, over member
             // TLS with the called host's own member identity
};

// The outcome of one HTTP call.
struct CallResult {
  bool transport_ok = false;  // an HTTP answer came back
  long http_status = 0;
  std::string raw;   // the answer body
  Json::Value body;  // the answer parsed as JSON (null when not JSON)

  bool success() const { return body.isObject() && body.get("success", false).asBool(); }
  // The envelope's error code; -1 without an HTTP answer or envelope.
  int error_code() const;
  const Json::Value& data() const;
};

struct HostInfo {
  int index = 0;
  std::string root;      // the host root (temporary folder)
  std::string addr;      // 198.51.100.<10+i>
  std::string host_id;   // UUID of the host in the cluster store
  std::string netns;     // network namespace name
  std::string ipcns;     // file holding the IPC namespace ("" without one)
  std::string log_file;  // <root>/var/log/talvenor.log
  std::string etcd_name;
  std::string etcd_client_url;
  pid_t etcd_pid = -1;      // the member's pid (-1 while stopped)
  pid_t api_pid = -1;       // apihost's front process (-1 while stopped)
  pid_t etcd_starter = -1;  // child starting the member through the service control
};

// A test thread that allocates memory while the test's main thread forks a
// host child (RunIn, RunInJson, SpawnIn) can leave the child an allocator
// lock that no thread of the child will ever release: the sanitizers'
// allocator takes no lock of its own around fork, so the child hangs at its
// first allocation. A thread that works beside such forks holds a NoForkNow
// over each round of its work (GatedWatch does it for a watch loop); the
// forks wait for it, and it waits for a fork under way. Nested holds on one
// thread are fine, and a thread holding one may still fork a host child.
class NoForkNow {
 public:
  NoForkNow();
  ~NoForkNow();
  NoForkNow(const NoForkNow&) = delete;
  NoForkNow& operator=(const NoForkNow&) = delete;
};

// Runs `round` on a thread of its own every `period` until `done`, each
// round under a NoForkNow. Returns once the first round has begun: a
// thread's own start may allocate, outside any gate, so the caller forks
// nothing before. The caller sets `done` and joins the thread.
std::thread GatedWatch(const std::atomic<bool>& done, std::chrono::milliseconds period,
                       std::function<void()> round);

class Cluster {
 public:
  explicit Cluster(ClusterOptions options = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Builds the network, the roots and starts every host's services; waits
  // until each answers. False with a reason in error() on any failure (the
  // cluster is then torn down).
  bool Up();
  const std::string& error() const { return error_; }

  int size() const { return static_cast<int>(hosts_.size()); }
  const HostInfo& host(int i) const { return hosts_.at(i); }
  const std::string& cluster_key() const { return cluster_key_; }
  const std::string& admin_password() const { return admin_password_; }
  // The whole log file of host i ("" when absent).
  std::string LogContents(int i) const;
  // What host i's services wrote to stdout/stderr (for failure messages).
  std::string ServiceOutput(int i) const;

  // Calls `api` on host i's /webapi/entry.cgi over HTTP, from inside host
  // i's namespace. Never throws; a transport failure has transport_ok false.
  CallResult Call(int i, const std::string& api, int version, const std::string& method,
                  const Json::Value& params = Json::Value(Json::objectValue),
                  Auth auth = Auth::kAdmin, int timeout_s = 60);

  // Calls `api` on host i as the cluster with credential `key` (header
  // X-Talvenor-Cluster), over member TLS to its HTTPS port showing host i's
  // own member identity (the only road on which a member accepts the
  // credential), from inside host i's namespace.
  CallResult CallWithKey(int i, const std::string& api, int version, const std::string& method,
                         const Json::Value& params, const std::string& key, int timeout_s = 60);

  // Any HTTP request made from inside host i's namespace (GET, or POST
  // with `post_body`).
  CallResult Http(int i, const std::string& url, const std::string* post_body = nullptr,
                  const std::vector<std::string>& headers = {}, int timeout_s = 30);

  // Stops host i's services (SIGTERM, then SIGKILL after a grace period)
  // and every other process in its namespace; the namespace stays.
  bool Stop(int i);
  // Starts host i's services again and waits until they answer.
  bool Start(int i);
  // SIGKILLs every process in host i's namespace.
  void Kill(int i);
  // Stops host i's apihost alone (SIGTERM to its process group, SIGKILL
  // after a grace period); the host's other processes stay.
  void ApiStop(int i);
  // Starts host i's apihost when it does not run, and waits until it
  // answers. False with the reason in error().
  bool ApiStart(int i);
  // True while the apihost this cluster started for host i runs.
  bool ApiRuns(int i) const { return hosts_.at(i).api_pid > 0; }
  // Brings host i up again after Stop or Kill as a host comes up: one start
  // of every service of the host (`tvhostctl start` of the build, inside the
  // host's namespace: etcd, state daemon, snapshot receiver, Open vSwitch,
  // libvirtd, guest event service, host watch), then apihost; waits until
  // its etcd and apihost answer. False with the reason in error() when a
  // service did not start (apihost is still started).
  bool Restart(int i);
  // One host start of host i as it stands (`tvhostctl start` of the build in
  // its namespace): every service of the host that does not run yet starts,
  // the member agents among them (libvirtd, guest events, host watch, disk
  // export, the cluster daemon); what runs is left alone. False with the
  // reason in error() when a service did not start.
  bool HostStart(int i);

  // Runs fn in a forked child inside host i's namespace with TALVENOR_ROOT,
  // the host root and the log file set; returns its exit code (fn's value),
  // or -1 when the child could not run or died by a signal.
  int RunIn(int i, const std::function<int()>& fn);
  // The same, handing fn's JSON value back to the caller. False when the
  // child failed or returned no value.
  bool RunInJson(int i, const std::function<Json::Value()>& fn, Json::Value* out);
  // Starts fn in such a child without waiting; the pid for WaitChild/kill.
  pid_t SpawnIn(int i, const std::function<int()>& fn);
  // Waits for a child of SpawnIn; its exit code, or -1 (signal or error).
  int WaitChild(pid_t pid);

  // Runs etcdctl (v3 API) inside host i against its own member
  // (http://127.0.0.1:2379 unless `endpoint` says otherwise); its exit code,
  // with its output in `out`.
  int Etcdctl(int i, const std::vector<std::string>& args, std::string* out,
              const std::string& endpoint = "http://127.0.0.1:2379");
  // Runs a program (argv, no shell) inside host i's namespaces (network,
  // and IPC when the host has one) with the environment of a RunIn child
  // and /dev/null as its input; its exit code (-1 when it could not run
  // there or died by a signal, 127 when it could not be executed), with
  // its output (stdout and stderr) in `out` when given. The program is
  // started through a small helper (tvhostexec) with posix_spawn, so the
  // test process is not copied for it.
  int ExecIn(int i, const std::vector<std::string>& argv, std::string* out = nullptr);
  // The cluster credential host i holds now ("" when none).
  std::string HostClusterKey(int i) const;
  // The SHA-256 fingerprint of host i's HTTPS certificate as its front shows
  // it without a login (ULVO.API.Info certificate), "" when it serves no
  // HTTPS: what an administrator confirms in a host add.
  std::string HttpsFingerprint(int i);

  // Kills, deletes and removes everything this cluster made. Idempotent.
  void Teardown();
  // Copies the hosts' logs out when TALVENOR_KEEP_LOGS names a folder.
  void KeepLogs() const;

  // Removes leftovers (namespaces, temporary folders, processes in those
  // namespaces) of harness runs whose process no longer exists, and of this
  // process's earlier clusters that are no longer in use.
  static void CleanLeftovers();

 private:
  bool BuildNetwork();
  bool WriteRoot(HostInfo& h);
  bool WriteHostFiles(const HostInfo& h);
  bool StartEtcd(HostInfo& h);
  bool StartApi(HostInfo& h);
  bool WaitEtcd(HostInfo& h);
  bool WaitApi(const HostInfo& h);
  // StartApi and WaitApi without tearing the cluster down on a failure:
  // false with the reason in `why`.
  bool LaunchApi(HostInfo& h, std::string* why);
  bool ApiAnswers(const HostInfo& h, std::string* why);
  bool RegisterHosts();
  // Starts a program in host i's namespaces, its own process group, with
  // the host's environment; output to <root>/var/log/<out>.
  pid_t Exec(const HostInfo& h, const std::vector<std::string>& argv, const std::string& out,
             bool admin_password);
  bool Fail(const std::string& why);

  ClusterOptions options_;
  std::string prefix_;  // tvh<pid>c<serial>
  std::string bridge_ns_;
  std::string tmp_;  // temporary folder holding every root
  std::vector<HostInfo> hosts_;
  std::mutex sid_mu_;  // guards sids_ (Call runs on many threads)
  std::vector<std::string> sids_;
  std::vector<pid_t> spawned_;
  std::string cluster_key_;
  std::string admin_password_;
  std::string error_;
  std::string build_dir_;
  bool up_ = false;
};

// $TALVENOR_BUILD_DIR ("" when unset).
std::string BuildDir();

// A random version-4 UUID text.
std::string NewUuid();

// The initramfs of the test guest with a QEMU guest agent, made by the
// build (target agent_guest_initrd; a suite that boots it depends on it).
std::string AgentGuestInitrd();

// The packaged kernel the build made the test guests' kernel from and that
// kernel (target guest_kernel; "" and "" when the build found none).
std::pair<std::string, std::string> BuiltGuestKernel();

}  // namespace talvenor::test
