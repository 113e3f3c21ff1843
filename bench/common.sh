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
