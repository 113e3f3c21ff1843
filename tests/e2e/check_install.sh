#!/usr/bin/env bash
# Installs a build tree to a temporary prefix and checks what lands there, and
# that the man page renders without a warning.
#   check_install.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/vauldry-detector bin/vauldry-scan share/man/man1/vauldry-detector.1 \
  share/man/man1/vauldry-scan.1 \
  share/doc/vauldry-detector/README.md share/doc/vauldry-detector/LICENSE; do
  [[ -f $prefix/$file ]] || { echo "missing: $file"; exit 1; }
done
[[ -x $prefix/bin/vauldry-detector ]] || { echo "not executable: bin/vauldry-detector"; exit 1; }
"$prefix/bin/vauldry-detector" "$source/examples/hidden-message.bmp" |
  grep -x 'length of embedded data: 53' >/dev/null || { echo "installed tool gave the wrong verdict"; exit 1; }
status=0
"$prefix/bin/vauldry-scan" "$source/examples" >"$prefix/scan.out" || status=$?
[[ $status -eq 1 ]] && grep -q ': hidden (likely), length 53: ' "$prefix/scan.out" ||
  { echo "installed scanner gave the wrong finding (status $status)"; exit 1; }

for page in vauldry-detector vauldry-scan; do
  warnings=$(groff -man -Tutf8 -ww "$prefix/share/man/man1/$page.1" 2>&1 >/dev/null)
  [[ -z $warnings ]] || { echo "man page warnings, $page:"; echo "$warnings"; exit 1; }
done

# The scanner's --help and its man page name the same options.
options() { grep -oE -- '--[a-z][a-z0-9-]+' | sort -u; }
from_help=$("$prefix/bin/vauldry-scan" --help | options)
from_man=$(groff -man -Tascii -P-cbou "$prefix/share/man/man1/vauldry-scan.1" 2>/dev/null |
  sed -n '/^OPTIONS/,/^VERDICTS/p' | options)
[[ $from_help == "$from_man" ]] ||
  { echo "--help and the man page differ:"; diff <(echo "$from_help") <(echo "$from_man"); exit 1; }
echo "install layout and man pages: ok"
