#!/bin/sh
# Sync speed test file: TestSyncSpeed.sh setup
# Writes a random 16 MiB file into the folder the web server publishes at
# "/webman/modules/ulvodr/" ($TALVENOR_ROOT/usr/ulvo/ulvodr/www) and prints
# its name on the first line.
set -eu
[ "${1:-}" = "setup" ] || { echo "usage: $0 setup" >&2; exit 2; }
dir="${TALVENOR_ROOT:-}/usr/ulvo/ulvodr/www"
mkdir -p "$dir"
chmod 755 "$dir"
umask 022
file=$(mktemp "$dir/speedtest_XXXXXXXXXXXX.bin")
head -c 16777216 /dev/urandom >"$file"
chmod 644 "$file"
basename "$file"
