#!/usr/bin/env bash
# Makes docs/report.png, the README's picture of an HTML report: scans a small
# case (the sample picture, the same under a hostile name, a renamed carrier
# made by bench/make_carrier.cpp, a path that is gone) with --extract and
# --report, and has headless Chromium take a screenshot of the page.
#
#   scripts/report-screenshot.sh [SCANNER]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
scanner=${1:-$root/build/release/vauldry-scan}
chromium=${CHROMIUM:-chromium}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

c++ -O2 -std=c++20 -o "$work/make_carrier" "$root/bench/make_carrier.cpp"
mkdir -p "$work/case/holiday" "$work/case/scans"
cp "$root/examples/hidden-message.bmp" "$work/case/holiday/beach.bmp"
cp "$root/examples/hidden-message.bmp" "$work/case/holiday/<img src=x onerror=alert(1)>.bmp"
"$work/make_carrier" "$work/case/scans/IMG_0042.dat" 480
cd "$work"
"$scanner" -q --extract bytes --report report.html case case/gone.bmp >/dev/null || true
"$chromium" --headless --no-sandbox --disable-gpu --hide-scrollbars \
  --user-data-dir="$work/profile" --window-size=1000,2000 \
  --screenshot="$root/docs/report.png" "file://$work/report.html" 2>/dev/null
echo "wrote docs/report.png"
