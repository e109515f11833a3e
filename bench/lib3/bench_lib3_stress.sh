#!/usr/bin/env bash
# The randomised differential tests of kernel library part 3 (xarray, radix
# tree, IDR, IDA, sbitmap), structural validator after every operation, at
# ten times the counts that make test runs.
set -u
tests=@CMAKE_BINARY_DIR@/lib
status=0
for t in xarray_test radix_tree_test idr_test ida_test sbitmap_test; do
  start=$(date +%s)
  if NORVA_LIB3_STRESS=10 "$tests/$t" --gtest_brief=1 --gtest_filter='*Differential*:Allocation.*' >/dev/null 2>&1; then
    echo "  $t: randomised runs x10 passed ($(( $(date +%s) - start )) s)"
  else
    echo "  $t: FAILED (run NORVA_LIB3_STRESS=10 $tests/$t)"
    status=1
  fi
done
exit $status
