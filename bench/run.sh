#!/usr/bin/env bash
# Speed and memory of the detector on a large picture, side by side with cat.
#
#   bench/run.sh [DETECTOR] [RUNS]
#
# Makes a 14142 x 14142 24-bit bottom-up picture (about 600 MB) and a 1414 x
# 1414 one (about 6 MB) under $BENCH_DIR (default: a temporary folder, removed
# afterwards), warms the page cache, then prints the median wall time of RUNS
# runs (default 7), taken alternately, of
#   the detector on the file       next to  cat FILE > /dev/null
#   the detector through a pipe    next to  cat FILE | cat > /dev/null
# and the detector's peak resident memory on both pictures.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
detector=${1:-$root/build/release/vauldry-detector}
runs=${2:-7}
if [[ ! -x $detector ]]; then
  echo "bench: no detector at $detector; build it first (see README)" >&2
  exit 1
fi
bench_work_dir

le32() {  # little-endian 32-bit value as printf escapes
  printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $((($1 >> 8) & 255)) \
    $((($1 >> 16) & 255)) $((($1 >> 24) & 255))
}

make_picture() {  # make_picture FILE SIDE: a SIDE x SIDE 24-bit picture of random pixels
  local file=$1 side=$2
  local stride=$(((3 * side + 3) & ~3))
  local image=$((stride * side))
  if [[ -f $file && $(stat -c %s "$file") -eq $((54 + image)) ]]; then
    return
  fi
  {
    printf "BM$(le32 $((54 + image)))\\x00\\x00\\x00\\x00$(le32 54)"
    printf "$(le32 40)$(le32 "$side")$(le32 "$side")\\x01\\x00\\x18\\x00$(le32 0)"
    printf "$(le32 "$image")$(le32 2835)$(le32 2835)$(le32 0)$(le32 0)"
    head -c "$image" /dev/urandom
  } >"$file"
}



peak_kib() {  # peak_kib FILE: the detector's maximum resident set size
  /usr/bin/time -v "$detector" "$1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'
}

big=$work/big-14142.bmp
small=$work/small-1414.bmp
make_picture "$big" 14142
make_picture "$small" 1414
cat "$big" "$small" >/dev/null  # into the page cache

export detector big
times_file=(); times_cat=(); times_pipe=(); times_cat_pipe=()
for ((i = 0; i < runs; i++)); do
  times_file+=("$(seconds "$detector" "$big")")
  times_cat+=("$(seconds cat "$big")")
  times_pipe+=("$(seconds bash -c '"$detector" <(cat "$big")')")
  times_cat_pipe+=("$(seconds bash -c 'cat "$big" | cat')")
done
file_median=$(printf '%s\n' "${times_file[@]}" | median)
cat_median=$(printf '%s\n' "${times_cat[@]}" | median)
pipe_median=$(printf '%s\n' "${times_pipe[@]}" | median)
cat_pipe_median=$(printf '%s\n' "${times_cat_pipe[@]}" | median)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

echo "picture: $(stat -c %s "$big") bytes, 14142 x 14142, cached; median of $runs runs"
printf '%-38s %8s s\n' "vauldry-detector FILE" "$file_median"
printf '%-38s %8s s\n' "cat FILE > /dev/null" "$cat_median"
printf '%-38s %8s\n' "ratio" "$(ratio "$file_median" "$cat_median")"
printf '%-38s %8s s\n' "vauldry-detector <(cat FILE)" "$pipe_median"
printf '%-38s %8s s\n' "cat FILE | cat > /dev/null" "$cat_pipe_median"
printf '%-38s %8s\n' "ratio" "$(ratio "$pipe_median" "$cat_pipe_median")"
big_kib=$(peak_kib "$big")
small_kib=$(peak_kib "$small")
printf '%-38s %8s KiB\n' "peak memory, 600 MB picture" "$big_kib"
printf '%-38s %8s KiB\n' "peak memory, 6 MB picture" "$small_kib"
printf '%-38s %8s KiB\n' "difference" "$((big_kib - small_kib))"
