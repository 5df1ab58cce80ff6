#!/usr/bin/env bash
# Whole runs of the tools against GNU tar, side by side in one run (medians of RUNS rounds that run each
# side once, timed by hyperfine), on a tree of large files and on one of many small files (where the cost
# of each file shows); the size calculation against a program making only its host calls; the engine's
# read stream and each simulated file call against the host calls they stand for; then the peak memory of
# each command (/usr/bin/time -v) on both trees and a smaller one, to show that memory does not grow with
# the tree; and one table of every ratio against its goal. Build first (scripts/build).
#   bench/whole_runs.sh [BUILD_DIR]
# Environment: FILES (10000) and MIB (1024) of the large tree, MANY_FILES (50000), MANY_MIB (195) and
# MANY_FOLDERS (3000) of the tree of small files, SMALL_FILES (1000) and SMALL_MIB (100) of the small one,
# RUNS (5), WORK (a new folder under /var/tmp; the disk of the runs, removed at the end unless KEEP=1).
#
# Pairs (ours first):
#   backup:  devsim job IMAGE backup --no-verify (all data)   tar -cf of the object store, same disk
#   check:   bk1 check BACKUP                                  tar -xOf ARCHIVE >/dev/null (reads every byte)
#   restore: devsim job IMAGE restore NAME (My Documents;      tar -xf of My Documents over the tree that
#            its verification first, as the command runs it)   the run before extracted
#   size:    devsim job IMAGE size --categories all            tar -cf /dev/null (GNU tar reads no contents)
#   calls:   the same size calculation                         size_peer STORE: the host calls alone
#   backup calls: the same backup                             size_peer STORE --backup FILE: its host calls
#   backup floor: size_peer STORE --backup FILE               tar -cf of the object store
#   restore calls: the same restore                           restore_peer ARCHIVE STORE: its host calls
#                                                             alone, over a copy of the store
# and, once: engine_io's GetBytes against a read() loop, sim_calls' file calls against their host calls;
# for each tree, where starting and stopping the phone spends its time (boot_phases).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")
programs="tools/devsim/devsim tools/bk1/bk1 bench/whole_runs_tree bench/size_peer bench/restore_peer bench/engine_io
          bench/sim_calls bench/boot_phases platform/libplatform.so"
# The floor of bk1 check, and strace to record the reads it replays.
programs="$programs bench/check_peer"
command -v strace >/dev/null || { echo "whole_runs: strace missing (scripts/setup installs it)" >&2; exit 1; }
for p in $programs; do
  [ -e "$build/$p" ] || { echo "whole_runs: $build/$p not built" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "whole_runs: hyperfine missing (scripts/setup installs it)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "whole_runs: /usr/bin/time missing (scripts/setup installs it)" >&2; exit 1; }

files=${FILES:-10000}
mib=${MIB:-1024}
small_files=${SMALL_FILES:-1000}
small_mib=${SMALL_MIB:-100}
many_files=${MANY_FILES:-50000}
many_mib=${MANY_MIB:-195}
many_folders=${MANY_FOLDERS:-3000}
runs=${RUNS:-5}
work=${WORK:-$(mktemp -d /var/tmp/whole-runs.XXXXXX)}
mkdir -p "$work"
cleanup() { [ "${KEEP:-0}" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT

# The programs run from copies, so that a build in the tree during the runs changes nothing under them.
mkdir -p "$work/bin"
for p in $programs; do
  cp "$build/$p" "$work/bin/"
done
export LD_LIBRARY_PATH=$work/bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
devsim=$work/bin/devsim
bk1=$work/bin/bk1
tree=$work/bin/whole_runs_tree
peer=$work/bin/size_peer

# Makes a phone with the generated tree in "\My Documents\bench" and a backup of "My Documents" for the
# restores: sets IMAGE, DOCS (the backup's base name) and STORE.
prepare() {
  local name=$1 n=$2 m=$3 folders=${4:-}
  IMAGE=$work/$name
  "$devsim" new "$IMAGE" >/dev/null
  "$tree" "$IMAGE" --files "$n" --mib "$m" ${folders:+--folders "$folders"}
  DOCS=$("$devsim" job "$IMAGE" backup --categories my-documents --no-verify --json |
         sed -n 's/^    "name": "\(.*\)",$/\1/p' | head -1)
  [ -n "$DOCS" ] || { echo "whole_runs: the backup of My Documents failed" >&2; exit 1; }
  STORE=$IMAGE/store
  tar -cf "$work/$name-docs.tar" -C "$STORE" "My Documents"
  sleep 1 # the next backup gets a name of its own
}

# The commands of one pair, set for the image of prepare().
define_pairs() {
  local name=$1
  local backups=$IMAGE/card/CEBACKUP
  BACKUP_OURS="$devsim job $IMAGE backup --no-verify >/dev/null"
  BACKUP_PREP_OURS="find $backups -name '*.BK1' ! -name '$DOCS.BK1' -delete"
  BACKUP_TAR="tar -cf $work/$name-store.tar -C $IMAGE store"
  BACKUP_PREP_TAR="rm -f $work/$name-store.tar"
  CHECK_OURS="$bk1 check $backups/$DOCS.BK1 >/dev/null"
  CHECK_TAR="tar -xOf $work/$name-docs.tar >/dev/null"
  RESTORE_OURS="$devsim job $IMAGE restore $DOCS >/dev/null"
  # Over the tree of the run before, as the restore replaces the phone's tree (GNU tar unlinks each file
  # it replaces, as the restore's wipe deletes them).
  RESTORE_TAR="tar -xf $work/$name-docs.tar -C $work/$name-untar"
  RESTORE_PREP_TAR="mkdir -p $work/$name-untar"
  SIZE_OURS="$devsim job $IMAGE size --categories all >/dev/null"
  SIZE_TAR="tar -cf /dev/null -C $IMAGE store"
  CALLS_PEER="$peer $IMAGE/store >/dev/null"
  # The host calls of the whole backup alone: the size calculation's walks, then the backup's listing,
  # probe and copy of every file and the database scan's listing, the contents gathered into one file.
  BACKUP_CALLS_PEER="$peer $IMAGE/store --backup $work/$name-calls.bin >/dev/null"
  BACKUP_CALLS_PREP="rm -f $work/$name-calls.bin"
  # A copy of the store, so that the peer's wipe and extraction leave the phone's own tree alone.
  RESTORE_CALLS_PEER="$work/bin/restore_peer $work/$name-docs.tar $work/$name-peerstore >/dev/null"
  RESTORE_CALLS_PREP="[ -d $work/$name-peerstore ] || cp -a $IMAGE/store $work/$name-peerstore"
}

# The time of one command of a hyperfine CSV (row 1 is the first command).
seconds() { awk -F, -v row="$2" 'NR == row + 1 { print $2 }' "$1"; }

# One pair side by side (ours may end done with warnings, exit 3, for the mail volume the phone keeps
# open); its row goes into SUMMARY: the medians, the spread (fastest and slowest run) of each side, the
# ratio of the medians and the goal. After one warm-up round, RUNS rounds of one run of each side, the
# side that goes first changing from round to round, so that a slow spell of the machine falls on both
# sides alike instead of on the runs of one; and each run starts after a sync, so that no run pays for
# the write-back of the files of the run before.
compare() {
  local label=$1 ours=$2 prep_ours=$3 peer=$4 prep_peer=$5 goal=$6
  local csv=$work/${label// /-}.csv times=$work/${label// /-}.times
  local ours_run="$ours || [ \$? = 3 ]"
  echo "== $label"
  : >"$times"
  for round in $(seq 0 "$runs"); do
    if [ $((round % 2)) = 0 ]; then
      hyperfine --runs 1 --style none --export-csv "$csv" --prepare "sync; $prep_ours" "$ours_run" \
        --prepare "sync; $prep_peer" "$peer" >/dev/null
      [ "$round" = 0 ] || echo "$(seconds "$csv" 1) $(seconds "$csv" 2)" >>"$times"
    else
      hyperfine --runs 1 --style none --export-csv "$csv" --prepare "sync; $prep_peer" "$peer" \
        --prepare "sync; $prep_ours" "$ours_run" >/dev/null
      echo "$(seconds "$csv" 2) $(seconds "$csv" 1)" >>"$times"
    fi
  done
  awk '{ printf "   round %d: ours %.3f s, peer %.3f s\n", NR, $1, $2 }' "$times"
  SUMMARY+=("$(awk -v l="$label" -v g="$goal" '
    function median(v, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    { a[NR] = $1; b[NR] = $2 }
    END {
      ma = median(a, NR); mb = median(b, NR)
      printf "%-30s %8.3f s (%.3f-%.3f) %8.3f s (%.3f-%.3f) %6.2f  <= %.2f  %s", l, ma, a[1], a[NR], mb, b[1],
        b[NR], ma / mb, g, ma / mb <= g ? "met" : "MISSED" }' "$times")")
}

# A ratio a benchmark program prints ("ratio NAME ... = R"), from RUNS runs of it: median and spread.
program_ratios() {
  local label=$1 goal=$2
  shift 2
  local out=$work/program.txt
  : >"$out"
  # The programs' reporter colours its lines whatever the flags say.
  for _ in $(seq "$runs"); do "$@" 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g' | grep '^ratio ' >>"$out"; done
  echo "== $label"
  sed 's/^/   /' "$out"
  # Each distinct name: its ratios sorted, the median and the extremes.
  while IFS= read -r name; do
    SUMMARY+=("$(grep -F "ratio $name " "$out" | sed 's/.* = \([0-9.]*\) (goal.*/\1/' | sort -n |
      awk -v l="$name" -v g="$goal" '{ r[NR] = $1 } END {
        m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
        printf "%-30s %47s %6.2f  <= %.2f  %s (runs %.2f-%.2f)", l, "", m, g, m <= g ? "met" : "MISSED", r[1], r[NR] }')")
  done < <(sed 's/^ratio \(.*[^ ]\) *\(engine\|sim\)\/.*/\1/' "$out" | awk '!seen[$0]++')
}

# Peak resident memory in KiB of one command.
peak() {
  local log=$work/time.log
  eval "$1" >/dev/null 2>&1 || true
  /usr/bin/time -v bash -c "$2" 2>"$log" >/dev/null || true
  awk -F': ' '/Maximum resident/ { print $2 }' "$log"
}

memory() {
  local label=$1
  define_pairs "$label"
  MEMORY+=("$(printf '%-6s backup %7s / %7s  check %7s / %7s  restore %7s / %7s  size %7s / %7s' "$label" \
    "$(peak "$BACKUP_PREP_OURS" "$BACKUP_OURS")" "$(peak "$BACKUP_PREP_TAR" "$BACKUP_TAR")" \
    "$(peak true "$CHECK_OURS")" "$(peak true "$CHECK_TAR")" \
    "$(peak true "$RESTORE_OURS")" "$(peak "$RESTORE_PREP_TAR" "$RESTORE_TAR")" \
    "$(peak true "$SIZE_OURS")" "$(peak true "$SIZE_TAR")")")
}

# The jobs inside one run of a devsim command, from its --json output: "size calculation 0.31 s, ...".
breakdown() {
  eval "$1" >/dev/null 2>&1 || true
  eval "${2% >/dev/null} --json" 2>/dev/null |
    awk -F': ' '/"job":/ { gsub(/[",]/, "", $2); job = $2 }
                /"seconds":/ { gsub(/,/, "", $2); printf "%s%s %.2f s", sep, job, $2; sep = ", " }
                END { print "" }' || true
}

SUMMARY=()
MEMORY=()
BREAKDOWN=()
echo "== Trees: $files files, $mib MiB; $many_files files, $many_mib MiB in $many_folders folders; small:" \
  "$small_files files, $small_mib MiB; work in $work"

# The four whole runs against tar and the size calculation against its host calls, on one tree.
tree_pairs() {
  local name=$1
  define_pairs "$name"
  compare "$name backup" "$BACKUP_OURS" "$BACKUP_PREP_OURS" "$BACKUP_TAR" "$BACKUP_PREP_TAR" 1.00
  compare "$name check" "$CHECK_OURS" true "$CHECK_TAR" true 1.00
  compare "$name restore" "$RESTORE_OURS" true "$RESTORE_TAR" "$RESTORE_PREP_TAR" 1.00
  compare "$name size" "$SIZE_OURS" true "$SIZE_TAR" true 1.00
  compare "$name size calls" "$SIZE_OURS" true "$CALLS_PEER" true 1.30
  compare "$name backup calls" "$BACKUP_OURS" "$BACKUP_PREP_OURS" "$BACKUP_CALLS_PEER" "$BACKUP_CALLS_PREP" 1.30
  # What the walks of a backup cost on their own against tar's one walk: the floor of the backup pair.
  compare "$name backup floor vs tar" "$BACKUP_CALLS_PEER" "$BACKUP_CALLS_PREP" "$BACKUP_TAR" "$BACKUP_PREP_TAR" 1.00
  compare "$name restore calls" "$RESTORE_OURS" true "$RESTORE_CALLS_PEER" "$RESTORE_CALLS_PREP" 1.30
  BREAKDOWN+=("$name backup:  $(breakdown "$BACKUP_PREP_OURS" "$BACKUP_OURS")")
  BREAKDOWN+=("$name restore: $(breakdown true "$RESTORE_OURS")")
  BREAKDOWN+=("$name phone:   $("$work/bin/boot_phases" "$IMAGE" --rounds "$runs" 2>&1)")
  memory "$name"
}

prepare big "$files" "$mib"
big_backups=$IMAGE/card/CEBACKUP big_docs=$DOCS
tree_pairs big
prepare many "$many_files" "$many_mib" "$many_folders"
tree_pairs many
prepare small "$small_files" "$small_mib"
memory small

# bk1 check against the read limit: cat of the same backup.
compare "check vs cat" "$bk1 check $big_backups/$big_docs.BK1 >/dev/null" true \
  "cat $big_backups/$big_docs.BK1 >/dev/null" true 1.40
# The floor of bk1 check: the host reads of one check, recorded with strace and replayed by check_peer with
# the engine's sums and nothing else. bk1 check against it shows what the simulation costs on top of its
# host reads; it against cat, what those reads and the sums cost on top of the read limit.
check_backup=$(realpath "$big_backups/$big_docs.BK1")
strace -y -s 2 -e trace=preadv,pread64 -o "$work/check.strace" "$bk1" check "$check_backup" >/dev/null
{ grep -F "<$check_backup>," "$work/check.strace" || true; } | sed -n \
  -e 's/^preadv(.*iov_len=\([0-9]*\)}, {.*iov_len=\([0-9]*\)}\], 2, \([0-9]*\)) = .*/v \1 \2 \3/p' \
  -e 's/^pread64(.*, \([0-9]*\), \([0-9]*\)) = .*/p \1 \2/p' >"$work/check.reads"
[ -s "$work/check.reads" ] || { echo "whole_runs: strace saw no reads of $check_backup" >&2; exit 1; }
check_floor="$work/bin/check_peer $work/check.reads $check_backup >/dev/null"
compare "check vs floor" "$bk1 check $check_backup >/dev/null" true "$check_floor" true 1.10
compare "check floor vs cat" "$check_floor" true "cat $check_backup >/dev/null" true 1.40

program_ratios "engine_io: GetBytes against read()" 1.20 "$work/bin/engine_io" --benchmark_filter=Read
program_ratios "sim_calls: each file call against its host calls" 1.50 "$work/bin/sim_calls"

echo
echo "== Jobs inside one run of ours, and starting and stopping the phone (boot_phases: the rest of a run is the"
echo "   process itself)"
printf '   %s\n' "${BREAKDOWN[@]}"
echo "== Peak memory in KiB (ours / tar)"
printf '   %s\n' "${MEMORY[@]}"
echo "== Every ratio against its goal (medians of $runs runs; in brackets the fastest and slowest run); load: $(uptime | sed 's/.*load/load/')"
printf '   %-30s %23s %23s %6s  %s\n' pair ours peer ratio goal
printf '   %s\n' "${SUMMARY[@]}"
