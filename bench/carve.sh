#!/usr/bin/env bash
# Speed and memory of vauldry-scan --carve.
#
#   bench/carve.sh [SCANNER] [RUNS]
#
# Makes a 1 GiB raw image of noise with $BENCH_PICTURES (default 300) small
# pictures planted at sector boundaries (bench/plant_pictures.cpp: a tenth
# carry a message), its E01 (ewfacquire, uncompressed), and a 4 GiB sparse
# image with the same pictures, under $BENCH_DIR (default: a temporary
# folder, removed afterwards). Then, with the images cached, the median wall
# time of RUNS runs (default 5) of
#   vauldry-scan --carve --image RAW   next to  cat RAW > /dev/null
#   the same with --carve-align 1
#   vauldry-scan --carve --image E01   next to  ewfverify -q E01
# the pictures found, and the scan's peak resident memory on the 1 GiB and
# the 4 GiB image.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
scanner=${1:-$root/build/release/vauldry-scan}
runs=${2:-5}
pictures=${BENCH_PICTURES:-300}
require_scanner "$scanner"
require_tools ewfacquire ewfverify
bench_work_dir

c++ -O2 -std=c++20 -o "$work/plant_pictures" "$root/bench/plant_pictures.cpp"
raw=$work/noise-$pictures.raw
if [[ ! -f $raw ]]; then
  head -c 1G /dev/urandom >"$raw.tmp"
  "$work/plant_pictures" "$raw.tmp" "$pictures"
  mv "$raw.tmp" "$raw"
fi
if [[ ! -f $work/noise-$pictures.E01 ]]; then
  ewfacquire -u -q -c none -S 4G -t "$work/noise-$pictures" "$raw" >/dev/null
fi
e01=$work/noise-$pictures.E01
sparse=$work/sparse-$pictures.raw
if [[ ! -f $sparse ]]; then
  truncate -s 4G "$sparse.tmp"
  "$work/plant_pictures" "$sparse.tmp" "$pictures"
  mv "$sparse.tmp" "$sparse"
fi

found() { "$scanner" --carve "$@" 2>/dev/null | grep -c '(carved)' || true; }

echo "1 GiB of noise, $pictures pictures planted; $(nproc) cores; median of $runs runs, cached"
cat "$raw" >/dev/null
cat_s=$(timed cat "$raw")
scan_s=$(timed "$scanner" --carve --image "$raw")
align1_s=$(timed "$scanner" --carve --carve-align 1 --image "$raw")
printf '  %-38s %8s s\n' "cat RAW > /dev/null" "$cat_s"
printf '  %-38s %8s s  (%s x; %s pictures)\n' "vauldry-scan --carve --image RAW" "$scan_s" \
  "$(ratio "$scan_s" "$cat_s")" "$(found --image "$raw")"
printf '  %-38s %8s s  (%s x; %s pictures)\n' "  --carve-align 1" "$align1_s" \
  "$(ratio "$align1_s" "$cat_s")" "$(found --carve-align 1 --image "$raw")"
cat "$e01" >/dev/null
verify_s=$(timed ewfverify -q "$e01")
e01_s=$(timed "$scanner" --carve --image "$e01")
printf '  %-38s %8s s\n' "ewfverify -q E01" "$verify_s"
printf '  %-38s %8s s  (%s x; %s pictures)\n' "vauldry-scan --carve --image E01" "$e01_s" \
  "$(ratio "$e01_s" "$verify_s")" "$(found --image "$e01")"
echo
echo "memory"
peak() { peak_rss "$scanner" "$@"; }
printf '  %-38s %8s KiB\n' "peak RSS, 1 GiB image" "$(peak --carve --image "$raw")"
printf '  %-38s %8s KiB\n' "peak RSS, 4 GiB sparse image" "$(peak --carve --image "$sparse")"
