#!/usr/bin/env bash
# Starts a working Talvenor host from this checkout: installs what is missing,
# builds (build/, Release), makes the host root ./hostroot with every file a
# host needs (docs/platform.md "What a host needs": host.conf with a serial
# number, the NAS OS version file, the installed package's INFO, the DR
# speed-test scripts, the notification program), then, on a member of a
# cluster, brings up every service of the host in order (tvhostctl start:
# etcd, the state daemon, the snapshot receiver, Open vSwitch, libvirtd, the
# guest event service, the host watch, the disk export service and the
# cluster daemon that supervises them, each named as it starts) and runs
# apihost with the web-API modules the build lists (lib/api-modules.list).
#
# The first Ctrl-C (or a SIGTERM of this script) stops the host, each part
# named as it stops: the host's guests first (moved to another member or
# shut down), the supervisor, the other services (tvhostctl stop), apihost
# with its workers and its discovery responder, then the volume this script
# mounted. Nothing of the host is left running, listening or mounted.
#
# start-host.sh --files-only writes the host root's files and stops there
# (nothing is installed, built or started; the test harness prepares its
# hosts this way). Packages are installed on a host root's first start only,
# or when asked with --install.
#
# When nothing is mounted at <root>/volume1, the script makes a btrfs volume
# there from a sparse image, <root>/var/lib/talvenor/volume1.img
# (TALVENOR_VOLUME_SIZE, default 8G; 0 makes none), so that cluster create
# has a volume for its repository. The host's stop unmounts it again.
#
# Environment: TALVENOR_ADMIN_PASSWORD sets the first administrator's password
# on the first start (else apihost generates one and prints it once);
# TALVENOR_HOSTNAME and TALVENOR_LISTEN_ADDR the host's name and the address
# its web API serves (host.conf "hostname", default the machine's name, and
# "listen_addr", default 127.0.0.1; given at a later start they replace the
# settings: several hosts on one machine, each in its network namespace,
# each with a name of its own); TALVENOR_HTTPS_PORT its HTTPS port
# (host.conf "https_port", default 5001, 0 none; replaced the same way); TALVENOR_BUILD_JOBS (default 4) the build's
# parallel jobs; TALVENOR_HOST_ROOT and TALVENOR_HOST_BUILD another root or
# build folder; TALVENOR_NO_BUILD=1 uses the build folder as it is;
# TALVENOR_NO_INSTALL=1 installs no package (those already there serve).
set -euo pipefail
cd "$(dirname "$0")/.."
src="$(pwd)"
root="${TALVENOR_HOST_ROOT:-$src/hostroot}"
build="${TALVENOR_HOST_BUILD:-$src/build}"

files_only=0
install=0
case "${1:-}" in
  "") ;;
  --files-only) files_only=1 ;;
  --install) install=1 ;;
  *) echo "usage: start-host.sh [--files-only | --install]" >&2; exit 2 ;;
esac

# Packages come once per host root (or when asked): a later start installs
# nothing and leaves the machine's own services alone.
deps_stamp="$root/var/lib/talvenor/deps-installed"
if [ "$files_only" != 1 ]; then
  if [ "$install" = 1 ] || { [ ! -f "$deps_stamp" ] && [ "${TALVENOR_NO_INSTALL:-0}" != 1 ]; }; then
    bash scripts/install-deps.sh
    mkdir -p "$(dirname "$deps_stamp")"
    date -u +%FT%TZ >"$deps_stamp"
  fi
  if [ "${TALVENOR_NO_BUILD:-0}" != 1 ]; then
    # A host needs no benchmarks (bench/run builds its own, build-bench/).
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTALVENOR_TESTS=OFF -DTALVENOR_BENCH=OFF >/dev/null
    cmake --build "$build" -j"${TALVENOR_BUILD_JOBS:-4}"
  fi
fi

# The host's name and address as the environment gives them: checked here,
# before they reach host.conf.
host_name="${TALVENOR_HOSTNAME:-}"
listen="${TALVENOR_LISTEN_ADDR:-}"
https="${TALVENOR_HTTPS_PORT:-}"
if [ -n "$host_name" ] && ! [[ "$host_name" =~ ^[A-Za-z0-9]([A-Za-z0-9.-]{0,62})$ ]]; then
  echo "start-host: TALVENOR_HOSTNAME=$host_name is not a host name" \
       "(letters, digits, '.' and '-', at most 63)" >&2
  exit 2
fi
if [ -n "$listen" ] && ! [[ "$listen" =~ ^[0-9A-Fa-f.:]{2,45}$ ]]; then
  echo "start-host: TALVENOR_LISTEN_ADDR=$listen is not an IP address" >&2
  exit 2
fi
if [ -n "$https" ] && { ! [[ "$https" =~ ^[0-9]{1,5}$ ]] || [ "$https" -gt 65535 ]; }; then
  echo "start-host: TALVENOR_HTTPS_PORT=$https is not a port (0-65535; 0: no HTTPS)" >&2
  exit 2
fi

mkdir -p "$root/etc/talvenor" "$root/var/log" "$root/var/lib/talvenor"
chmod 755 "$root"
conf="$root/etc/talvenor/host.conf"
if [ ! -f "$conf" ]; then
  # A new host stands outside any cluster: cluster create (or a join) writes
  # its host id, etcd settings and credential.
  cat >"$conf" <<CONF
# Settings of this host (docs/platform.md). listen_addr 0.0.0.0 serves every address.
hostname=${host_name:-$(hostname)}
listen_addr=${listen:-127.0.0.1}
http_port=5000
https_port=${https:-5001}
workers=4
log_file=$root/var/log/talvenor.log
CONF
  chmod 644 "$conf"
fi
setting() { sed -n "s/^$1=//p" "$conf" | tail -n1 | sed 's/^"\(.*\)"$/\1/'; }
# Replaces a setting of host.conf (every line of it), or adds it.
set_setting() {
  local tmp="$conf.new"
  grep -v "^$1=" "$conf" >"$tmp" || true
  printf '%s=%s\n' "$1" "$2" >>"$tmp"
  chmod 644 "$tmp"
  mv "$tmp" "$conf"
}
if [ -n "$host_name" ] && [ "$(setting hostname)" != "$host_name" ]; then
  set_setting hostname "$host_name"
fi
if [ -n "$listen" ] && [ "$(setting listen_addr)" != "$listen" ]; then
  set_setting listen_addr "$listen"
fi
if [ -n "$https" ] && [ "$(setting https_port)" != "$https" ]; then
  set_setting https_port "$https"
fi

# The web API's workers run as another account (worker_user, default
# nobody): a root they cannot enter (a folder above it closed to others,
# as a home folder of mode 0700 is) would fail every request. Refused here,
# before anything is mounted or started.
worker_user="$(setting worker_user)"; worker_user="${worker_user:-nobody}"
if [ "$(id -u)" -eq 0 ] && [ "$worker_user" != root ] && command -v runuser >/dev/null &&
   ! runuser -u "$worker_user" -- test -x "$root" 2>/dev/null; then
  closed=""
  dir="$root"
  while [ "$dir" != / ] && [ -n "$dir" ]; do
    runuser -u "$worker_user" -- test -x "$dir" 2>/dev/null || closed="$dir"
    dir="$(dirname "$dir")"
  done
  echo "start-host: the web API's workers (account $worker_user) cannot enter the host root" \
       "$root: ${closed:-a folder above it} is closed to other accounts" \
       "(mode $(stat -c %a "${closed:-$root}" 2>/dev/null || echo '?'))." \
       "Choose a root under an open folder (TALVENOR_HOST_ROOT=/srv/talvenor/h0) or open" \
       "that folder to others (chmod o+x)" >&2
  exit 2
fi

# The serial number this host shows other nodes (a DR credential toward the
# host needs it): made once, kept in host.conf.
if [ -z "$(setting serial)" ]; then
  serial="TV$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)"
  printf 'serial=%s\n' "$serial" >>"$conf"
fi
# The NAS OS version file (the snapshot sender reads its build numbers) and
# the installed package's INFO (the sender's package version); an existing
# one (a real NAS OS, an installed package) is kept.
mkdir -p "$root/etc.defaults" "$root/var/packages/Talvenor"
if [ ! -f "$root/etc.defaults/VERSION" ]; then
  cat >"$root/etc.defaults/VERSION" <<'VERSION'
majorversion="7"
minorversion="2"
buildnumber="24100"
smallfixnumber="0"
VERSION
  chmod 644 "$root/etc.defaults/VERSION"
fi
if [ ! -f "$root/var/packages/Talvenor/INFO" ]; then
  cat >"$root/var/packages/Talvenor/INFO" <<'INFO'
package="Talvenor"
version="1.0.0"
firmware="7.2"
INFO
  chmod 644 "$root/var/packages/Talvenor/INFO"
fi
# The DR speed-test scripts, as this checkout has them.
mkdir -p "$root/usr/ulvo/ulvodr/sbin"
for script in TestDownloadSpeed.sh TestSyncSpeed.sh; do
  install -m 0755 "$src/sitelink/scripts/$script" "$root/usr/ulvo/ulvodr/sbin/$script"
done
# The desktop notification program, from the build.
if [ -x "$build/bin/ulvonxonotify" ]; then
  mkdir -p "$root/usr/ulvo/bin"
  install -m 0755 "$build/bin/ulvonxonotify" "$root/usr/ulvo/bin/ulvonxonotify"
fi
[ "$files_only" = 1 ] && exit 0

# Everything this start brings up is stopped on the way out, whatever ends
# the script: the first Ctrl-C or SIGTERM, a failure, or apihost ending.
volume="$root/volume1"
mounted_volume=0
volume_bind=0
api_pid=""
services_started=0
# Who still holds loop device $1: processes with it open, and one process
# of each mount namespace where it is still mounted (a namespace made while
# the volume was mounted keeps its own copy of the mount).
loop_holders() {
  local dev=$1 pid out="" f
  while read -r f; do
    pid=${f#/proc/}
    pid=${pid%%/*}
    out+=" open by $pid ($(tr "\0" " " < "/proc/$pid/cmdline" 2>/dev/null | cut -c1-100));"
  done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "$dev" 2>/dev/null)
  local seen=" " ns
  while read -r f; do
    pid=${f#/proc/}
    pid=${pid%%/*}
    ns=$(readlink "/proc/$pid/ns/mnt" 2>/dev/null) || continue
    case "$seen" in *" $ns "*) continue ;; esac
    seen+="$ns "
    out+=" mounted in $ns of $pid ($(tr "\0" " " < "/proc/$pid/cmdline" 2>/dev/null | cut -c1-100));"
  done < <(grep -lsF " $dev " /proc/[0-9]*/mountinfo)
  echo "${out:- no process holds it (the kernel does)}"
}

stop_host() {
  local rc=$?
  # The stop runs to its end: further Ctrl-Cs (which also reach the
  # programs it runs, as they ignore them too) do not cut it short, and
  # neither does an output that is gone (the script run as `... | tee log`,
  # whose tee the same Ctrl-C ended): a line that cannot be written is lost,
  # the stop goes on.
  trap '' INT TERM PIPE
  set +e
  trap - EXIT
  echo "start-host: stopping the host"
  if [ "$services_started" = 1 ]; then
    # The guests first, while apihost still serves their moves, then the
    # supervisor and every other service, each named as it stops.
    "$build/bin/tvhostctl" stop || true
  fi
  if [ -n "$api_pid" ]; then
    echo "start-host: stopping apihost (pid $api_pid)"
    kill -TERM "$api_pid" 2>/dev/null || true
    wait "$api_pid" 2>/dev/null || true
  fi
  local volume_off=1
  if [ "$mounted_volume" = 1 ]; then
    if umount "$volume"; then
      # The loop device goes once its last user lets go of it (the kernel
      # and a device probe may still hold it for a moment).
      local waited=0
      while [ -n "$(losetup -j "$image" 2>/dev/null)" ] && [ "$waited" -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
      done
      if [ -n "$(losetup -j "$image" 2>/dev/null)" ]; then
        local dev
        dev=$(losetup -j "$image" | cut -d: -f1)
        echo "start-host: warning: $volume unmounted, but its loop device $dev is still in" \
             "use elsewhere: $(loop_holders "$dev")" >&2
      else
        echo "start-host: volume $volume unmounted, its loop device detached"
      fi
    else
      volume_off=0
      echo "start-host: warning: $volume stays mounted (still in use)" >&2
    fi
  fi
  # The bind mount the volume was on, once the volume is off it.
  if [ "$volume_bind" = 1 ] && [ "$volume_off" = 1 ]; then
    umount "$volume" || echo "start-host: warning: the bind mount of $volume stays" >&2
  fi
  echo "start-host: host stopped"
  exit "${1:-$rc}"
}
trap 'stop_host 130' INT
trap 'stop_host 143' TERM
trap 'stop_host' EXIT

# A volume for the host's repository: a btrfs image under the root, mounted
# at <root>/volume1 unless something is mounted there already.
volume_size="${TALVENOR_VOLUME_SIZE:-8G}"
if [ "$volume_size" != 0 ] && ! mountpoint -q "$volume"; then
  image="$root/var/lib/talvenor/volume1.img"
  mkdir -p "$volume"
  if [ ! -f "$image" ]; then
    truncate -s "$volume_size" "$image"
    chmod 600 "$image"
    mkfs.btrfs -q "$image" >/dev/null
  fi
  # The volume goes on a shared bind mount of its own folder: a mount
  # namespace made while it is mounted (a libvirtd's, of this host or of
  # another on the machine) then holds a slave copy of it, which its unmount
  # reaches, so the loop device is freed even where "/" is a private mount.
  if mount --bind "$volume" "$volume" && mount --make-shared "$volume"; then
    volume_bind=1
  else
    echo "start-host: warning: no shared bind mount at $volume; a mount namespace" \
         "made while the volume is mounted keeps its loop device after the stop" >&2
  fi
  if mount -o loop "$image" "$volume"; then
    mounted_volume=1
    # Shared as well, so that mounts made under it reach those copies too.
    mount --make-shared "$volume" || true
    echo "start-host: btrfs volume $volume (from $image)"
  else
    echo "start-host: warning: could not mount $image at $volume;" \
         "cluster create needs a btrfs volume there" >&2
    if [ "$volume_bind" = 1 ] && umount "$volume"; then volume_bind=0; fi
  fi
fi

# The web-API modules this build made, as the build lists them.
module_list="$build/lib/api-modules.list"
if [ ! -f "$module_list" ]; then
  echo "start-host: $module_list is missing: build $build again" >&2
  exit 1
fi
modules=()
while IFS= read -r name; do
  [ -n "$name" ] || continue
  if [ -f "$build/lib/$name" ]; then
    modules+=(--module "$build/lib/$name")
  else
    echo "start-host: warning: module $build/lib/$name is missing (build again)" >&2
  fi
done <"$module_list"

export TALVENOR_ROOT="$root"
echo "start-host: host root $root, host $(setting hostname)"
# A host of a cluster brings every one of its services up again, its etcd
# member first (rejoining the cluster's store with its data); a cluster
# create or join starts them later, and the stop stops them too.
services_started=1
if [ -n "$(setting host_id)" ]; then
  if ! "$build/bin/tvhostctl" start; then
    echo "start-host: not every service started (see $root/var/log/talvenor/*.log);" \
         "going on with the others" >&2
  fi
  echo "start-host: services of this host started (pid files in $root/run/talvenor)"
else
  echo "start-host: this host is outside any cluster (ULVO.Talvenor.Cluster create founds one, see README \"One host\")"
fi

echo "start-host: modules: ${modules[*]:-(none)}"
port="$(setting http_port)"; port="${port:-5000}"
addr="$(setting listen_addr)"; [ -n "$addr" ] && [ "$addr" != 0.0.0.0 ] || addr=127.0.0.1
cat <<USAGE
start-host: call the web API, for example:
  sid=\$(curl -s http://$addr:$port/webapi/entry.cgi \\
          -d api=ULVO.API.Auth -d version=1 -d method=login -d account=admin \\
          --data-urlencode "passwd=\$PASSWORD" | sed -n 's/.*"sid":"\\([0-9a-f]*\\)".*/\\1/p')
  curl -s -H "X-Talvenor-Sid: \$sid" http://$addr:$port/webapi/entry.cgi \\
          -d api=ULVO.API.Info -d version=1 -d method=query
USAGE
echo "start-host: apihost prints this host's HTTPS certificate fingerprint below; a cluster's"
echo "  host add confirms it (\"fingerprint\") before handing this host the cluster's secrets"
# apihost runs in a session of its own, so that Ctrl-C reaches this script
# alone: the host stops first (tvhostctl stop moves its guests away through
# apihost, then stops its services) and apihost ends after.
setsid "$build/bin/apihost" --root "$root" "${modules[@]}" &
api_pid=$!
echo "start-host: apihost (pid $api_pid) starting; Ctrl-C stops the host"
wait "$api_pid"
