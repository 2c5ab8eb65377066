#!/usr/bin/env bash
# Starts a working Talvenor host from this checkout: installs what is missing,
# builds (build/, Release), makes the host root ./hostroot (host.conf with a
# new host_id on first run), starts the host's own etcd in the background and
# apihost in the foreground with every module built in build/lib. Ctrl-C stops
# both.
#
# Environment: TALVENOR_ADMIN_PASSWORD sets the first administrator's password
# on the first start (else apihost generates one and prints it once);
# TALVENOR_BUILD_JOBS (default 4) the build's parallel jobs; TALVENOR_HOST_ROOT
# and TALVENOR_HOST_BUILD another root or build folder; TALVENOR_NO_BUILD=1
# uses the build folder as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
src="$(pwd)"
root="${TALVENOR_HOST_ROOT:-$src/hostroot}"
build="${TALVENOR_HOST_BUILD:-$src/build}"

bash scripts/install-deps.sh
if [ "${TALVENOR_NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVENOR_TESTS=OFF >/dev/null
  cmake --build "$build" -j"${TALVENOR_BUILD_JOBS:-4}"
fi

mkdir -p "$root/etc/talvenor" "$root/var/log" "$root/var/lib/talvenor"
chmod 755 "$root"
conf="$root/etc/talvenor/host.conf"
if [ ! -f "$conf" ]; then
  # A new host stands outside any cluster: cluster create (or a join) writes
  # its host id, etcd settings and credential.
  cat >"$conf" <<CONF
# Settings of this host (docs/platform.md). listen_addr 0.0.0.0 serves every address.
hostname=$(hostname)
listen_addr=127.0.0.1
http_port=5000
https_port=5001
workers=4
log_file=$root/var/log/talvenor.log
CONF
  chmod 644 "$conf"
fi
setting() { sed -n "s/^$1=//p" "$conf" | tail -n1 | sed 's/^"\(.*\)"$/\1/'; }

worker_user="$(setting worker_user)"; worker_user="${worker_user:-nobody}"
if [ "$(id -u)" -eq 0 ] && [ "$worker_user" != root ] && command -v runuser >/dev/null &&
   ! runuser -u "$worker_user" -- test -x "$root" 2>/dev/null; then
  echo "start-host: warning: the worker user $worker_user cannot enter $root;" \
       "handlers and their logging will fail (move the checkout or set worker_user=root)" >&2
fi

export TALVENOR_ROOT="$root"
etcd_pid=""
stop_etcd() {
  if [ -n "$etcd_pid" ] && kill -0 "$etcd_pid" 2>/dev/null; then
    kill "$etcd_pid" 2>/dev/null || true
    wait "$etcd_pid" 2>/dev/null || true
  fi
}
trap stop_etcd EXIT
# A host of a cluster brings its etcd member up again with its settings.
if [ -n "$(setting host_id)" ] && [ -n "$(setting etcd_name)" ]; then
  etcd_name="$(setting etcd_name)"
  client_url="$(setting etcd_client_url)"; client_url="${client_url:-http://127.0.0.1:2379}"
  listen_clients="$(setting etcd_listen_client_urls)"; listen_clients="${listen_clients:-$client_url}"
  peer_url="$(setting etcd_peer_url)"; peer_url="${peer_url:-http://127.0.0.1:2380}"
  initial="$(setting etcd_initial_cluster)"; initial="${initial:-$etcd_name=$peer_url}"
  state="$(setting etcd_cluster_state)"; state="${state:-new}"
  if curl -fsS --max-time 2 "$client_url/health" >/dev/null 2>&1; then
    echo "start-host: something already answers at $client_url; stop it first" >&2
    exit 1
  fi
  mkdir -p "$root/var/lib/talvenor/etcd"
  chmod 700 "$root/var/lib/talvenor/etcd"
  ETCD_INITIAL_CLUSTER_TOKEN="$(setting etcd_cluster_token)" \
  etcd --name "$etcd_name" --data-dir "$root/var/lib/talvenor/etcd" \
    --listen-client-urls "$listen_clients" --advertise-client-urls "$client_url" \
    --listen-peer-urls "$peer_url" --initial-advertise-peer-urls "$peer_url" \
    --initial-cluster "$initial" --initial-cluster-state "$state" \
    >>"$root/var/log/etcd.log" 2>&1 &
  etcd_pid=$!
  for _ in $(seq 1 100); do
    curl -fsS --max-time 1 "$client_url/health" >/dev/null 2>&1 && break
    kill -0 "$etcd_pid" 2>/dev/null || { echo "start-host: etcd did not start (see $root/var/log/etcd.log)" >&2; exit 1; }
    sleep 0.1
  done
  echo "start-host: etcd at $client_url (pid $etcd_pid)"
else
  echo "start-host: this host is outside any cluster (ULVO.QXC.Cluster create founds one)"
fi

modules=()
for so in "$build"/lib/lib*.so; do
  [ -f "$so" ] || continue
  if nm -D --defined-only "$so" 2>/dev/null | awk '{print $NF}' | grep -x GetAPITable >/dev/null; then
    modules+=(--module "$so")
  fi
done

port="$(setting http_port)"; port="${port:-5000}"
echo "start-host: host root $root"
echo "start-host: modules: ${modules[*]:-(none)}"
cat <<USAGE
start-host: call the web API, for example:
  sid=\$(curl -s http://127.0.0.1:$port/webapi/entry.cgi \\
          -d api=ULVO.API.Auth -d version=1 -d method=login -d account=admin \\
          --data-urlencode "passwd=\$PASSWORD" | sed -n 's/.*"sid":"\\([0-9a-f]*\\)".*/\\1/p')
  curl -s -H "X-Talvenor-Sid: \$sid" http://127.0.0.1:$port/webapi/entry.cgi \\
          -d api=ULVO.API.Info -d version=1 -d method=query
USAGE
"$build/bin/apihost" --root "$root" "${modules[@]}"
