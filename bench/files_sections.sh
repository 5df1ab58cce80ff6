#!/usr/bin/env bash
# The file sections' backup and restore of a tree of 10,000 files and 1 GiB against plain read()/write()
# of the same bytes, and the peak memory of the whole run. Build first (scripts/build).
#   bench/files_sections.sh [BUILD_DIR] [program options, e.g. --files=10000 --mib=1024 --rounds=3]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
shift || true
program=$build/bench/files_sections
[ -x "$program" ] || { echo "files_sections: $program not built" >&2; exit 1; }

log=$(mktemp)
/usr/bin/time -v "$program" "$@" 2>"$log"
awk -F': ' '/Maximum resident/ {print "peak memory: " $2 " KiB"}' "$log"
rm -f "$log"
