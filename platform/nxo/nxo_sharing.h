// "ULVO.Core.Sharing" of the NAS operating system: the host's sharing links.
//
// Links live in <root>/var/lib/talvenor/nxo/sharing.db (SQLite, mode 0600,
// root's), one row per link: its id, "owner_user" (the login user that
// created it), "project_name" (the application it belongs to) and the other
// members as JSON text. Every value travels as a bound parameter.
//
// A link as answered: the stored members plus "sharing_id", "owner_user",
// "project_name" and "create_time" (seconds).
//
//   "set" {"sharing_id"?, "project_name"?, members...}: without an id (or
//       with one no link has) a new link owned by the caller (project
//       "ULVO.UDX.Talvenor.Application" unless given); with an existing id
//       the members are merged into it. Answers the link.
//   "get" {"sharing_id"}: the link.
//   "delete" {"sharing_id"}: removes it; data null.
//   "list" {"offset", "limit" (-1 or absent: all), "all_entry", "project_name"?}:
//       {"sharings": [links by creation], "total"}. "all_entry" lists every
//       user's links for an administrator; otherwise only the caller's.
// Only an administrator or the link's owner may get, change or delete a
// link (else 105). Codes: 120 bad parameter, 2201 no such link, 117 the
// database fails.
//
// Thread safety: each request opens its own connection; writes are
// transactions, so several processes may serve requests at once.
#pragma once

#include "webapi/webapi.h"

namespace NxoSharing {

void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);
void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
void List(ULVO::APIRequest* request, ULVO::APIResponse* response);

}  // namespace NxoSharing
