#!/usr/bin/env bash
# scripts/ctest-tree.sh on two tiny CTest trees: a golden-update switch left in the environment does not
# reach the tests, and a tree without tests fails.
set -euo pipefail
runner="$(dirname "$0")/../../scripts/ctest-tree.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/golden" "$work/empty"
cat > "$work/golden/CTestTestfile.cmake" <<'CTEST'
add_test(golden_switch_is_clear "/bin/sh" "-c" "test -z \"$QV_UPDATE_GOLDEN\"")
CTEST
: > "$work/empty/CTestTestfile.cmake"

if ! QV_UPDATE_GOLDEN=1 bash "$runner" "$work/golden" > "$work/golden.log" 2>&1; then
    cat "$work/golden.log"
    echo "FAIL: QV_UPDATE_GOLDEN reached the tests"
    exit 1
fi
if bash "$runner" "$work/empty" > "$work/empty.log" 2>&1; then
    cat "$work/empty.log"
    echo "FAIL: a tree without tests passed"
    exit 1
fi
echo "ok"
