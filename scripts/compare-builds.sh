#!/usr/bin/env bash
# Compares the output of two builds of vauldry-scan, byte for byte.
#
#   scripts/compare-builds.sh OLD_SCAN NEW_SCAN [WORKDIR]
#
# Builds a set of inputs once under WORKDIR (default: a temporary folder,
# removed afterwards), without mounting anything:
#   tree      the scan benchmark's tree (bench/make_tree.cpp), $COMPARE_FILES
#             files (default 2000)
#   carriers  examples/hidden-message.bmp and variants of it (copies, a
#             renamed one, one cut short, one with a comma in its name), a
#             gradient carrier (bench/make_carrier.cpp) and a text file
#   fat32     FAT32 of the carriers (mkfs.fat + mcopy), one carrier deleted
#   ntfs      NTFS (mkntfs, ntfscp): a carrier in a file's alternate data
#             stream and, through tests/support/ntfs_edit.cpp, one in a
#             folder's stream and a carrier deleted the way Windows deletes
#   ext4      ext4 of the carriers (mke2fs -d), one carrier deleted with
#             debugfs and one wiped (punched, size 0, removed): only --carve
#             finds it
#   e01       the FAT32 image as an E01 (ewfacquire -u)
#   card      the FAT32 image quick-formatted over its files: orphans, and
#             pictures only --carve finds in the free space
#   noise     noise with pictures planted at sector boundaries
#             (bench/plant_pictures.cpp): no file system, --carve finds them
# Then runs both scanners on each input with the same arguments, from
# folders of the same depth so that every relative path is the same, with
# argv[0] set to vauldry-scan, and compares, byte for byte, the standard
# output, the standard error, the exit status, the extraction folder (names
# and bytes), the HTML report and the DFXML. Per input: every format at
# -j 1 and -j 16 (and the new build's -j 1 against its -j 16), and once each
# --extract, --report, --dfxml, --carve (images; in CSV and JSON Lines) and
# --hash-all; besides, a scan with TZ=UTC and -q, one with --fat-timezone,
# one with --summary --verify, --all, --only-likely, --help and --version.
#
# WORKDIR keeps the inputs (in/) and the runs (out/) for a look afterwards;
# both folders are made anew on every run.
#
# The report and the DFXML are compared after masking what differs from run
# to run, and only that: the report's Started and Ended rows and the time in
# its footer, the DFXML's start_time and end_time; where the builds' version
# strings differ, the new one is read as the old one in the report's Program
# row and footer and in the DFXML's creator version. The summary's "read in
# N s" is masked too.
#
# One line per case: `same`, or `DIFFERS` and what differs: the first
# differing line of each side (for CSV output, the header lines of both; and
# whether the old rows equal the new ones once the old image and carving
# columns are moved after lowbit_pairs, where the new build writes them).
# Exit status: 0 when every case is the same, 1 when one differs, 2 when
# the inputs could not be made.
set -uo pipefail

if [[ $# -lt 2 || $# -gt 3 ]]; then
  echo "usage: $0 OLD_SCAN NEW_SCAN [WORKDIR]" >&2
  exit 2
fi
old_scan=$(realpath "$1")
new_scan=$(realpath "$2")
for scan in "$old_scan" "$new_scan"; do
  [[ -x $scan ]] || {
    echo "compare-builds: no scanner at $scan" >&2
    exit 2
  }
done
root=${VAULDRY_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
[[ -f $root/bench/make_tree.cpp ]] || {
  echo "compare-builds: no bench/make_tree.cpp under $root (set VAULDRY_ROOT)" >&2
  exit 2
}
files=${COMPARE_FILES:-2000}
if [[ -n ${3:-} ]]; then
  work=$(realpath -m "$3")
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
t="timeout 120"
for tool in g++ mkfs.fat mcopy mdel mke2fs debugfs mkntfs ntfscp ewfacquire; do
  command -v "$tool" >/dev/null || {
    echo "compare-builds: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
  }
done
start_seconds=$SECONDS

# --- Inputs ---------------------------------------------------------------

in=$work/in
skipped=()
make_inputs() {
  set -e
  rm -rf "$in" && mkdir -p "$in/bin"
  local tool
  for tool in make_tree make_carrier plant_pictures; do
    $t g++ -O2 -std=c++20 -o "$in/bin/$tool" "$root/bench/$tool.cpp"
  done
  $t "$in/bin/make_tree" "$in/tree" "$files"

  local c=$in/carriers sample=$root/examples/hidden-message.bmp
  mkdir -p "$c/DCIM"
  cp "$sample" "$c/hidden-message.bmp"
  cp "$sample" "$c/DCIM/copy.bmp"
  cp "$sample" "$c/DCIM/gone.bmp"
  cp "$sample" "$c/renamed.dat"
  cp "$sample" "$c/name, with comma.bmp"
  head -c 200 "$sample" >"$c/cut.bmp"  # ends before its top row
  $t "$in/bin/make_carrier" "$c/gradient.bmp" 300
  printf 'nothing to see here\n' >"$c/notes.txt"

  $t truncate -s 40M "$in/fat32.img"
  $t mkfs.fat -F 32 "$in/fat32.img" >/dev/null
  $t mcopy -s -i "$in/fat32.img" "$c"/* ::/
  $t mdel -i "$in/fat32.img" ::/DCIM/gone.bmp

  $t truncate -s 16M "$in/ntfs.img"
  $t mkntfs -q -F -f "$in/ntfs.img" >/dev/null 2>&1
  $t ntfscp -q "$in/ntfs.img" "$c/hidden-message.bmp" hidden-message.bmp
  $t ntfscp -q "$in/ntfs.img" "$c/gradient.bmp" gradient.bmp
  $t ntfscp -q "$in/ntfs.img" "$c/notes.txt" report.docx
  $t ntfscp -q -N photo.bmp "$in/ntfs.img" "$c/DCIM/copy.bmp" report.docx
  $t ntfscp -q "$in/ntfs.img" "$c/DCIM/gone.bmp" gone.bmp
  # shellcheck disable=SC2046  # the flags are words of their own
  if $t g++ -O2 -std=c++20 -o "$in/bin/ntfs_edit" "$root/tests/support/ntfs_edit.cpp" \
    $(pkg-config --cflags --libs libntfs-3g 2>/dev/null || echo -lntfs-3g) 2>"$in/ntfs_edit.log"; then
    $t "$in/bin/ntfs_edit" "$in/ntfs.img" mkdir /DCIM
    $t "$in/bin/ntfs_edit" "$in/ntfs.img" folder-stream /DCIM photo.bmp "$c/renamed.dat"
    $t "$in/bin/ntfs_edit" "$in/ntfs.img" delete /gone.bmp
  fi

  $t mke2fs -q -t ext4 -d "$c" "$in/ext4.img" 16M >/dev/null
  $t debugfs -w -R "rm /DCIM/gone.bmp" "$in/ext4.img" >/dev/null 2>&1
  $t debugfs -w -R "punch /DCIM/copy.bmp" "$in/ext4.img" >/dev/null 2>&1
  $t debugfs -w -R "sif /DCIM/copy.bmp size 0" "$in/ext4.img" >/dev/null 2>&1
  $t debugfs -w -R "rm /DCIM/copy.bmp" "$in/ext4.img" >/dev/null 2>&1

  $t ewfacquire -u -q -c none -C CASE-7 -e 'A. Examiner' -t "$in/fat32" "$in/fat32.img" >/dev/null

  cp "$in/fat32.img" "$in/card.img"
  $t mkfs.fat -F 32 "$in/card.img" >/dev/null  # a quick format over the files

  $t head -c 8M /dev/urandom >"$in/noise.raw"
  $t "$in/bin/plant_pictures" "$in/noise.raw" 30
  set +e
}
(make_inputs)  # errexit holds inside, as it would not in a condition
if [[ $? -ne 0 ]]; then
  echo "compare-builds: the inputs could not be made" >&2
  exit 2
fi
[[ -x $in/bin/ntfs_edit ]] ||
  skipped+=("ntfs: no deleted file nor folder stream (ntfs_edit did not build: see $in/ntfs_edit.log)")
echo "inputs made in $((SECONDS - start_seconds)) s under $work"

# --- Runs -----------------------------------------------------------------

old_version=$("$old_scan" --version 2>&1)
new_version=$("$new_scan" --version 2>&1)
out=$work/out
rm -rf "$out"
inputs=../../../in  # from $out/CASE/SIDE

# scan SIDE CASE [VAR=VALUE...] -- ARGS...: runs that side's scanner in
# $out/CASE/SIDE, keeping its standard output, standard error and status.
scan() {
  local side=$1 name=$2 bin
  shift 2
  local env=()
  while [[ $1 != -- ]]; do
    env+=("$1")
    shift
  done
  shift
  [[ $side == old ]] && bin=$old_scan || bin=$new_scan
  local dir=$out/$name/$side
  mkdir -p "$dir"
  (
    cd "$dir" &&
      env "${env[@]}" timeout 120 bash -c 'exec -a vauldry-scan "$0" "$@"' "$bin" "$@" \
        >stdout 2>stderr
    echo $? >status
  )
}

# mask_run DIR: the report and the DFXML with what differs run to run
# masked, beside them; the originals are left out of the comparison.
mask_run() {
  local dir=$1 file
  for file in "$dir"/report.html "$dir"/scan.xml "$dir"/stderr; do
    [[ -f $file ]] || continue
    local masked=$file.masked
    case $file in
      *.html)
        sed -E -e 's#^(<tr><th>(Started|Ended)</th><td>)[0-9: -]+ UTC(</td></tr>)$#\1TIME\3#' \
          -e 's#^(<footer class="muted"><p>Made by .* on )[0-9: -]+ UTC(\.</p></footer>)$#\1TIME\2#' \
          "$file" >"$masked"
        ;;
      *.xml)
        sed -E -e 's#^( *<(start_time|end_time)>)[^<]*(</(start_time|end_time)>)$#\1TIME\3#' \
          "$file" >"$masked"
        ;;
      */stderr)
        sed -E -e 's#( read in )[0-9]+\.[0-9]+ s#\1N s#' "$file" >"$masked"
        ;;
    esac
    if [[ $dir == */new && $old_version != "$new_version" ]]; then
      local ov=${old_version##* } nv=${new_version##* }
      case $file in
        *.html)
          sed -i -e "s#^<tr><th>Program</th><td>$new_version</td></tr>\$#<tr><th>Program</th><td>$old_version</td></tr>#" \
            -e "s#^<footer class=\"muted\"><p>Made by $new_version on #<footer class=\"muted\"><p>Made by $old_version on #" \
            "$masked"
          ;;
        *.xml) sed -i -e "s#^\\( *<version>\\)$nv\\(</version>\\)\$#\\1$ov\\2#" "$masked" ;;
      esac
    fi
  done
}

# The old CSV with the image and carving columns moved after the last one,
# where the new build writes them. Cells are moved as written, quotes and all.
move_csv_columns() {
  python3 - "$1" <<'EOF'
import sys
MOVED = ["image", "fs_offset", "inode", "deleted", "stream", "offset", "carved"]
data = open(sys.argv[1], "rb").read()
rows, row, cell, quoted, i = [], [], bytearray(), False, 0
while i < len(data):
    b = data[i:i + 1]
    if quoted:
        cell += b
        if b == b'"':
            if data[i + 1:i + 2] == b'"':  # a doubled quote inside quotes
                cell += b'"'
                i += 1
            else:
                quoted = False
    elif b == b'"':
        quoted = True
        cell += b
    elif b == b",":
        row.append(bytes(cell)); cell = bytearray()
    elif data[i:i + 2] == b"\r\n":
        row.append(bytes(cell)); rows.append(row); row, cell = [], bytearray()
        i += 1
    else:
        cell += b
    i += 1
if cell or row:
    row.append(bytes(cell)); rows.append(row)
header = [name.decode() for name in rows[0]] if rows else []
moved = [header.index(name) for name in MOVED if name in header]
kept = [k for k in range(len(header)) if k not in moved]
out = sys.stdout.buffer
for r in rows:
    if len(r) != len(header):
        sys.exit(1)
    out.write(b",".join([r[k] for k in kept] + [r[k] for k in moved]) + b"\r\n")
EOF
}

# show_line FILE LINE: that line of the file, cut to 300 bytes.
show_line() { sed -n "${2}p" "$1" | tr -d '\r' | cut -c1-300; }

status=0
# compare CASE LABEL A B: compares two run folders (every file in them, the
# report and DFXML masked) and prints the case's line.
compare() {
  local label=$2 a=$3 b=$4
  mask_run "$a"
  mask_run "$b"
  local differing
  differing=$(diff -rq -x report.html -x scan.xml -x stderr "$a" "$b" 2>&1 | head -1)
  if [[ -z $differing ]]; then
    printf '%-52s same\n' "$label"
    return
  fi
  status=1
  printf '%-52s DIFFERS\n' "$label"
  local file
  for file in stdout stderr.masked status report.html.masked scan.xml.masked; do
    [[ -f $a/$file || -f $b/$file ]] || continue
    if [[ ! -f $a/$file || ! -f $b/$file ]]; then
      printf '    %s: only on one side\n' "$file"
      continue
    fi
    cmp -s "$a/$file" "$b/$file" && continue
    local line
    line=$(cmp "$a/$file" "$b/$file" 2>&1 | sed -nE 's/.*line ([0-9]+).*/\1/p')
    [[ -n $line ]] || line=$(($(wc -l <"$a/$file") + 1))  # one is a prefix of the other
    if [[ $file == stdout ]] && head -c 5 "$a/$file" | grep -q '^path,'; then
      printf '    stdout (CSV), header of each side:\n      old: %s\n      new: %s\n' \
        "$(show_line "$a/$file" 1)" "$(show_line "$b/$file" 1)"
      [[ $line != 1 ]] && printf '    first differing line, %s:\n      old: %s\n      new: %s\n' \
        "$line" "$(show_line "$a/$file" "$line")" "$(show_line "$b/$file" "$line")"
      if command -v python3 >/dev/null && move_csv_columns "$a/$file" >"$a/stdout.moved" 2>/dev/null; then
        if cmp -s "$a/stdout.moved" "$b/$file"; then
          echo "    with the old image/carving columns moved after lowbit_pairs: same"
        else
          echo "    with the old image/carving columns moved after lowbit_pairs: still DIFFERS"
        fi
      fi
    else
      printf '    %s, line %s:\n      old: %s\n      new: %s\n' "$file" "$line" \
        "$(show_line "$a/$file" "$line")" "$(show_line "$b/$file" "$line")"
    fi
  done
  if ! diff -rq "$a/x" "$b/x" >/dev/null 2>&1 && [[ -d $a/x || -d $b/x ]]; then
    printf '    extraction folder: %s\n' "$(diff -rq "$a/x" "$b/x" 2>&1 | head -1)"
  fi
  local other
  other=$(diff -rq -x report.html -x scan.xml -x stderr -x '*.masked' -x '*.moved' -x stdout \
    -x status -x x "$a" "$b" 2>&1 | head -1)
  [[ -n $other ]] && printf '    %s\n' "$other"
}

# both CASE LABEL [VAR=VALUE...] -- ARGS...: runs both builds and compares.
both() {
  local name=$1 label=$2
  shift 2
  scan old "$name" "$@"
  scan new "$name" "$@"
  compare "$name" "$label" "$out/$name/old" "$out/$name/new"
}

# self CASE_A CASE_B LABEL: the new build's two runs against each other.
self() {
  compare "$1~$2" "$3" "$out/$1/new" "$out/$2/new"
}

# An input: a folder as a path, an image with --image (and --carve).
cases_for() {
  local input=$1 kind=$2 target=()
  if [[ $kind == folder ]]; then
    target=("$inputs/$input")
  else
    target=(--image "$inputs/$input")
  fi
  local format jobs
  for format in text jsonl csv; do
    for jobs in 1 16; do
      both "$input.$format.j$jobs" "$input: --format $format -j $jobs" -- \
        --format "$format" -j "$jobs" "${target[@]}"
    done
    self "$input.$format.j1" "$input.$format.j16" "$input: --format $format, new -j 1 = new -j 16"
  done
  both "$input.extract" "$input: --extract DIR --format csv" -- \
    --extract x --format csv "${target[@]}"
  both "$input.report" "$input: --report FILE.html" -- --report report.html "${target[@]}"
  both "$input.dfxml" "$input: --dfxml FILE.xml --format jsonl" -- \
    --dfxml scan.xml --format jsonl "${target[@]}"
  both "$input.hash-all" "$input: --hash-all --format jsonl" -- \
    --hash-all --format jsonl "${target[@]}"
  if [[ $kind == image ]]; then
    both "$input.carve.csv" "$input: --carve --format csv" -- --carve --format csv "${target[@]}"
    both "$input.carve.jsonl" "$input: --carve --format jsonl" -- \
      --carve --format jsonl "${target[@]}"
  fi
}

cases_for tree folder
cases_for carriers folder
for image in fat32.img ntfs.img ext4.img fat32.E01 card.img noise.raw; do
  cases_for "$image" image
done
# The evidence options together, on an image where carving finds pictures.
both card.evidence "card.img: --carve --extract --report --dfxml --hash-all" -- \
  --carve --extract x --report report.html --dfxml scan.xml --hash-all --format jsonl \
  --image "$inputs/card.img"
both utc "fat32.img: TZ=UTC -q --format csv" TZ=UTC -- -q --format csv --image "$inputs/fat32.img"
both fat-zone "fat32.img: --fat-timezone Europe/Berlin" -- \
  --fat-timezone Europe/Berlin --format jsonl --image "$inputs/fat32.img"
both summary "fat32.E01: --summary --verify" -- --summary --verify --image "$inputs/fat32.E01"
both all "tree: --all --format csv" -- --all --format csv "$inputs/tree"
both likely "tree + ext4.img: --only-likely" -- --only-likely "$inputs/tree" \
  --image "$inputs/ext4.img"
both help "--help" -- --help
both version "--version" -- --version

for note in "${skipped[@]}"; do
  echo "not covered: $note"
done
echo "done in $((SECONDS - start_seconds)) s"
exit "$status"
