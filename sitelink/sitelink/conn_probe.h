// Connectability probe and the connection cache.
//
// A probe is one unauthenticated GET of the node's "webapi/query.cgi" with a
// 10-second time-out; any HTTP answer means the node answers. Verdicts are
// kept for 5 seconds in the shared cache store "dr_node_conn_cache" under
// the key "conn_<protocol>_<port>_<addr>" (a JSON boolean; anything else
// reads as reachable). BaseSender::IsConnectable (probe now, store the
// verdict with the probe's times) and BaseSender::GetCachedConnectable (the
// cached verdict, refreshed by a probe when stale) are defined here.
//
// Every shared cache store of the library lives below one folder,
// "<root>/tmp/.ulvodrcache", which must be a real folder (never a link) owned
// by root with mode 0700: the entries decide which credential is used and
// whether a node counts as reachable, so nobody else may plant or read them.
//
// Thread safety: every function may be called from any thread and process;
// each read or write is one call of the DR core cache (the last writer wins).
#pragma once

#include <string>

#include "sitelink/conn.h"

namespace UlvoDRNode {

// The path of the shared cache store `name` ("<root>/tmp/.ulvodrcache//<name>")
// after making sure its top folder is safe: created 0700 when missing (only
// by root), refused when it is a link, not a folder or not owned by root; a
// wrong mode is narrowed to 0700. "" when refused; a cache opened on "" keeps
// nothing and reads nothing.
std::string DRCacheStorePath(const std::string& name);

// "conn_" + protocol + "_" + port + "_" + address.
std::string ConnCacheKey(const Conn& conn);

// Probes the connection once and stores nothing. `checked` (may be null)
// becomes false when the probe could not be set up (the call was never made).
bool ProbeConn(const Conn& conn, bool* checked);

// The stored verdict read directly (no refresh): true unless a JSON false is
// stored.
bool GetCachedConnVerdict(const Conn& conn);

// Stores `verdict` alone (no times); logs "Update conn cache" when it differs
// from the stored verdict. True when stored.
bool SetConnCacheVerdict(const Conn& conn, bool verdict);

}  // namespace UlvoDRNode
