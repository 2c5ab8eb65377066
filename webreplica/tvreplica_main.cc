// tvreplica: the DR framework's side of btrfs replicas on one host (the host
// root comes from TALVENOR_ROOT).
//
//   tvreplica receiver [--port N] [--addr A]
//       Serves the snapshot receiver (default port 5566; 0 any free port) on
//       the numeric address A (default all addresses) until SIGTERM; prints
//       and flushes "listening <port>" once bound.
//   tvreplica send REPLICA_ID HOST [--port N] [--tls] [--parent S] [--clone S]...
//                  [--search] SNAP...
//       Runs the replica engine's send begin and, when that gave 0, the send
//       start; --search picks the parent and clone sources from the
//       snapshots both sites hold (for the first snapshot). Prints one JSON
//       line {"begin","start","parent","clones"}; exit 0 only when both are 0.
//   tvreplica export REPLICA_ID FILE [--meta-file M] [--parent S] [--clone S]... SNAP...
//       Export begin and, when that gave 0, export start into FILE:
//       {"begin","start"}.
//   tvreplica import REPLICA_ID FILE [--meta-file M] [--clone-dir D] [--recv-dir D]
//       Import begin and, when that gave 0, import start of FILE (both folders
//       default to the replica's share): {"begin","names","start","received"}.
//   tvreplica stop|pause REPLICA_ID      {"result"}
//   tvreplica progress REPLICA_ID        {"result","state","done","total","errcode"}
//       Act on the replica's running job from this process.
//
// Every command but receiver prints one JSON line and exits 0 only on success.
//
// The replica module is registered in process, so requests to this host's
// own node id run here.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api_table.h"
#include "sitelink/dr_node.h"
#include "snapship/signal_handler.h"
#include "snapship/snap_receive.h"
#include "talvenor/json_util.h"
#include "webapi/registry.h"
#include "replica/snap_replica.h"

extern "C" APITableEntry* GetAPITable();

namespace {

int Usage() {
  fprintf(stderr,
          "usage: tvreplica receiver [--port N] [--addr A]\n"
          "       tvreplica send REPLICA_ID HOST [--port N] [--tls] [--parent S] [--clone S]... "
          "[--search] SNAP...\n"
          "       tvreplica export REPLICA_ID FILE [--meta-file M] [--parent S] [--clone S]... "
          "SNAP...\n"
          "       tvreplica import REPLICA_ID FILE [--meta-file M] [--clone-dir D] [--recv-dir D]\n"
          "       tvreplica stop|pause|progress REPLICA_ID\n");
  return 2;
}

// A decimal port 0..65535; false otherwise.
bool ParsePort(const char* text, int* port) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (!*text || *end || v < 0 || v > 65535) return false;
  *port = static_cast<int>(v);
  return true;
}

std::string LocalNodeId() { return UlvoDRNode::DRNode::getLocalNodeId(); }

void Ready(int port, void*) {
  printf("listening %d\n", port);
  fflush(stdout);
}

int Receiver(int argc, char** argv) {
  int port = 5566;
  std::string addr;
  for (int i = 0; i < argc; ++i) {
    if (!strcmp(argv[i], "--port") && i + 1 < argc) {
      if (!ParsePort(argv[++i], &port)) return Usage();
    } else if (!strcmp(argv[i], "--addr") && i + 1 < argc && argv[i + 1][0] != '\0') {
      addr = argv[++i];
    } else {
      return Usage();
    }
  }
  UlvoBtrfsReplicaCore::SnapReceiver::setLocalNodeIdSource(LocalNodeId);
  UlvoBtrfsReplicaCore::SnapReceiver server(port);
  server.setListenAddress(addr);
  return server.startWithReady(Ready, nullptr);
}

int Send(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string id = argv[0], host = argv[1];
  int port = 5566;
  bool tls = false, search = false, parent_given = false;
  std::string parent;
  std::vector<std::string> clones, snaps;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      if (!ParsePort(argv[++i], &port)) return Usage();
    } else if (a == "--tls") {
      tls = true;
    } else if (a == "--parent" && i + 1 < argc) {
      parent = argv[++i];
      parent_given = true;
    } else if (a == "--clone" && i + 1 < argc) {
      clones.push_back(argv[++i]);
    } else if (a == "--search") {
      search = true;
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      snaps.push_back(a);
    }
  }
  if (snaps.empty()) return Usage();
  UlvoBtrfsReplicaCore::SignalHandler::installSendHandlers();
  UlvoBtrfsReplica::SnapReplica engine(id);
  Json::Value out(Json::objectValue);
  int search_result = 0;
  if (search && !parent_given) {
    std::vector<std::string> candidates;
    search_result = engine.SnapTreeFindCandidateCommonSnaps(snaps.front(), candidates);
    if (search_result == 0) {
      UlvoBtrfsReplica::SnapReplica::FindParentAndCloneSrcSnap(candidates, parent, clones);
      engine.DropReceivedCloneSources(clones);
    }
  }
  int begin = search_result != 0 ? search_result
                                 : engine.SnapSendBegin(host, static_cast<unsigned>(port), tls);
  out["begin"] = begin;
  out["start"] = Json::Value();
  int start = -1;
  if (begin == 0) {
    start = engine.SnapSendStart(snaps, parent, clones);
    out["start"] = start;
  }
  out["parent"] = parent;
  out["clones"] = Json::Value(Json::arrayValue);
  for (const std::string& c : clones) out["clones"].append(c);
  printf("%s\n", talvenor::JsonToString(out).c_str());
  fflush(stdout);
  return begin == 0 && start == 0 ? 0 : 1;
}

// Prints `out` as one JSON line; the exit status for `ok`.
int Print(const Json::Value& out, bool ok) {
  printf("%s\n", talvenor::JsonToString(out).c_str());
  fflush(stdout);
  return ok ? 0 : 1;
}

Json::Value List(const std::vector<std::string>& items) {
  Json::Value v(Json::arrayValue);
  for (const std::string& s : items) v.append(s);
  return v;
}

int Export(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string id = argv[0], file = argv[1], meta, parent;
  std::vector<std::string> clones, snaps;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--meta-file" && i + 1 < argc) {
      meta = argv[++i];
    } else if (a == "--parent" && i + 1 < argc) {
      parent = argv[++i];
    } else if (a == "--clone" && i + 1 < argc) {
      clones.push_back(argv[++i]);
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      snaps.push_back(a);
    }
  }
  UlvoBtrfsReplica::SnapReplica engine(id);
  Json::Value out(Json::objectValue);
  int begin = engine.SnapExportBegin();
  out["begin"] = begin;
  out["start"] = Json::Value();
  int start = -1;
  if (begin == 0) {
    start = engine.SnapExportStart(file, meta, snaps, parent, clones);
    out["start"] = start;
  }
  return Print(out, begin == 0 && start == 0);
}

int Import(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string id = argv[0], file = argv[1], meta, clone_dir, recv_dir;
  bool clone_given = false, recv_given = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--meta-file" && i + 1 < argc) {
      meta = argv[++i];
    } else if (a == "--clone-dir" && i + 1 < argc) {
      clone_dir = argv[++i];
      clone_given = true;
    } else if (a == "--recv-dir" && i + 1 < argc) {
      recv_dir = argv[++i];
      recv_given = true;
    } else {
      return Usage();
    }
  }
  UlvoBtrfsReplica::SnapReplica engine(id);
  if (!clone_given) clone_dir = engine.conf().src_path;
  if (!recv_given) recv_dir = engine.conf().src_path;
  Json::Value out(Json::objectValue);
  std::vector<std::string> names, received;
  int begin = engine.SnapImportBegin(file, names);
  out["begin"] = begin;
  out["names"] = List(names);
  out["start"] = Json::Value();
  out["received"] = Json::Value(Json::arrayValue);
  int start = -1;
  if (begin == 0) {
    start = engine.SnapImportStart(file, meta, clone_dir, recv_dir, received);
    out["start"] = start;
    out["received"] = List(received);
  }
  return Print(out, begin == 0 && start == 0);
}

// stop, pause and progress of the replica's running job.
int Control(const std::string& what, int argc, char** argv) {
  if (argc != 1) return Usage();
  UlvoBtrfsReplica::SnapReplica engine(argv[0]);
  Json::Value out(Json::objectValue);
  int r = 0;
  if (what == "stop") {
    r = engine.Stop();
  } else if (what == "pause") {
    r = engine.Pause();
  } else {
    int state = 0, errcode = 0;
    uint64_t done = 0, total = 0;
    r = engine.GetProgress(state, done, total, errcode);
    out["state"] = state;
    out["done"] = Json::Value::UInt64(done);
    out["total"] = Json::Value::UInt64(total);
    out["errcode"] = errcode;
  }
  out["result"] = r;
  return Print(out, r == 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  ULVO::RegisterAPITable(GetAPITable());
  if (!strcmp(argv[1], "receiver")) return Receiver(argc - 2, argv + 2);
  if (!strcmp(argv[1], "send")) return Send(argc - 2, argv + 2);
  if (!strcmp(argv[1], "export")) return Export(argc - 2, argv + 2);
  if (!strcmp(argv[1], "import")) return Import(argc - 2, argv + 2);
  if (!strcmp(argv[1], "stop") || !strcmp(argv[1], "pause") || !strcmp(argv[1], "progress"))
    return Control(argv[1], argc - 2, argv + 2);
  return Usage();
}
