#!/usr/bin/env bash
# Speed of vauldry-scan --image through the layers below a file system.
#
#   bench/layers.sh [SCANNER] [RUNS]
#
# Makes the benchmark's tree of $BENCH_FILES (default 20000) small files
# (bench/make_tree.cpp) under $BENCH_DIR (default: a temporary folder) as an
# ext4 volume, and that volume as the second partition of an MBR disk and as
# a file system written after the disk's last partition; then the disk as a
# dynamic VHDX, as a qcow2 child over a qcow2 backing file (the child
# holding a few MiB of its own) and as an LVM2 logical volume. With the images in the page cache, the
# median wall time of RUNS runs (default 3) of
#   vauldry-scan --image IMAGE   (at -j 1 and -j 4) next to  fls -r -p through the same layer
#                                         (-o the partition; -i vhd for the
#                                         VHDX; for the qcow2 chain, which
#                                         fls cannot read, qemu-img convert
#                                         to raw and fls on that)
# and, where the shared fixtures are beside the project (../shared/fixtures),
# the same for the shadow copies of vsstest.qcow2 (next to vshadowinfo and
# fls of the live volume) and the APFS container of apfs.raw (next to
# fls -P apfs).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
scanner=${1:-$root/build/release/vauldry-scan}
runs=${2:-3}
files=${BENCH_FILES:-20000}
fixtures=$root/../shared/fixtures
require_scanner "$scanner"
require_tools fls mke2fs sfdisk qemu-img qemu-io
bench_work_dir

c++ -O2 -std=c++20 -o "$work/make_tree" "$root/bench/make_tree.cpp"
tree=$work/tree-$files
[[ -d $tree ]] || "$work/make_tree" "$tree" "$files"
cd "$work"
mib=$(($(du -sm "$tree" | cut -f1) * 2 + 64))
if [[ ! -f disk.raw ]]; then
  mke2fs -q -t ext4 -N $((files + 1000)) -d "$tree" ext4.part "${mib}M"
  truncate -s $((mib * 2 + 8))M disk.raw
  printf 'label: dos\nstart=2048, size=%d, type=83\n' $((mib * 2048)) | sfdisk -q disk.raw
  dd if=ext4.part of=disk.raw bs=1M seek=1 conv=notrunc status=none
  # The volume after the last partition, which holds nothing.
  truncate -s $((mib + 16))M after.raw
  printf 'label: dos\nstart=2048, size=2048, type=83\n' | sfdisk -q after.raw
  dd if=ext4.part of=after.raw bs=512 seek=4096 conv=notrunc status=none
  qemu-img convert -O vhdx -o subformat=dynamic disk.raw disk.vhdx
  qemu-img convert -O qcow2 disk.raw base.qcow2
  # The volume as the one logical volume of an LVM2 group.
  { head -c 1M /dev/zero; cat ext4.part; } > lvm.raw
  python3 "$root/tests/support/make_lvm_pv.py" lvm.raw --vg vg --extent-kib 1024 \
    --pe-start-kib 1024 --lv "root:pv0:0:$mib" >/dev/null
  qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 child.qcow2
  qemu-io -c "write -P 7 $((mib * 2))M 4M" child.qcow2 >/dev/null
fi
qcow_floor() { qemu-img convert -O raw child.qcow2 child.raw && fls -r -p -o 2048 child.raw; }

row() {  # row NAME SCAN_ARGS... -- FLOOR...
  local name=$1 scan=() floor=()
  shift
  while [[ $1 != -- ]]; do scan+=("$1"); shift; done
  shift
  floor=("$@")
  local one four f
  one=$(timed "$scanner" -j 1 --format jsonl "${scan[@]}")
  four=$(timed "$scanner" -j 4 --format jsonl "${scan[@]}")
  f=$(timed "${floor[@]}")
  printf '%-28s scan -j 1 %7.3f s   -j 4 %7.3f s   floor %7.3f s   ratio (-j 4) %s\n' "$name" \
    "$one" "$four" "$f" "$(ratio "$four" "$f")"
}

echo "layers, $files files (median of $runs runs)"
row "raw partition" --image disk.raw -- fls -r -p -o 2048 disk.raw
row "VHDX, dynamic" --image disk.vhdx -- fls -r -p -i vhd -o 2048 disk.vhdx
row "qcow2 over a backing file" --image child.qcow2 -- qcow_floor
row "LVM2 logical volume" --image lvm.raw -- fls -r -p -o 2048 lvm.raw
row "after the last partition" --image after.raw -- fls -r -p -o 4096 after.raw
if [[ -f $fixtures/vsstest.qcow2.xz ]]; then
  [[ -f vss.raw ]] || { xz -dc "$fixtures/vsstest.qcow2.xz" > vss.qcow2 &&
    qemu-img convert -O raw vss.qcow2 vss.raw; }
  vss_floor() { vshadowinfo vss.raw && fls -r -p vss.raw; }
  row "shadow copies (vsstest)" --image vss.raw -- vss_floor
fi
if [[ -f $fixtures/apfs.raw.xz ]]; then
  [[ -f apfs.raw ]] || xz -dc "$fixtures/apfs.raw.xz" > apfs.raw
  row "APFS (apfs.raw)" --image apfs.raw -- fls -r -p -P apfs -B 107 apfs.raw
fi
