#!/usr/bin/env bash
# The engine's write and read streams against plain write()/read() loops, and the peak memory of a
# 64 MiB and a 1 GiB write (which should be the same: the engine streams). Build first (scripts/build).
#   bench/engine_vs_plain.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
program=$build/bench/engine_io
[ -x "$program" ] || { echo "engine_vs_plain: $program not built" >&2; exit 1; }

"$program" --benchmark_filter='BM_(Engine|Plain)(Write|Read)'

peak() { /usr/bin/time -v "$program" --write-mib="$1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }
small=$(peak 64)
large=$(peak 1024)
echo "peak memory writing   64 MiB: ${small} KiB"
echo "peak memory writing 1024 MiB: ${large} KiB"
