// Who may reach this host's cluster store member on its client ports.
//
// The store's client ports (those of the member's listen-client URLs and
// the temporary second member's 2479) carry no login: the store trusts
// whoever connects. From this host, only root may connect to them (the
// front's workers, whose effective account worker_user, default "nobody",
// is shared with other programs, open their store connections as root,
// their real account; that account itself is never admitted): an
// nftables table of this host, "inet talvenor_store" (output hook),
// rejects (TCP reset) any TCP connection leaving through the loopback
// device for those ports whose socket belongs to another account (a
// guest's QEMU, any local login). A network namespace has its own tables,
// so the rule is that of the host whose namespace runs the store.
//
// Thread safety: plain functions; the table is replaced in one nftables
// transaction.
#pragma once

#include <string>
#include <vector>

namespace UlvoQXC {

// The TCP ports of the store's client listeners on this host: those of
// the member's listen-client URLs (settings etcd_listen_client_urls, else
// etcd_client_url, else 2379) and 2479 (the temporary second member).
// Sorted, without repeats.
std::vector<unsigned> StoreClientPorts();

// The nftables program that replaces the table with one admitting only
// the accounts `uids` to `ports` over loopback (a transaction: the table is
// first made, so the deletion never fails, then written anew).
std::string StoreGuardRuleset(const std::vector<unsigned>& ports, const std::vector<unsigned>& uids);

// Installs (or replaces) the table for StoreClientPorts() and root. 0,
// or negative (no nft program, an unknown worker account or one that is
// the guests', nft refused the table), each failure logged.
int StoreGuardInstall();

// Removes the table (the store stopped). 0 also when there was none.
int StoreGuardRemove();

}  // namespace UlvoQXC
