// Console relay of a host (service "ulvovncrelayd", program tvvncrelay):
// guests' VNC consoles listen on 127.0.0.1 of the host that runs them; the
// relay lets a client on any member reach one with a grant that
// get_vnc_info handed out, and supplies the console password itself.
//
// Grant: vgInstVNCInfoGet adds {"relay_port", "relay_token",
// "relay_expires"} to the console details, and, for a standard VNC viewer,
// {"viewer_port", "viewer_secret"}: a port of the relays claimed for this
// grant alone (one of vncrelay_viewer_ports ports, default 16, after
// vncrelay_port; the claim lives in the cluster store with the grant's
// lease) and the VNC password that opens it. Either opens the console of
// that guest once, until it expires (host setting vncrelay_token_ttl
// seconds, default 120). Grants are kept on the guest's host only, as
// SHA-256 digests, in <root>/var/lib/talvenor/vncrelay/grants.json (root's,
// 0600); a viewer password is drawn from the digest and the relay's key
// (<root>/var/lib/talvenor/vncrelay/key, root's, 0600) and never stored.
//
// Wire (TCP on the host setting listen_addr, default every address):
// - a viewer port: any VNC viewer (RFB 3.3, 3.7, 3.8) is offered VNC
//   authentication with the grant's password;
// - the relay port (vncrelay_port, default 5707): a client sends one line
//   "TVRELAY 1 <guest id> <token>\n", then speaks RFB as to a VNC server
//   that offers security type None.
// A relay whose host does not run the guest (for a viewer port: the host
// named by the port's claim) passes the request on to the relay of the
// member that does (its Host record's address, relay port) over member TLS
// (guestlib/instance/relay_stream.h): "TVRELAY 2 <guest> token <token>" or
// "TVRELAY 2 <guest> viewer <port> <challenge> <response>", answered "OK"
// and then the console, or "NO <reason>". A plain request that claims to
// be passed on is refused. The guest's own relay spends the grant, opens
// the console with its password (VNC authentication), and the client's
// relay completes the client's handshake and passes the rest both ways.
// A refused client gets an RFB refusal with the reason "access refused";
// the relay's log says why.
//
// Limits (host settings): a request is admitted only when it came whole
// within vncrelay_handshake_timeout seconds (10) of the connection; at
// most vncrelay_max_per_addr (8) connections of one address wait for
// admission at once (512 of all addresses), others are closed at once; a
// console slot (vncrelay_max_sessions, 64) is taken only when a grant is
// spent; a relayed console with no byte either way for
// vncrelay_idle_timeout seconds (1800) is closed.
//
// Thread safety: VncRelayGrant and the Take calls serialise on the grants
// file's lock; VncRelayServe runs one thread per connection.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace UlvoQXC {

inline constexpr char kVncRelayService[] = "ulvovncrelayd";
inline constexpr int kVncRelayDefaultPort = 5707;
inline constexpr int kVncRelayDefaultViewerPorts = 16;

// The relay port: setting vncrelay_port (1-65535), else 5707.
int VncRelayPort();

// The number of viewer ports (setting vncrelay_viewer_ports, 0-1024,
// default 16), which follow the relay port.
int VncRelayViewerPorts();

// A viewer grant: the relays' port claimed for it and its VNC password
// (port 0 when no port was free or the cluster store did not answer).
struct VncViewerGrant {
  int port = 0;
  std::string secret;
};

// A new grant for guest `id`: the token (64 hex digits) and its end
// (seconds since the epoch), and with `viewer` a viewer port and password
// as well. 0, or -EIO when it cannot be stored.
int VncRelayGrant(const std::string& id, std::string* token, long long* expires,
                  VncViewerGrant* viewer = nullptr);

// Spends the grant of `token` for guest `id`: 0 when it was valid (it is
// gone afterwards), -EACCES when no such unexpired grant exists for that
// guest. Expired grants are dropped on the way.
int VncRelayTakeGrant(const std::string& id, const std::string& token);

// Spends the viewer grant of port `port` for guest `id` when `response` is
// the VNC authentication answer to `challenge` under its password: 0, or
// -EACCES (a wrong answer leaves the grant in place).
int VncRelayTakeViewerGrant(int port, const std::string& id, const unsigned char challenge[16],
                            const unsigned char response[16]);

// The relay: serves until `stop` is set (checked every 500 ms). 0 when
// stopped, negative errno when the port cannot be opened.
int VncRelayServe(const std::atomic<bool>& stop);

}  // namespace UlvoQXC
