// Host discovery on the local networks: every host runs a small responder
// (service "findhost", program tvfindhost; a host outside any cluster runs
// it beside its web API) that answers a discovery request with who it is,
// and a search broadcasts requests on this host's networks and gathers the
// answers.
//
// Wire: one UDP datagram each way, JSON text. The request is
// {"findhost": 1, "nonce": <hex text>, "pad": <dots>} (padded to 512
// bytes) sent to the broadcast address of each local IPv4 network at the
// port of host setting findhost_port (default 9309); the answer, sent back
// to the asker's address and port, is the host's record plus the
// request's "nonce". Anything else is ignored.
//
// The responder answers only an asker whose address lies in one of this
// host's own IPv4 networks, never with more bytes than the request
// carried, and at most once per 250 ms per asking address (16 answers per
// 250 ms in all): a forged request makes it no amplifier. Requests wait
// for the end of the 250 ms period, bounded per asking address (one, the
// newest), per asking network (/24: 32) and in all (128); each period's
// answers go to the networks answered least in it first, and within them
// to the addresses answered longest ago: a stranger holding many addresses
// cannot keep another asker from being answered. The search
// trusts an answer only for what it checks: the host's address is the
// datagram's source, the known members are kept with their types and
// lengths checked (anything else in the answer is dropped), and the list
// is bounded.
//
// Thread safety: FindhostServe and FindhostSearch each own their socket;
// any thread.
#pragma once

#include <json/json.h>

#include <atomic>
#include <string>
#include <vector>

namespace UlvoQXC {

inline constexpr char kFindhostService[] = "findhost";
inline constexpr int kFindhostDefaultPort = 9309;

// The discovery port: host setting findhost_port (1-65535), else 9309.
int FindhostPort();

// This host's discovery record as answered on the local IPv4 address
// `local_addr`: {"sn" (setting serial), "ip" (local_addr), "hostname"
// (Utils::GetHostname), "dhcp" (true when the kernel holds that address
// with a limited lifetime, as a DHCP lease is held), "buildnum" and
// "version" ("<major>.<minor>") of <root>/etc.defaults/VERSION (0 and ""
// when unreadable), "http", "https" (settings http_port, https_port;
// https 0 when off)}.
Json::Value FindhostRecord(const std::string& local_addr);

// True when the kernel holds the IPv4 address `addr` on an interface of
// this network namespace without the permanent flag (a leased address).
bool FindhostAddrIsLeased(const std::string& addr);

// The responder: answers every discovery request on the discovery port
// until `stop` is set (checked at least every 500 ms). It serves where the
// web API serves (setting listen_addr, Utils::HostListenAddr): on every
// address, or on that IPv4 address alone, where it takes the requests sent
// to it and to its network's broadcast address and answers from it (none
// at all for an IPv6 address; -EINVAL for a setting that is no address). Only one responder
// serves a host: it holds <root>/run/talvenor/findhost.lock and, while
// another one holds it, waits. 0 when stopped, negative errno when the
// socket cannot be opened.
int FindhostServe(const std::atomic<bool>& stop);

// Broadcasts a request on every local IPv4 network with a broadcast
// address (loopback left out) and to each extra target address, again
// every `interval_s` seconds, for `total_s` seconds in all, and gathers the
// answers: one record per host (by serial number, else by address; one
// per source address), at most 256. A record is {"sn" (0-64 letters,
// digits, "-_."), "ip" (the answer's source; an answer naming another
// address is dropped), "hostname" (1-64 letters, digits, "-_."), "dhcp"
// (boolean), "buildnum" (unsigned), "version" (0-16 letters, digits,
// ".-"), "http", "https" (0-65535)}; an answer lacking one of them, or
// with one of another type, is dropped, other members are left out. 0, or
// negative errno when no socket could be opened. Bounds: total 1-60,
// interval 1-total (values outside are clamped).
int FindhostSearch(int total_s, int interval_s, std::vector<Json::Value>* found,
                   const std::vector<std::string>& extra_targets = {}, int port = 0);

}  // namespace UlvoQXC
