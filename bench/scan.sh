#!/usr/bin/env bash
# Speed, page cache and memory of vauldry-scan on a tree of small files.
#
#   bench/scan.sh [SCANNER] [RUNS]
#
# Makes a tree of $BENCH_FILES (default 20000) small files under $BENCH_DIR
# (default: a temporary folder, removed afterwards): 24-bit BMPs of random
# pixels and sizes, a tenth carrying a hidden message, a fifth renamed to
# .dat, a tenth not BMPs. Then prints the median wall time of RUNS runs
# (default 5) of:
#   cached   vauldry-scan -j N TREE      next to  find TREE -type f
#                                        and      the bare loop at -j N
#            (bench/bare_loop.cpp: a sorted walk, then per file open, advise,
#            two small reads, close and a line of output, with the findings
#            read whole for their digests, as the scan does: the floor);
#            the fastest -j
#            each format at -j 2         next to  the bare loop at -j 2, with
#            allocations per file (a preload shim, tests/support/
#            count_allocations.cpp) and wake-ups per file (voluntary context
#            switches)
#            files per second            next to  the README's xargs recipe (a sample)
#   cold     (every file's pages dropped first)
#            vauldry-scan -j N TREE      next to  find | xargs -0 cat > /dev/null
#            and the page cache the scan pulled in, per file (fincore)
#   console  the scan with its status line on a terminal (script(1)) next to
#            the same with --quiet, cached; and the time from SIGINT, sent
#            0.2 s into a cold scan, to the exit
#   memory   peak RSS on a tenth of the tree and on the whole tree
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
scanner=${1:-$root/build/release/vauldry-scan}
runs=${2:-5}
files=${BENCH_FILES:-20000}
job_counts=(${BENCH_JOBS:-1 2 4 8 16 32})
require_scanner "$scanner"
detector=$(dirname "$scanner")/vauldry-detector
bench_work_dir

c++ -O2 -std=c++20 -o "$work/make_tree" "$root/bench/make_tree.cpp"
c++ -O2 -std=c++20 -pthread -o "$work/bare_loop" "$root/bench/bare_loop.cpp" -lcrypto
c++ -O2 -std=c++20 -shared -fPIC -o "$work/count_allocations.so" \
  "$root/tests/support/count_allocations.cpp"
c++ -O2 -std=c++20 -o "$work/make_deep_tree" "$root/bench/make_deep_tree.cpp"
tree=$work/tree-$files
if [[ ! -d $tree ]]; then
  "$work/make_tree" "$tree" "$files"
fi
find "$tree" -type f -print0 >"$work/list"
drop() { "$work/bare_loop" --drop <"$work/list"; }
warm() { find "$tree" -type f -print0 | xargs -0 cat >/dev/null; }

timed() {  # timed [--cold] COMMAND...: median of $runs runs
  local cold=0 times=()
  if [[ $1 == --cold ]]; then cold=1; shift; fi
  for ((i = 0; i < runs; i++)); do
    ((cold)) && drop
    times+=("$(seconds "$@")")
  done
  printf '%s\n' "${times[@]}" | median
}

bytes=$(du -sb "$tree" | cut -f1)
echo "tree: $files files, $((bytes / 1048576)) MiB; $(nproc) cores; median of $runs runs"
echo
echo "cached"
warm
printf '  %-34s %8s s\n' "find TREE -type f" "$(timed find "$tree" -type f)"
# The findings, whose files the scan reads whole for their digests: the bare
# loop reads the same.
"$scanner" --only-hidden --format csv "$tree" | tail -n +2 | cut -d, -f1 | tr '\n' '\0' \
  >"$work/digested" || true
bare() { "$work/bare_loop" "$1" "$tree" "$work/digested"; }
printf '  %-6s %10s %10s %8s %12s\n' "-j" "scan s" "bare s" "ratio" "files/s"
fastest=
for jobs in "${job_counts[@]}"; do
  scan_s=$(timed "$scanner" -j "$jobs" "$tree")
  bare_s=$(timed bare "$jobs")
  printf '  %-6s %10s %10s %8s %12.0f\n' "$jobs" "$scan_s" "$bare_s" "$(ratio "$scan_s" "$bare_s")" \
    "$(awk -v n="$files" -v s="$scan_s" 'BEGIN {print n / s}')"
  if [[ -z $fastest ]] || awk -v a="$scan_s" -v b="$fastest_s" 'BEGIN {exit !(a < b)}'; then
    fastest=$jobs
    fastest_s=$scan_s
  fi
done
printf '  %-34s %8s\n' "fastest -j" "$fastest"
echo
# Allocations a run makes, less those of a run on an empty folder, per file.
empty=$work/empty
mkdir -p "$empty"
allocations() {
  COUNT_ALLOCATIONS_TO="$work/count" LD_PRELOAD="$work/count_allocations.so" "$@" "$tree" \
    >/dev/null 2>&1 || true
  local whole=$(<"$work/count")
  COUNT_ALLOCATIONS_TO="$work/count" LD_PRELOAD="$work/count_allocations.so" "$@" "$empty" \
    >/dev/null 2>&1 || true
  awk -v w="$whole" -v e="$(<"$work/count")" -v n="$files" 'BEGIN {printf "%.2f", (w - e) / n}'
}
wakeups() {  # voluntary context switches of all the run's threads, per file
  { /usr/bin/time -f %w "$@" "$tree" 2>&1 >/dev/null || true; } | tail -1 |
    awk -v n="$files" '{printf "%.3f", $1 / n}'
}
bare2_s=$(timed bare 2)
printf '  %-8s %8s %8s %7s %12s %12s\n' format "scan s" "bare s" ratio "allocs/file" "wakes/file"
for format in text csv jsonl; do
  scan_s=$(timed "$scanner" -j 2 --format "$format" "$tree")
  printf '  %-8s %8s %8s %7s %12s %12s\n' "$format" "$scan_s" "$bare2_s" \
    "$(ratio "$scan_s" "$bare2_s")" "$(allocations "$scanner" -j 2 --format "$format")" \
    "$(wakeups "$scanner" -j 2 --format "$format")"
done
printf '  %-8s %8s %8s %7s %12s %12s\n' "bare" "$bare2_s" "" "" "" \
  "$({ /usr/bin/time -f %w "$work/bare_loop" 2 "$tree" "$work/digested" 2>&1 >/dev/null; } |
    tail -1 | awk -v n="$files" '{printf "%.3f", $1 / n}')"

# The batch recipe the README gave before the scanner, on a sample of the tree.
sample=$work/sample
rm -rf "$sample" && mkdir -p "$sample"
head -z -n 200 "$work/list" | xargs -0 cp -t "$sample"
start=$(date +%s%N)
PATH="$(dirname "$detector"):$PATH" find "$sample" -type f -iname '*.bmp' -print0 |
  PATH="$(dirname "$detector"):$PATH" xargs -0 -r -P 4 -n 1 bash -c 'printf "%q\t%s\n" "$1" \
  "$(vauldry-detector "$1" 2>&1 | sed -n -e "/^capacity: /{n;p;}" -e "/^cannot /p")"' bash \
  >/dev/null
end=$(date +%s%N)
printf '  %-34s %8.0f files/s (200 files)\n' "xargs recipe (detector per file)" \
  "$(awk -v s="$start" -v e="$end" 'BEGIN {print 200 / ((e - s) / 1e9)}')"

echo
echo "cold (each file's pages dropped before every run)"
cat_s=$(timed --cold bash -c "find '$tree' -type f -print0 | xargs -0 cat > /dev/null")
printf '  %-34s %8s s\n' "find | xargs -0 cat > /dev/null" "$cat_s"
printf '  %-6s %10s %10s %14s\n' "-j" "scan s" "vs cat" "cache/file KiB"
for jobs in "${job_counts[@]}"; do
  scan_s=$(timed --cold "$scanner" -j "$jobs" "$tree")
  drop
  "$scanner" -j "$jobs" "$tree" >/dev/null || true
  resident=$(xargs -0 fincore --bytes --noheadings --output RES <"$work/list" |
    awk '{s += $1} END {print s}')
  printf '  %-6s %10s %10s %14.1f\n' "$jobs" "$scan_s" "$(ratio "$scan_s" "$cat_s")" \
    "$(awk -v r="$resident" -v n="$files" 'BEGIN {print r / n / 1024}')"
done
whole=$(xargs -0 stat -c %s <"$work/list" | awk '{s += $1} END {print s}')
printf '  %-34s %8.1f KiB per file\n' "whole-file reading would cache" \
  "$(awk -v b="$whole" -v n="$files" 'BEGIN {print b / n / 1024}')"

echo
echo "console (default -j)"
warm
on_terminal() { script -qec "$*" /dev/null >/dev/null; }
shown=$(timed on_terminal "'$scanner' '$tree' > /dev/null")
quiet=$(timed on_terminal "'$scanner' --quiet '$tree' > /dev/null")
printf '  %-34s %8s s\n' "status line on a terminal" "$shown"
printf '  %-34s %8s s\n' "--quiet on a terminal" "$quiet"
printf '  %-34s %8s\n' "ratio" "$(ratio "$shown" "$quiet")"
stops=()
for ((i = 0; i < runs; i++)); do
  drop
  "$scanner" "$tree" >/dev/null &
  pid=$!
  sleep 0.2
  start=$(date +%s%N)
  kill -INT "$pid" 2>/dev/null || true  # a small tree may be done already
  wait "$pid" || true
  end=$(date +%s%N)
  stops+=("$(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.4f\n", (e - s) / 1e9}')")
done
printf '  %-34s %8s s\n' "SIGINT to exit, cold scan" "$(printf '%s\n' "${stops[@]}" | median)"

echo
echo "memory (default -j)"
peak() { peak_rss "$scanner" "$@"; }
part=$(peak "$tree/d0")
full=$(peak "$tree")
printf '  %-34s %8s KiB\n' "peak RSS, $(find "$tree/d0" -type f | wc -l) files" "$part"
printf '  %-34s %8s KiB\n' "peak RSS, $files files" "$full"

echo
echo "deep (${BENCH_DEPTH:=10000} folders of 50-byte names, a file in each, a carrier at the bottom)"
deep=$work/deep-$BENCH_DEPTH
[[ -d $deep ]] || "$work/make_deep_tree" "$deep" "$BENCH_DEPTH"
records=$({ "$scanner" -q --format csv "$deep" || true; } | tail -n +2)  # status 1: a finding
printf '  %-34s %8s s (%s finding, path of %s bytes)\n' "scan, cached" "$(timed "$scanner" -q "$deep")" \
  "$(grep -c ',hidden,' <<<"$records")" "$(cut -d, -f1 <<<"$records" | tr -d '\n' | wc -c)"
printf '  %-34s %8s KiB\n' "peak RSS" "$(peak "$deep")"
limited=$( { /usr/bin/time -f %M bash -c "ulimit -Sn 64 && exec '$scanner' -q '$deep'" 2>&1 >/dev/null || true; } | tail -1)
printf '  %-34s %8s KiB\n' "peak RSS, ulimit -n 64" "$limited"
