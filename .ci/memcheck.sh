#!/usr/bin/env bash
# CI stage: runs the test executables of the memcheck preset (the default GCC RelWithDebInfo
# build without the small-object free lists, which would hide a block used after its deletion)
# under valgrind memcheck. Any invalid access, use of uninitialised memory, or definite or indirect leak is an
# error. Each executable runs as parallel GoogleTest shards to bound the time.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/memcheck/build.ninja ] || cmake --preset memcheck
cmake --build --preset memcheck

shards=${QZXF_MEMCHECK_SHARDS:-$(nproc)}
exes=()
for f in build/memcheck/tests/qzxform*_tests; do [ -x "$f" ] && exes+=("$f"); done
((${#exes[@]})) || { echo "memcheck.sh: no test executable under build/memcheck/tests" >&2; exit 1; }

out=build/memcheck/memcheck
rm -rf "$out"
mkdir -p "$out"
status=0
for exe in "${exes[@]}"; do
  name=$(basename "$exe")
  pids=()
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
      valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
        --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
        --track-origins=yes --num-callers=30 "$exe" --gtest_brief=1 \
        >"$out/$name.$i.log" 2>&1 &
    pids+=($!)
  done
  failed=0
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed=1
      echo "--- $name shard $i failed under valgrind:"
      tail -n 80 "$out/$name.$i.log"
    fi
  done
  ran=$(cat "$out/$name".*.log | sed -n 's/^\[==========\] \([0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' |
        awk '{s += $1} END {print s + 0}')
  errs=$(cat "$out/$name".*.log | sed -n 's/^==[0-9]*== ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' |
         awk '{s += $1} END {print s + 0}')
  echo "$name: $ran tests in $shards shards under memcheck, $errs errors"
  ((failed == 0)) || status=1
done
exit "$status"
