#!/usr/bin/env bash
# The second opinion's thresholds, fitted and measured on a corpus built from
# what Debian ships (bench/plausibility.py says how): false alarms kept and
# carriers lost per class of picture, on the held-out half of the sources.
# Large and slow: not part of CI.
#
#   bench/plausibility.sh [SCANNER]
#
# Needs python3-skimage, python3-pil, gnome-backgrounds and desktop-base
# (apt-get install them), and Chromium for the screenshots (skipped
# without it). $BENCH_DIR keeps the corpus for the next run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
scanner=${1:-$root/build/release/vauldry-scan}
require_scanner "$scanner"
bench_work_dir
python=/usr/bin/python3  # Debian's, which has the packages above
"$python" -c 'import numpy, PIL, skimage' 2>/dev/null || {
  echo "bench: install python3-skimage and python3-pil" >&2
  exit 1
}

# Screenshots of documentation pages, as a screen shows them.
browser=$(command -v chromium || command -v chromium-browser || true)
mkdir -p "$work/shots"
if [[ -n $browser && -z $(ls -A "$work/shots") ]]; then
  find /usr/share/doc -name '*.html' | sort | awk 'NR % 4 == 1' | head -60 |
    while read -r page; do
      timeout 30 "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
        --window-size=1024,768 --user-data-dir="$work/profile" \
        --screenshot="$work/shots/$(echo "$page" | md5sum | cut -c1-12).png" \
        "file://$page" >/dev/null 2>&1 || true
    done
fi
rm -rf "$work/corpus"
"$python" "$root/bench/plausibility.py" "$scanner" "$work"
