#!/usr/bin/env bash
# The randomised maple tree runs of kernel library part 4 (validator after
# every operation, reference range map), with more seeds, larger index
# spaces and ten times the counts that make test runs.
set -u
tests=@CMAKE_BINARY_DIR@/lib
start=$(date +%s)
if NORVA_LIB4_STRESS=10 "$tests/maple_tree_test" --gtest_brief=1 \
     --gtest_filter='*Randomised*:*SpanningStoresAtNodeEdges*' >/dev/null 2>&1; then
  echo "  maple_tree_test: randomised runs x10 passed ($(( $(date +%s) - start )) s)"
else
  echo "  maple_tree_test: FAILED (run NORVA_LIB4_STRESS=10 $tests/maple_tree_test)"
  exit 1
fi
