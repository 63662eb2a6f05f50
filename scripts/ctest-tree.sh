#!/usr/bin/env bash
# Runs the whole test suite of one build tree: what `make test` runs in each tree, after the test servers
# are up. A full run compares, it never rewrites: QV_UPDATE_GOLDEN (set only on purpose, with a filter) is
# cleared, and a tree that selects no test fails instead of passing.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 BUILD_TREE" >&2; exit 2; }
unset QV_UPDATE_GOLDEN
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec ctest --test-dir "$1" --output-on-failure --no-tests=error -j "$(nproc)"
