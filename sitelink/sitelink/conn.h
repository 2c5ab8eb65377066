// How to reach one NAS node: an address, a protocol and a port.
//
// Protocols are exactly "http", "https", "member" and "flx" (a relay
// connection, whose address is the relay id and which is translated into a
// reachable host before use). "member" is another member of this host's
// cluster, at its cluster address and HTTPS port: every call over it runs
// over member TLS (cred/cred.h), never plain http. The default record (empty address and protocol, port -1)
// stands for no connection. The JSON form is {"addr", "protocol", "port"},
// the port a JSON integer, and "fingerprint" when one is set; it is the form
// in which a connection travels in requests and appears in cached and logged
// data. A record maps to the columns "addr", "protocol", "port" and
// "fingerprint" of the node database.
//
// An https connection carries the SHA-256 fingerprint of the node's
// certificate that an administrator confirmed ("AB:CD:...", "" when none):
// every call over it accepts only that certificate. Without one, a call over
// https runs only when the host setting `cred_ca_file` verifies the node;
// otherwise the credential senders refuse it before sending anything
// (sitelink/sender.h).
//
// Thread safety: a plain value; copies are independent.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "drcore/sqlite.h"

namespace UlvoDRNode {

// True when `protocol` is exactly "http", "https", "member" or "flx".
bool isValidProtocol(const std::string& protocol);

// True for a TCP port a web server can listen on (1..65535).
bool isValidPort(int port);

class Conn final : public UlvoDRCore::SqliteRecord {
 public:
  Conn() = default;
  // Stores the three values as given, without any test.
  Conn(const std::string& addr, const std::string& protocol, int port)
      : addr(addr), protocol(protocol), port(port) {}
  Conn(const Conn&) = default;
  Conn& operator=(const Conn&) = default;
  ~Conn() = default;

  static Conn http(const std::string& addr, int port) { return Conn(addr, "http", port); }
  static Conn https(const std::string& addr, int port) { return Conn(addr, "https", port); }
  // A member of this cluster: its cluster address and HTTPS port.
  static Conn member(const std::string& addr, int port) { return Conn(addr, "member", port); }
  bool isMember() const { return protocol == "member"; }
  // A relay connection: the relay id as address, protocol "flx", port 443.
  static Conn farlynx(const std::string& relay_id) { return Conn(relay_id, "flx", 443); }

  bool isFarlynx() const { return protocol == "flx"; }
  // Non-empty address, a known protocol, and a usable port unless relayed.
  bool isValid() const;

  // {"addr", "protocol", "port"}, and "fingerprint" when set.
  Json::Value toJson() const;
  // The record of an object with a string "addr", a string "protocol" and an
  // integer "port", and optionally a string "fingerprint" (any form
  // ULVO::NormalizeFingerprint takes; "" for none); anything else, a
  // malformed fingerprint among it, logs a warning and gives the default
  // record. The protocol is not checked here (see isValid).
  static Conn fromJson(const Json::Value& json);
  // A relay connection resolved into host, protocol and port through the
  // relay directory (keeping the fingerprint); any other connection
  // unchanged. The default record when the relay id cannot be resolved.
  static Conn translateFarlynx(const Conn& conn);

  bool operator==(const Conn& other) const {
    return addr == other.addr && port == other.port && protocol == other.protocol &&
           fingerprint == other.fingerprint;
  }
  // Sets the confirmed certificate fingerprint (normal form); "" removes it.
  // False (unchanged) for a malformed fingerprint.
  bool setFingerprint(const std::string& text);
  bool operator!=(const Conn& other) const { return !(*this == other); }

  // "addr", "protocol", "port", "fingerprint".
  std::vector<std::string> ListSqliteField() const override;
  // One value per known name, in the given order; unknown names are skipped.
  UlvoDRCore::SqliteValueList ToSqliteValues(const std::vector<std::string>& fields) const override;
  // Reads the columns present; true when at least one was read.
  bool FromSqliteValues(const UlvoDRCore::SqliteValueList& values) override;

  // This host's own connections (defined with the local connection listing).
  static std::vector<Conn> listLocal();
  static Conn localHttp(const std::string& addr);
  // With the fingerprint of this host's own HTTPS certificate, so that a
  // node told of this connection (reverse creation) can pin it.
  static Conn localHttps(const std::string& addr);
  static Conn localFarlynx();

  std::string addr;
  std::string protocol;
  int port = -1;
  std::string fingerprint;
};

}  // namespace UlvoDRNode
