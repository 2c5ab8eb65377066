// The DR core library: web-API call and answer records, file-backed cache
// entries, SQLite access, named file locks and small services.
#pragma once

#include "drcore/cache.h"
#include "drcore/file_lock.h"
#include "drcore/request.h"
#include "drcore/sqlite.h"
#include "drcore/util.h"
#include "err_recorder.h"
