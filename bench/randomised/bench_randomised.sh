#!/usr/bin/env bash
# The randomised differential suites (xarray, radix tree, IDR, IDA, scalable
# bitmaps, maple tree), structural validator after every operation, run with
# NORVA_STRESS=10: ten times the operations, or more seeds, rounds and
# larger index spaces, than make test runs.
set -u
tests=@CMAKE_BINARY_DIR@/lib
status=0
run() {
  local t=$1 filter=$2 start
  start=$(date +%s)
  if NORVA_STRESS=10 "$tests/$t" --gtest_brief=1 --gtest_filter="$filter" >/dev/null 2>&1; then
    echo "  $t: randomised runs x10 passed ($(( $(date +%s) - start )) s)"
  else
    echo "  $t: FAILED (run NORVA_STRESS=10 $tests/$t --gtest_filter='$filter')"
    status=1
  fi
}
for t in xarray/xarray_test radix_tree_test idr/idr_test idr/ida_test sbitmap_test; do
  run "$t" '*Differential*:Allocation.*'
done
run maple/maple_tree_test '*Randomised*:*SpanningStoresAtNodeEdges*'
exit $status
