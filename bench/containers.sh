#!/usr/bin/env bash
# Speed and memory of vauldry-scan on files that hold files.
#
#   bench/containers.sh [SCANNER] [RUNS]
#
# Makes the benchmark's tree of $BENCH_FILES (default 5000) small files
# (bench/make_tree.cpp) under $BENCH_DIR (default: a temporary folder), then
# the same tree as a deflated zip, as a gzip-compressed tar and, one file
# attached to each, as $BENCH_MAILS (default 2000) mails in one mbox. Prints
# the median wall time of RUNS runs (default 3) of:
#   vauldry-scan on each       next to  unzip -p / tar -xzOf (bsdtar -xOf
#                                       where installed) piped to cat, and
#                                       Python's mailbox decoding every part
#                                       of the mbox: the same bytes decoded
#                                       once, the floor
#   peak memory                of the scan of the zip of the tree, of a zip
#                                       of four times as many members, and of
#                                       a zip holding one 256 MiB picture:
#                                       flat in the number and size of members
#   many archives              the summary of a tree of $BENCH_ARCHIVES
#                                       (default 10000) small zips
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
scanner=${1:-$root/build/release/vauldry-scan}
runs=${2:-3}
files=${BENCH_FILES:-5000}
mails=${BENCH_MAILS:-2000}
archives=${BENCH_ARCHIVES:-10000}
require_scanner "$scanner"
require_tools zip unzip tar python3 /usr/bin/time
bench_work_dir

c++ -O2 -std=c++20 -o "$work/make_tree" "$root/bench/make_tree.cpp"
make_zip() {  # make_zip FILES ZIP: the benchmark tree of FILES files, zipped
  local tree=$work/tree-$1
  [[ -d $tree ]] || "$work/make_tree" "$tree" "$1"
  [[ -f $2 ]] || (cd "$tree" && zip -q -r "$2" .)
}
tree=$work/tree-$files
make_zip "$files" "$work/tree.zip"
make_zip "$((files * 4))" "$work/tree4.zip"
[[ -f $work/tree.tar.gz ]] || tar -C "$tree" -czf "$work/tree.tar.gz" .
if [[ ! -f $work/mail.mbox ]]; then
  python3 - "$tree" "$work/mail.mbox" "$mails" <<'PY'
import email.message, mailbox, os, sys
tree, out, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = sorted(os.path.join(d, f) for d, _, fs in os.walk(tree) for f in fs)
box = mailbox.mbox(out)
for i in range(count):
    name = names[i % len(names)]
    message = email.message.EmailMessage()
    message["From"] = "a@example.org"
    message["To"] = "b@example.org"
    message["Subject"] = "picture %d" % i
    message.set_content("see the attachment")
    with open(name, "rb") as f:
        message.add_attachment(f.read(), maintype="application", subtype="octet-stream",
                               filename=os.path.basename(name))
    box.add(message)
box.flush()
PY
fi
if [[ ! -f $work/big.zip ]]; then
  python3 - "$work/big.zip" <<'PY'
import struct, sys, zipfile
width, height = 8192, 10922
row = width * 3
head = b"BM" + struct.pack("<IHHI", 54 + row * height, 0, 0, 54) + \
    struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, row * height, 0, 0, 0, 0)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("big.bmp", "w") as member:
        member.write(head)
        pixels = bytes(range(256)) * (row // 256)
        for _ in range(height):
            member.write(pixels)
PY
fi

if command -v bsdtar >/dev/null; then
  untar() { bsdtar -xOf "$work/tree.tar.gz" | cat >/dev/null; }
  untar_name="bsdtar -xOf | cat"
else
  untar() { tar -xzOf "$work/tree.tar.gz" | cat >/dev/null; }
  untar_name="tar -xzOf | cat"
fi
unzip_all() { unzip -p "$1" | cat >/dev/null; }
decode_mbox() {  # every part of every message decoded, by Python's mailbox
  python3 -c 'import mailbox, sys
for message in mailbox.mbox(sys.argv[1]):
    for part in message.walk():
        part.get_payload(decode=True)' "$work/mail.mbox"
}

echo "tree: $files files, $(($(du -sb "$tree" | cut -f1) / 1048576)) MiB; zip $(($(stat -c %s \
  "$work/tree.zip") / 1048576)) MiB, tar.gz $(($(stat -c %s "$work/tree.tar.gz") / 1048576)) MiB, \
mbox of $mails mails $(($(stat -c %s "$work/mail.mbox") / 1048576)) MiB; $(nproc) cores; median of \
$runs runs"
echo
printf '  %-12s %10s   %-22s %10s %8s\n' "container" "scan s" "floor" "floor s" "ratio"
row() {  # row NAME FILE FLOOR-NAME FLOOR-COMMAND...
  local name=$1 file=$2 floor_name=$3
  shift 3
  local scan_s floor_s
  scan_s=$(timed "$scanner" --only-hidden "$file")
  floor_s=$(timed "$@")
  printf '  %-12s %10s   %-22s %10s %8s\n' "$name" "$scan_s" "$floor_name" "$floor_s" \
    "$(ratio "$scan_s" "$floor_s")"
}
row "zip" "$work/tree.zip" "unzip -p | cat" unzip_all "$work/tree.zip"
row "tar.gz" "$work/tree.tar.gz" "$untar_name" untar
row "mbox" "$work/mail.mbox" "python3 mailbox" decode_mbox
echo
echo "summary of each"
for file in tree.zip tree.tar.gz mail.mbox; do
  printf '  %-12s ' "$file"
  { "$scanner" -q --summary --only-hidden "$work/$file" 2>&1 >/dev/null || true; } | tail -1
done
echo
echo "peak memory (KiB)"
printf '  %-40s %10s\n' "zip of $files files" "$(peak_rss "$scanner" --only-hidden "$work/tree.zip")"
printf '  %-40s %10s\n' "zip of $((files * 4)) files" \
  "$(peak_rss "$scanner" --only-hidden "$work/tree4.zip")"
printf '  %-40s %10s\n' "zip of one 256 MiB picture" \
  "$(peak_rss "$scanner" --only-hidden "$work/big.zip")"
printf '  %-40s %10s\n' "the same, --hash-all (read whole twice)" \
  "$(peak_rss "$scanner" --only-hidden --hash-all "$work/big.zip")"

many=$work/archives-$archives
if [[ ! -d $many ]]; then
  mkdir -p "$many"
  python3 - "$many" "$archives" "$root/examples/hidden-message.bmp" <<'PY'
import os, sys, zipfile
folder, count, carrier = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read()
for i in range(count):
    sub = os.path.join(folder, "%03d" % (i // 1000))
    os.makedirs(sub, exist_ok=True)
    with zipfile.ZipFile(os.path.join(sub, "a%05d.zip" % i), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("note.txt", "nothing here %d" % i)
        if i % 100 == 0:
            z.writestr("DCIM/carrier.bmp", carrier)
PY
fi
echo
echo "a tree of $archives zips (one in a hundred with a carrier)"
printf '  %s\n' "$( { /usr/bin/time -f '%e s, %M KiB peak' "$scanner" -q --summary --only-hidden \
  "$many" >/dev/null || true; } 2>&1 | tr '\n' ' ')"
