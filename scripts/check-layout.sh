#!/usr/bin/env bash
# Lists every include that runs against the layout (docs/layout.md): a file of
# a layered library naming a folder above its own, or a file under platform/
# naming a web-API module or a library above platform/ (site link, replica,
# snapshot transport) other than through the cluster sender's base. Prints
# nothing and exits 0 when the layout holds.
set -euo pipefail
cd "$(dirname "$0")/.."
found=0
# check_layers <library folder> <include prefix> <folders, lowest first>
check_layers() {
  local lib=$1 prefix=$2
  shift 2
  local -A level=()
  local i=0 d f t
  for d in "$@"; do level[$d]=$i; i=$((i + 1)); done
  for d in "$@"; do
    for f in "$lib/$d"/*; do
      [ -f "$f" ] || continue
      while read -r t; do
        [ -n "$t" ] || continue
        [ -n "${level[$t]:-}" ] || continue
        if [ "${level[$t]}" -gt "${level[$d]}" ]; then
          echo "up: $f includes $prefix/$t/"
          found=1
        fi
      done < <(grep -oE "#include \"$prefix/[a-z]+/" "$f" | sed -E "s|.*\"$prefix/([a-z]+)/|\\1|" | sort -u)
    done
  done
}
check_layers platform/qxc qxc state store peer local locks clusterlog ca services network resources cluster storage export guest failover migration web
check_layers platform/guestlib guestlib records instance front
if grep -rnE '#include "(webcluster|webfront|webreplica)/' platform --include='*.cc' --include='*.h'; then
  found=1
fi
# The cluster core sits below the guest library: no file of it names one
# (a shared library of the core that did would leave symbols unresolved in
# every module that loads the core without the guest library).
if grep -rnE '#include "guestlib/' platform/qxc --include='*.cc' --include='*.h'; then
  found=1
fi
# Nor a header of the site link, replica or snapshot transport libraries,
# which sit above platform/: the one interface that turns the dependency
# around is the cluster sender's base (qxc/peer/sender.h and its test).
while read -r hit; do
  case "${hit%%:*}" in
    platform/qxc/peer/sender.h | platform/qxc/peer/sender_test.cc)
      [[ "$hit" == *'#include "sitelink/sender.h"'* ]] && continue ;;
  esac
  echo "up: $hit"
  found=1
done < <(grep -rnE '#include "(sitelink|replica|snapship)/' platform --include='*.cc' --include='*.h' || true)
exit $found
