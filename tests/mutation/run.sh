#!/usr/bin/env bash
# Planted faults: applies each fault of faults.tsv to the library, its C interface or its Python
# module, rebuilds the C++ and C tests and the module, runs them and the Python tests, and lists
# the tests that fail. A fault that no test catches is a gap in the suite; the gaps that are known
# are listed, each with the reason, in known_gaps.tsv. Run by hand (it takes about a quarter of an
# hour on all cores), not by CI:
#
#   tests/mutation/run.sh               every fault
#   tests/mutation/run.sh 3 17          faults 3 and 17 (their numbers in the table)
#
# Exit status: 0 when every fault run was caught or is a known gap, 1 when a fault outside the
# known gaps went uncaught, when a known gap was caught after all (remove it from the list), or
# when the run itself failed (a fault whose text is not found once, a build that breaks).
#
# The build is build/mutation (release with debug info and the Python module for Debian's
# /usr/bin/python3, no benchmark or examples). The randomized tests run with QZXF_SEED=1 unless
# QZXF_SEED is set. The table goes to stdout and to build/mutation/faults.txt; the files are
# restored after each fault, also on Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=$ROOT/build/mutation
PYTHON=/usr/bin/python3
export QZXF_SEED=${QZXF_SEED:-1}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZXF_BUILD_PYTHON=ON \
  -DPython_EXECUTABLE=$PYTHON -DQZXF_BUILD_BENCH=OFF -DQZXF_BUILD_EXAMPLES=OFF \
  -DQZXF_INSTALL=OFF >/dev/null

# The known gaps: a fault's description (the table's last field), a tab, why no test catches it.
declare -A gaps=()
while IFS=$'\t' read -r what why; do
  [[ -z "$what" || "$what" == \#* ]] && continue
  [ -n "$why" ] || { echo "run.sh: known gap \"$what\" says not why" >&2; exit 1; }
  gaps[$what]=$why
done <tests/mutation/known_gaps.tsv
declare -A faults=()
while IFS= read -r what; do
  faults[$what]=1
done < <(awk -F'\t' '!/^#/ && NF { print $NF }' tests/mutation/faults.tsv)
for what in "${!gaps[@]}"; do
  [ -n "${faults[$what]+set}" ] || {
    echo "run.sh: known gap \"$what\" is no fault of faults.tsv" >&2
    exit 1
  }
done

SAVED=$(mktemp -d "${TMPDIR:-/tmp}/qzxf-mutation.XXXXXX")
current=""
restore() {
  if [ -n "$current" ]; then cp "$SAVED/file" "$current"; fi
  current=""
}
trap 'restore; rm -rf "$SAVED"' EXIT

# The tests that fail in $BUILD, one name a line: GoogleTest's failed tests, pytest's as
# file::test, or a program's name when it fails without naming one (a crash, a timeout, a C test,
# a module that does not import).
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
  (cd "$SAVED" && PYTHONPATH="$BUILD/python" PYTHONDONTWRITEBYTECODE=1 timeout 600 "$PYTHON" \
    -m pytest -q -p no:cacheprovider -c "$ROOT/python/tests/pytest.ini" "$ROOT/python/tests" \
    </dev/null >"$SAVED/pytest" 2>&1) &
  pids[pytest]=$!
  : >"$SAVED/failed"
  for name in "${!pids[@]}"; do
    rc=0
    wait "${pids[$name]}" || rc=$?
    ((rc != 0)) || continue
    if [ "$name" = pytest ] && grep -q '^FAILED ' "$SAVED/$name"; then
      # A parametrized test once, without its parameters.
      sed -n 's|^FAILED [^ ]*/\([^/ ]*::[A-Za-z_0-9]*\).*|\1|p' "$SAVED/$name"
    elif grep -q "$FAILED" "$SAVED/$name"; then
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
known=0
stale=0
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
  if [ -z "$caught" ] && [ -n "${gaps[$what]+set}" ]; then
    caught="not caught, a known gap: ${gaps[$what]}"
    known=$((known + 1))
  elif [ -z "$caught" ]; then
    caught="NOT CAUGHT"
    missed=$((missed + 1))
  elif [ -n "${gaps[$what]+set}" ]; then
    caught="$caught(listed as a known gap: remove it from known_gaps.tsv)"
    stale=$((stale + 1))
  fi
  printf '%2d  %s (%s)\n    caught by: %s\n' "$n" "$what" "$file" "$caught" | tee -a "$report"
done <tests/mutation/faults.tsv
cmake --build "$BUILD" >/dev/null
echo "$missed of the faults run were not caught outside the known gaps, $known were known gaps," \
  "$stale known gaps were caught; the table is in $report"
[ "$missed" = 0 ] && [ "$stale" = 0 ]
