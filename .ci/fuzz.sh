#!/usr/bin/env bash
# CI stage: builds the libFuzzer targets (clang, ASan + UBSan), replays their committed corpora,
# then fuzzes each target for a bounded time. Any crash, sanitizer report, leak or timeout fails
# the stage; the failing input is printed in hex so it can be added to fuzz/corpus/<target>/.
#   .ci/fuzz.sh            every target, QZXF_FUZZ_SECONDS (default 60) seconds each
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QZXF_FUZZ_SECONDS:-60}
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Configure, build, and replay every corpus (one test per target).
cmake --workflow --preset fuzz

targets=()
for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
((${#targets[@]})) || { echo "fuzz.sh: no corpus under fuzz/corpus" >&2; exit 1; }

out=build/fuzz/runs
rm -rf "$out"
mkdir -p "$out"
status=0
for t in "${targets[@]}"; do
  exe=build/fuzz/fuzz/$t
  [ -x "$exe" ] || { echo "fuzz.sh: $exe was not built" >&2; exit 1; }
  # New inputs go to a scratch directory; the committed corpus is only read.
  mkdir -p "$out/$t.new" "$out/$t.artifacts"
  echo "--- $t: fuzzing for ${seconds}s"
  if "$exe" -max_total_time="$seconds" -timeout=20 -max_len=4096 -print_final_stats=1 \
       -artifact_prefix="$out/$t.artifacts/" "$out/$t.new" "fuzz/corpus/$t" \
       >"$out/$t.log" 2>&1; then
    grep -E '^(#[0-9]+ +DONE|Done [0-9]+ runs)' "$out/$t.log" | tail -n 1 || true
  else
    status=1
    tail -n 60 "$out/$t.log"
    for f in "$out/$t.artifacts"/*; do
      [ -f "$f" ] || continue
      echo "--- failing input $(basename "$f") ($(wc -c <"$f") bytes):"
      xxd "$f" | head -n 64
    done
  fi
  grep -E 'stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$out/$t.log" || true
done
exit "$status"
