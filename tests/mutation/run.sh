#!/usr/bin/env bash
# Planted faults: applies each fault of faults.tsv to the library alone, rebuilds the C++ and C
# tests, runs them, and lists the tests that fail. A fault that no test catches is a gap in the
# suite. Run by hand (it takes about a quarter of an hour), not by CI:
#
#   tests/mutation/run.sh               every fault
#   tests/mutation/run.sh 3 17          faults 3 and 17 (their numbers in the table)
#
# The build is build/mutation (release with debug info, no Python, benchmark or examples). The
# randomized tests run with QZXF_SEED=1 unless QZXF_SEED is set. The table goes to stdout and to
# build/mutation/faults.txt; the library's files are restored after each fault, also on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=$ROOT/build/mutation
export QZXF_SEED=${QZXF_SEED:-1}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZXF_BUILD_PYTHON=OFF \
  -DQZXF_BUILD_BENCH=OFF -DQZXF_BUILD_EXAMPLES=OFF -DQZXF_INSTALL=OFF >/dev/null

SAVED=$(mktemp -d "${TMPDIR:-/tmp}/qzxf-mutation.XXXXXX")
current=""
restore() {
  if [ -n "$current" ]; then cp "$SAVED/file" "$current"; fi
  current=""
}
trap 'restore; rm -rf "$SAVED"' EXIT

# The tests that fail in $BUILD, one name a line: GoogleTest's failed tests, or an executable's
# name when it fails without naming one (a crash, a timeout, a C test).
FAILED='^\[  FAILED  \] \([A-Za-z_0-9/]*\.[A-Za-z_0-9/]*\)'
SHARDS=$(nproc)
failing_tests() {
  local exe name i rc
  local -A pids=()
  # Every GoogleTest program in as many shards as there are processors, the C tests beside them.
  for exe in "$BUILD"/tests/qzxform_tests "$BUILD"/tests/qzxform_internal_tests; do
    name=$(basename "$exe")
    for ((i = 0; i < SHARDS; i++)); do
      GTEST_TOTAL_SHARDS=$SHARDS GTEST_SHARD_INDEX=$i timeout 600 "$exe" </dev/null \
        >"$SAVED/$name.$i" 2>&1 &
      pids[$name.$i]=$!
    done
  done
  for exe in "$BUILD"/tests/*_c_test; do
    timeout 600 "$exe" </dev/null >"$SAVED/$(basename "$exe")" 2>&1 &
    pids[$(basename "$exe")]=$!
  done
  : >"$SAVED/failed"
  for name in "${!pids[@]}"; do
    rc=0
    wait "${pids[$name]}" || rc=$?
    ((rc != 0)) || continue
    if grep -q "$FAILED" "$SAVED/$name"; then
      # A parameterized test once, without its instantiation's prefix and parameter.
      sed -n "s/$FAILED.*/\\1/p" "$SAVED/$name" | sed 's|^[A-Za-z_0-9]*/||; s|/[0-9]*$||'
    else
      echo "${name%.*}(exit $rc)"
    fi >>"$SAVED/failed"
  done
  sort -u "$SAVED/failed"
}

cmake --build "$BUILD" >/dev/null
before=$(failing_tests)
[ -z "$before" ] || { echo "run.sh: tests fail without a fault:" >&2; echo "$before" >&2; exit 1; }

report=$BUILD/faults.txt
: >"$report"
n=0
missed=0
while IFS= read -r line; do
  [[ -z "$line" || "$line" == \#* ]] && continue
  # Split at tabs by hand: read would merge the two tabs around an empty replacement.
  file=${line%%$'\t'*} line=${line#*$'\t'}
  old=${line%%$'\t'*} line=${line#*$'\t'}
  new=${line%%$'\t'*} what=${line#*$'\t'}
  n=$((n + 1))
  if (($#)) && [[ " $* " != *" $n "* ]]; then continue; fi
  cp "$file" "$SAVED/file"
  current=$file
  count=$(OLD=$(printf '%b' "$old") perl -0ne '$n = () = /\Q$ENV{OLD}\E/g; print $n' "$file")
  if [ "$count" != 1 ]; then
    echo "run.sh: fault $n ($what): its text occurs $count times in $file" >&2
    exit 1
  fi
  OLD=$(printf '%b' "$old") NEW=$(printf '%b' "$new") perl -0pi -e 's/\Q$ENV{OLD}\E/$ENV{NEW}/' "$file"
  if ! cmake --build "$BUILD" </dev/null >"$SAVED/build.log" 2>&1; then
    tail -n 20 "$SAVED/build.log" >&2
    echo "run.sh: fault $n ($what) does not build" >&2
    exit 1
  fi
  caught=$(failing_tests | tr '\n' ' ')
  restore
  if [ -z "$caught" ]; then
    caught="NOT CAUGHT"
    missed=$((missed + 1))
  fi
  printf '%2d  %s (%s)\n    caught by: %s\n' "$n" "$what" "$file" "$caught" | tee -a "$report"
done <tests/mutation/faults.tsv
cmake --build "$BUILD" >/dev/null
echo "$missed of the faults run were not caught; the table is in $report"
