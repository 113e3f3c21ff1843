# Sourced by the benchmark scripts: the working folder and the timing helpers.

# The working folder: $BENCH_DIR, kept for the next run, else a temporary one
# removed at the exit. Sets `work`.
bench_work_dir() {
  if [[ -n ${BENCH_DIR:-} ]]; then
    work=$BENCH_DIR
    mkdir -p "$work"
  else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
  fi
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

seconds() {  # seconds COMMAND...: wall time of one run, output discarded, status ignored
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null || true
  end=$(date +%s%N)
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.4f\n", (e - s) / 1e9}'
}

# Stops unless the scanner to measure is there.
require_scanner() {
  if [[ ! -x $1 ]]; then
    echo "bench: no scanner at $1; build it first (see README)" >&2
    exit 1
  fi
}

# Stops unless every tool named is on the PATH.
require_tools() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || {
      echo "bench: $tool is missing (scripts/install-deps.sh installs it)" >&2
      exit 1
    }
  done
}

# timed COMMAND...: median wall time of $runs runs. Scripts with more to do
# between runs (dropping the cache) define their own.
timed() {
  local times=() i
  for ((i = 0; i < runs; i++)); do
    times+=("$(seconds "$@")")
  done
  printf '%s\n' "${times[@]}" | median
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

# peak_rss COMMAND...: the command's peak resident memory in KiB.
peak_rss() { { /usr/bin/time -f %M "$@" 2>&1 >/dev/null || true; } | tail -1; }
