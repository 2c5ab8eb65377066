/*
 * Opens the SQLite database that holds the replica records and, each time a handler is built,
 * makes sure that its folder and the snap_replica_conf table are there.
 */
#include "replica/replica_db_handler.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace {
constexpr char kDBPath[] = "/var/packages/Talvenor/etc/snap_replica.db";
constexpr char kDBDir[] = "/var/packages/Talvenor/etc";
constexpr char kSchema[] =
    "replica_id TEXT PRIMARY KEY, plan_status INTEGER, direction INTEGER, src_path TEXT, "
    "dst_path TEXT, dstnodeid TEXT, token TEXT, additional TEXT";
}  // namespace

std::string ReplicaDBHandler::DBPath() { return talvenor::RootPath(kDBPath); }

ReplicaDBHandler::ReplicaDBHandler() : SqliteDB(DBPath(), 20, "ulvodrcore_db_info") { CheckDB(); }

ReplicaDBHandler ReplicaDBHandler::GetHandler() { return ReplicaDBHandler(); }

void ReplicaDBHandler::CheckDB() {
  std::string dir = talvenor::RootPath(kDBDir);
  // EEXIST is the usual outcome, since this runs for each new handler; another failure is logged
  // and the method goes on.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    talvenor::Log(LOG_ERR, "%s:%d Faild to mkdir %s, err:(%s).", __FILE__, __LINE__, dir.c_str(),
                  strerror(errno));
  }
  // The table needs an open connection. CheckDB returns nothing, so a caller learns of a failed
  // open from IsOpen.
  if (!IsOpen()) return;
  UlvoDRCore::SqliteTableHandler table("snap_replica_conf", kSchema);
  if (!CreateTable(table)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create table snap_replica_conf", __FILE__, __LINE__);
  }
}
