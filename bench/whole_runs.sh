#!/usr/bin/env bash
# Whole runs of the tools against GNU tar on one generated tree, side by side in one run (hyperfine, medians
# of RUNS runs), then the peak memory of each command (/usr/bin/time -v), also with a smaller tree to show
# that memory does not grow with the tree. Build first (scripts/build).
#   bench/whole_runs.sh [BUILD_DIR]
# Environment: FILES (10000) and MIB (1024) of the tree, SMALL_FILES (1000) and SMALL_MIB (100) of the
# small one, RUNS (5), WORK (a new folder under /var/tmp; the disk of the runs, removed at the end unless
# KEEP=1).
#
# Pairs (ours first):
#   backup:  devsim job IMAGE backup --no-verify (all data)   tar -cf of the object store, same disk
#   check:   bk1 check BACKUP                                  tar -xOf ARCHIVE >/dev/null (reads every byte)
#   restore: devsim job IMAGE restore NAME (My Documents;      tar -xf of My Documents over the tree that
#            its verification first, as the command runs it)   the run before extracted
#   size:    devsim job IMAGE size --categories all            tar -cf /dev/null (GNU tar reads no contents)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/default}")
for p in tools/devsim/devsim tools/bk1/bk1 bench/whole_runs_tree platform/libplatform.so; do
  [ -e "$build/$p" ] || { echo "whole_runs: $build/$p not built" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "whole_runs: hyperfine missing (scripts/setup installs it)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "whole_runs: /usr/bin/time missing (scripts/setup installs it)" >&2; exit 1; }

files=${FILES:-10000}
mib=${MIB:-1024}
small_files=${SMALL_FILES:-1000}
small_mib=${SMALL_MIB:-100}
runs=${RUNS:-5}
work=${WORK:-$(mktemp -d /var/tmp/whole-runs.XXXXXX)}
mkdir -p "$work"
cleanup() { [ "${KEEP:-0}" = 1 ] || rm -rf "$work"; }
trap cleanup EXIT

# The programs run from copies, so that a build in the tree during the runs changes nothing under them.
mkdir -p "$work/bin"
for p in tools/devsim/devsim tools/bk1/bk1 bench/whole_runs_tree platform/libplatform.so; do
  cp "$build/$p" "$work/bin/"
done
export LD_LIBRARY_PATH=$work/bin${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
devsim=$work/bin/devsim
bk1=$work/bin/bk1
tree=$work/bin/whole_runs_tree

# Makes a phone with the generated tree in "\My Documents\bench" and a backup of "My Documents" for the
# restores: sets IMAGE, DOCS (the backup's base name) and STORE.
prepare() {
  local name=$1 n=$2 m=$3
  IMAGE=$work/$name
  "$devsim" new "$IMAGE" >/dev/null
  "$tree" "$IMAGE" --files "$n" --mib "$m"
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
}

# Median of a hyperfine CSV row's command (column 4 is the median).
median() { awk -F, -v row="$2" 'NR == row + 1 { print $4 }' "$1"; }

compare() {
  local label=$1 ours=$2 prep_ours=$3 tar=$4 prep_tar=$5
  local csv=$work/$label.csv
  echo "== $label"
  hyperfine --runs "$runs" --warmup 1 --style basic --export-csv "$csv" \
    --command-name "ours ($label)" --prepare "$prep_ours" "$ours" \
    --command-name "tar ($label)" --prepare "$prep_tar" "$tar" | sed 's/^/   /'
  local a b
  a=$(median "$csv" 1)
  b=$(median "$csv" 2)
  RESULTS+=("$(awk -v l="$label" -v a="$a" -v b="$b" 'BEGIN { printf "%-8s %10.3f s %10.3f s %8.2f", l, a, b, a / b }')")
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
                END { print "" }'
}

RESULTS=()
MEMORY=()
BREAKDOWN=()
echo "== Tree: $files files, $mib MiB; small tree: $small_files files, $small_mib MiB; work in $work"
prepare big "$files" "$mib"
big_image=$IMAGE big_docs=$DOCS
define_pairs big
compare backup "$BACKUP_OURS" "$BACKUP_PREP_OURS" "$BACKUP_TAR" "$BACKUP_PREP_TAR"
compare check "$CHECK_OURS" true "$CHECK_TAR" true
compare restore "$RESTORE_OURS" true "$RESTORE_TAR" "$RESTORE_PREP_TAR"
compare size "$SIZE_OURS" true "$SIZE_TAR" true
BREAKDOWN+=("backup:  $(breakdown "$BACKUP_PREP_OURS" "$BACKUP_OURS")")
BREAKDOWN+=("restore: $(breakdown true "$RESTORE_OURS")")
memory big

prepare small "$small_files" "$small_mib"
memory small
IMAGE=$big_image DOCS=$big_docs

echo
echo "== Medians of $runs runs (ours, tar, ours / tar; goal at most 1.00)"
printf '   %s\n' "${RESULTS[@]}"
echo "== Jobs inside one run of ours (the rest is starting the phone: reading its registry, mounting its volumes)"
printf '   %s\n' "${BREAKDOWN[@]}"
echo "== Peak memory in KiB (ours / tar)"
printf '   %s\n' "${MEMORY[@]}"
