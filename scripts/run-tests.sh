#!/usr/bin/env bash
# Starts the test servers once, runs ctest in every build tree given, stops the servers.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -gt 0 ] || set -- build

source scripts/test-servers.sh
trap test_servers_stop EXIT
trap 'exit 130' INT TERM
test_servers_start

status=0
for tree in "$@"; do
    echo "=== ctest in $tree"
    bash scripts/ctest-tree.sh "$tree" || status=1
done
exit $status
