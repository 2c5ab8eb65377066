#!/bin/sh
# Download speed test: TestDownloadSpeed.sh [--] URL RETRIES TIMEOUT
# Fetches URL (http or https only) with curl, trying up to RETRIES more
# times, each attempt at most TIMEOUT seconds, and prints the average
# download speed in bytes per second on its first line.
[ "$1" = "--" ] && shift
url=$1
retries=$2
timeout=$3
case "$url" in
  http://*|https://*) ;;
  *) echo "unsupported url" >&2; exit 2 ;;
esac
case "$retries" in ''|*[!0-9]*) retries=0 ;; esac
case "$timeout" in ''|*[!0-9]*) timeout=10 ;; esac
[ "$timeout" -gt 0 ] || timeout=10
speed=$(curl --proto =http,https --silent --show-error --fail --output /dev/null \
  --retry "$retries" --max-time "$timeout" --write-out '%{speed_download}' -- "$url") || true
echo "${speed:-0}"
