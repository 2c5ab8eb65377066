#!/usr/bin/env bash
# Lists every include that runs against the layout (docs/layout.md): a file of
# a layered library naming a folder above its own, or a file under platform/
# naming a web-API module. Prints nothing and exits 0 when the layout holds.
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
check_layers platform/qxc qxc state store peer local services network resources cluster storage export guest failover migration web
check_layers platform/guestlib guestlib records instance front
if grep -rnE '#include "(webcluster|webfront|webreplica)/' platform --include='*.cc' --include='*.h'; then
  found=1
fi
exit $found
