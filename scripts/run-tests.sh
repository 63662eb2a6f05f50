#!/usr/bin/env bash
# Starts the test servers once, runs ctest in every build tree given, stops the servers.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- build

source scripts/test-servers.sh
test_servers_start
trap test_servers_stop EXIT

status=0
for tree in "$@"; do
    echo "=== ctest in $tree"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ctest --test-dir "$tree" --output-on-failure -j "$(nproc)" || status=1
done
exit $status
