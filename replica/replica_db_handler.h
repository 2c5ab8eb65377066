// The replica database (snap_replica.db under the host root, mode 0600) and
// its table handlers. A handler is one open connection, made fresh for each
// attempt of a store operation and closed after it.
#pragma once

#include <string>

#include "drcore/sqlite.h"

class ReplicaConfSqliteTable : public UlvoDRCore::SqliteTableHandler {
 public:
  ReplicaConfSqliteTable() : SqliteTableHandler("snap_replica_conf", "") {}
  ~ReplicaConfSqliteTable() override = default;
};

// Declared for the database layout; nothing reads or writes this table.
class SizeCalculateSqliteTable : public UlvoDRCore::SqliteTableHandler {
 public:
  SizeCalculateSqliteTable() : SqliteTableHandler("size_calculate", "") {}
  ~SizeCalculateSqliteTable() override = default;
};

class ReplicaDBHandler : public UlvoDRCore::SqliteDB {
 public:
  // Opens (creating when missing) the database and makes sure the replica
  // table exists.
  ReplicaDBHandler();
  ReplicaDBHandler(ReplicaDBHandler&&) noexcept = default;
  ~ReplicaDBHandler() override = default;

  // A new handler.
  static ReplicaDBHandler GetHandler();
  // The database's path under the host root.
  static std::string DBPath();
  // Creates the folder (0755) and the replica table when missing.
  void CheckDB();
};
