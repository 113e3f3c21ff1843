#!/usr/bin/env bash
# Cost of the evidence options of vauldry-scan: the HTML report (--report)
# and extraction (--extract), on the scan benchmark's tree and on one large
# carrier.
#
#   bench/report.sh [SCANNER] [RUNS]
#
# Under $BENCH_DIR (default: a temporary folder, removed afterwards) makes the
# tree of bench/scan.sh ($BENCH_FILES files, default 20000; a tenth carry a
# message) and two carriers of a smooth gradient with a message in the top
# row, 14142 x 14142 (600 MB) and 1414 x 1414 (6 MB). With the page cache
# warm, prints the median wall time of RUNS runs (default 5) of
#   tree     the plain scan, with --report, with --report and --extract;
#            the report's size and findings; the peak RSS of each
#   carrier  cat FILE > /dev/null, the scan of FILE with --report, cached
#            and with the file's pages dropped first (cold); the report's
#            size; the peak RSS on the 600 MB and the 6 MB carrier
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
scanner=${1:-$root/build/release/vauldry-scan}
runs=${2:-5}
files=${BENCH_FILES:-20000}
require_scanner "$scanner"
bench_work_dir

c++ -O2 -std=c++20 -o "$work/make_tree" "$root/bench/make_tree.cpp"
c++ -O2 -std=c++20 -o "$work/make_carrier" "$root/bench/make_carrier.cpp"
c++ -O2 -std=c++20 -pthread -o "$work/bare_loop" "$root/bench/bare_loop.cpp" -lcrypto
tree=$work/tree-$files
[[ -d $tree ]] || "$work/make_tree" "$tree" "$files"
big=$work/carrier-14142.bmp
small=$work/carrier-1414.bmp
[[ -f $big ]] || "$work/make_carrier" "$big" 14142
[[ -f $small ]] || "$work/make_carrier" "$small" 1414
out=$work/out
mkdir -p "$out"
find "$tree" -type f -print0 | xargs -0 cat >/dev/null
cat "$big" "$small" >/dev/null

timed() {  # timed [--cold] COMMAND...: median of RUNS runs, a fresh extraction folder each
  local cold=0 times=()
  if [[ $1 == --cold ]]; then cold=1; shift; fi
  for ((i = 0; i < runs; i++)); do
    rm -rf "$out/bytes"
    ((cold)) && printf '%s\0' "$big" | "$work/bare_loop" --drop
    times+=("$(seconds "$@")")
  done
  printf '%s\n' "${times[@]}" | median
}
peak() {  # peak COMMAND...: maximum resident set size in KiB
  rm -rf "$out/bytes"
  peak_rss "$@"
}
row() { printf '  %-40s %10s %10s\n' "$@"; }

echo "tree: $files files, $(du -sm "$tree" | cut -f1) MiB; $(nproc) cores; median of $runs runs, cached"
row "" "seconds" "peak KiB"
plain=("$scanner" -q "$tree")
report=("$scanner" -q --force --report "$out/tree.html" "$tree")
both=("$scanner" -q --force --report "$out/tree.html" --extract "$out/bytes" "$tree")
row "scan" "$(timed "${plain[@]}")" "$(peak "${plain[@]}")"
row "scan --report" "$(timed "${report[@]}")" "$(peak "${report[@]}")"
row "scan --report --extract" "$(timed "${both[@]}")" "$(peak "${both[@]}")"
findings=$(grep -c '<section class="finding"' "$out/tree.html")
row "report: $findings findings" "$(($(stat -c %s "$out/tree.html") / 1024)) KiB" ""
echo
echo "carrier: $(stat -c %s "$big") bytes, 14142 x 14142, cached"
row "" "seconds" "peak KiB"
row "cat FILE > /dev/null" "$(timed cat "$big")" ""
row "scan FILE" "$(timed "$scanner" -q "$big")" "$(peak "$scanner" -q "$big")"
row "scan --report FILE" "$(timed "$scanner" -q --force --report "$out/big.html" "$big")" \
  "$(peak "$scanner" -q --force --report "$out/big.html" "$big")"
row "cat FILE > /dev/null, cold" "$(timed --cold cat "$big")" ""
row "scan --report FILE, cold" "$(timed --cold "$scanner" -q --force --report "$out/big.html" "$big")" ""
row "scan --report, 6 MB carrier" "$(timed "$scanner" -q --force --report "$out/small.html" "$small")" \
  "$(peak "$scanner" -q --force --report "$out/small.html" "$small")"
row "report of the 600 MB carrier" "$(($(stat -c %s "$out/big.html") / 1024)) KiB" ""
