#!/usr/bin/env bash
# Speed, bytes read and memory of vauldry-scan --image on disk images.
#
#   bench/image.sh [SCANNER] [RUNS]
#
# Makes the scanner benchmark's tree of $BENCH_FILES (default 20000) small
# files (bench/make_tree.cpp) under $BENCH_DIR (default: a temporary folder,
# removed afterwards) and turns it into a FAT32 image (mkfs.fat + mcopy) and
# an ext4 image (mke2fs -d), without mounting, and the FAT32 image into an
# E01 (ewfacquire, uncompressed). Then, with the images in the page cache,
# the median wall time of RUNS runs (default 5) of
#   vauldry-scan --image IMAGE       next to  fls -r -p IMAGE > /dev/null
#                                             (the library's own listing,
#                                              which reads no file content),
#                                             as it runs and with TZ set (see
#                                             below), and the same folder
#                                             scanned as a tree
#   the scan at -j 2 (the image's reads are memory copies when cached)
#   the same on the E01              next to  ewfverify -q IMAGE.E01
#   --verify on FAT32 and on the E01 next to  md5sum IMAGE, ewfverify
#   --all --hash-all on the tree     next to  md5sum of its files
#   on images of the tree without its carriers, TZ set for all: the scan at
#   the default -j, at -j 2 and the fastest -j, next to fls -r -p and the
#   library's walk with each file's data runs loaded (bench/library_walk.cpp),
#   and allocations per file of the scan and of fls
# the bytes each reads from the image (rchar of /proc/PID/io), and what the
# scan reads beyond the listing as a share of the image's size; and the
# scan's peak resident memory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
scanner=${1:-$root/build/release/vauldry-scan}
runs=${2:-5}
files=${BENCH_FILES:-20000}
require_scanner "$scanner"
require_tools fls mkfs.fat mcopy mke2fs ewfacquire ewfverify
bench_work_dir

c++ -O2 -std=c++20 -o "$work/make_tree" "$root/bench/make_tree.cpp"
c++ -O2 -std=c++20 -o "$work/library_walk" "$root/bench/library_walk.cpp" \
  $(pkg-config --cflags --libs tsk)
c++ -O2 -std=c++20 -shared -fPIC -o "$work/count_allocations.so" \
  "$root/tests/support/count_allocations.cpp"
tree=$work/tree-$files
if [[ ! -d $tree ]]; then
  "$work/make_tree" "$tree" "$files"
fi
tree_mib=$(($(du -sm "$tree" | cut -f1)))
# make_images TREE FAT EXT: a FAT32 and an ext4 image of TREE, unless made.
make_images() {
  local mib=$(($(du -sm "$1" | cut -f1) * 13 / 10 + 64))
  if [[ ! -f $2 ]]; then
    truncate -s "${mib}M" "$2.tmp"
    mkfs.fat -F 32 "$2.tmp" >/dev/null
    mcopy -s -i "$2.tmp" "$1"/* ::/
    mv "$2.tmp" "$2"
  fi
  if [[ ! -f $3 ]]; then
    mke2fs -q -t ext4 -d "$1" "$3.tmp" "${mib}M"
    mv "$3.tmp" "$3"
  fi
}
fat=$work/fat32-$files.img
ext=$work/ext4-$files.img
make_images "$tree" "$fat" "$ext"
# The same tree without its carriers: the scan hashes every finding whole,
# which fls does not, so the per-file cost of the walk and the pipeline is
# measured on these.
plain=$work/plain-$files
if [[ ! -d $plain ]]; then
  cp -r "$tree" "$plain.tmp"
  "$scanner" --only-hidden --format csv "$plain.tmp" | tail -n +2 | cut -d, -f1 |
    tr '\n' '\0' | xargs -0 rm -f || true
  mv "$plain.tmp" "$plain"
fi
plain_fat=$work/fat32-plain-$files.img
plain_ext=$work/ext4-plain-$files.img
make_images "$plain" "$plain_fat" "$plain_ext"
if [[ ! -f $work/fat32-$files.E01 ]]; then
  ewfacquire -u -q -c none -S 4G -t "$work/fat32-$files" "$fat" >/dev/null
fi
e01=$work/fat32-$files.E01

# Bytes a command reads (rchar): a finished child's counts are added to
# its waiting parent's, so the shell reads its own before and after.
read_bytes() {
  bash -c 'r() { awk "/^rchar/ {print \$2}" /proc/$$/io; }; a=$(r); "$@" >/dev/null 2>&1 || true
           b=$(r); echo $((b - a))' bash "$@"
}
mib() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1048576}'; }

echo "tree: $files files, $tree_mib MiB; $(nproc) cores; median of $runs runs, images cached"
echo
# The library turns each FAT time into local time with mktime(), which
# reads the time zone file again on every call while TZ is unset; the
# scanner sets TZ to the local zone for that reason, so fls is also timed so.
printf '  %-7s %8s %7s %8s %8s %7s %7s %8s %9s %9s %8s\n' image "size MiB" "fls s" \
  "fls TZ s" "scan s" ratio "ratio TZ" "-j 2 s" "fls MiB" "scan MiB" "beyond %"
for image in "$fat" "$ext"; do
  cat "$image" >/dev/null
  size=$(stat -c %s "$image")
  fls_s=$(timed fls -r -p "$image")
  fls_tz_s=$(TZ=:/etc/localtime timed fls -r -p "$image")
  scan_s=$(timed "$scanner" --image "$image")
  scan2_s=$(timed "$scanner" -j 2 --image "$image")
  fls_read=$(read_bytes fls -r -p "$image")
  scan_read=$(read_bytes "$scanner" --image "$image")
  printf '  %-7s %8s %7s %8s %8s %7s %7s %8s %9s %9s %8s\n' \
    "$(basename "$image" | cut -d- -f1)" "$(mib "$size")" "$fls_s" "$fls_tz_s" "$scan_s" \
    "$(ratio "$scan_s" "$fls_s")" "$(ratio "$scan_s" "$fls_tz_s")" "$scan2_s" \
    "$(mib "$fls_read")" "$(mib "$scan_read")" \
    "$(awk -v s="$scan_read" -v f="$fls_read" -v z="$size" 'BEGIN {printf "%.2f", 100 * (s - f) / z}')"
done
find "$tree" -type f -print0 | xargs -0 cat >/dev/null
printf '  %-34s %8s s\n' "the tree as a folder, cached" "$(timed "$scanner" "$tree")"
echo
# The per-file cost, on the images of the tree without its carriers, with
# TZ set for the scan and for fls alike; the library's own floor for a walk
# that loads each file's data runs (bench/library_walk.cpp); allocations per
# file of the scan, and of fls, by a preload shim.
per_file() {  # per_file FILES COMMAND...: allocations of the command, per file
  local count=$1
  shift
  COUNT_ALLOCATIONS_TO="$work/count" LD_PRELOAD="$work/count_allocations.so" "$@" \
    >/dev/null 2>&1 || true
  awk -v a="$(<"$work/count")" -v n="$count" 'BEGIN {printf "%.1f", a / n}'
}
plain_files=$(find "$plain" -type f | wc -l)
echo "the tree without its carriers ($plain_files files), TZ set for every run"
printf '  %-7s %7s %8s %8s %7s %8s %7s %8s %8s %8s\n' image "fls s" "walk s" "scan s" ratio \
  "-j 2 s" ratio "fastest" "allocs" "fls allocs"
for image in "$plain_fat" "$plain_ext"; do
  cat "$image" >/dev/null
  export TZ=:/etc/localtime
  fls_s=$(timed fls -r -p "$image")
  walk_s=$(timed "$work/library_walk" "$image")
  scan_s=$(timed "$scanner" --image "$image")
  scan2_s=$(timed "$scanner" -j 2 --image "$image")
  fastest= fastest_s=
  for jobs in 1 2 4 8 16; do
    jobs_s=$(timed "$scanner" -j "$jobs" --image "$image")
    if [[ -z $fastest ]] || awk -v a="$jobs_s" -v b="$fastest_s" 'BEGIN {exit !(a < b)}'; then
      fastest=$jobs fastest_s=$jobs_s
    fi
  done
  printf '  %-7s %7s %8s %8s %7s %8s %7s %8s %8s %8s\n' \
    "$(basename "$image" | cut -d- -f1)" "$fls_s" "$walk_s" "$scan_s" "$(ratio "$scan_s" "$fls_s")" \
    "$scan2_s" "$(ratio "$scan2_s" "$fls_s")" "-j $fastest" \
    "$(per_file "$plain_files" "$scanner" --image "$image")" \
    "$(per_file "$plain_files" fls -r -p "$image")"
  unset TZ
done
echo
cat "$e01" >/dev/null
verify_s=$(timed ewfverify -q "$e01")
scan_s=$(timed "$scanner" --image "$e01")
printf '  %-34s %8s s\n' "ewfverify -q FAT32.E01" "$verify_s"
printf '  %-34s %8s s  (%s x)\n' "vauldry-scan --image FAT32.E01" "$scan_s" \
  "$(ratio "$scan_s" "$verify_s")"
echo
# The case record's costs: --verify reads the whole media once (against
# md5sum of the raw image and ewfverify of the E01); --hash-all reads every
# file whole (against md5sum of the tree's files).
md5_s=$(timed md5sum "$fat")
verify_raw_s=$(timed "$scanner" --verify --image "$fat")
verify_e01_s=$(timed "$scanner" --verify --image "$e01")
printf '  %-34s %8s s\n' "md5sum FAT32" "$md5_s"
printf '  %-34s %8s s  (%s x md5sum)\n' "vauldry-scan --verify --image FAT32" "$verify_raw_s" \
  "$(ratio "$verify_raw_s" "$md5_s")"
printf '  %-34s %8s s  (%s x ewfverify)\n' "vauldry-scan --verify --image E01" "$verify_e01_s" \
  "$(ratio "$verify_e01_s" "$verify_s")"
tree_md5_s=$(timed bash -c "find '$tree' -type f -print0 | xargs -0 md5sum")
hash_all_s=$(timed "$scanner" --all --hash-all "$tree")
printf '  %-34s %8s s\n' "md5sum of the tree's files" "$tree_md5_s"
printf '  %-34s %8s s  (%s x md5sum)\n' "vauldry-scan --all --hash-all tree" "$hash_all_s" \
  "$(ratio "$hash_all_s" "$tree_md5_s")"
echo
echo "memory (default -j)"
peak() { peak_rss "$scanner" "$@"; }
printf '  %-34s %8s KiB\n' "peak RSS, --image FAT32" "$(peak --image "$fat")"
printf '  %-34s %8s KiB\n' "peak RSS, --image ext4" "$(peak --image "$ext")"
printf '  %-34s %8s KiB\n' "peak RSS, --image FAT32.E01" "$(peak --image "$e01")"
