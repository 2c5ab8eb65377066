// Console relay of a host (service "ulvovncrelayd", program tvvncrelay):
// guests' VNC consoles listen on 127.0.0.1 of the host that runs them; the
// relay lets a client on any member reach one with a grant that
// get_vnc_info handed out, and supplies the console password itself.
//
// Grant: vgInstVNCInfoGet adds {"relay_port", "relay_token",
// "relay_expires"} to the console details; the token opens the console of
// that guest once, until it expires (host setting vncrelay_token_ttl
// seconds, default 120). Grants are kept on the guest's host only, as
// SHA-256 digests, in <root>/var/lib/talvenor/vncrelay/grants.json (root's,
// 0600).
//
// Wire (TCP, port of host setting vncrelay_port, default 5707, every
// address): the client sends one line "TVRELAY 1 <guest id> <token>\n",
// then speaks RFB as to a VNC server. A relay whose host does not run the
// guest passes the connection on to the relay of the member that does (its
// Host record's address; the line gains " hop" so it goes no further). The
// guest's own relay checks and spends the grant, opens the console with its
// password (VNC authentication), then offers the client RFB 3.8 with the
// security type None (3.3 and 3.7 clients are served too) and passes the
// rest both ways. A refused client (bad line, no grant, guest not running)
// gets the RFB banner and a security-type list of none with the reason
// text "access refused" (or the connection closes when it sent no RFB).
//
// Thread safety: VncRelayGrant and VncRelayTakeGrant serialise on the
// grants file's lock; VncRelayServe runs one thread per connection.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace UlvoQXC {

inline constexpr char kVncRelayService[] = "ulvovncrelayd";
inline constexpr int kVncRelayDefaultPort = 5707;

// The relay port: setting vncrelay_port (1-65535), else 5707.
int VncRelayPort();

// A new grant for guest `id`: the token (64 hex digits) and its end
// (seconds since the epoch). 0, or -EIO when it cannot be stored.
int VncRelayGrant(const std::string& id, std::string* token, long long* expires);

// Spends the grant of `token` for guest `id`: 0 when it was valid (it is
// gone afterwards), -EACCES when no such unexpired grant exists for that
// guest. Expired grants are dropped on the way.
int VncRelayTakeGrant(const std::string& id, const std::string& token);

// The relay: serves until `stop` is set (checked every 500 ms). 0 when
// stopped, negative errno when the port cannot be opened.
int VncRelayServe(const std::atomic<bool>& stop);

}  // namespace UlvoQXC
