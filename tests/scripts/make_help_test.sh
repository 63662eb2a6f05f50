#!/usr/bin/env bash
# A bare `make` (as root or not) prints the commands and what each does, and starts nothing.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
out=$(make --no-print-directory -C "$repo" 2>&1) || { echo "$out"; echo "FAIL: a bare make failed"; exit 1; }
for want in "make run " "make test " "port 5000"; do
    grep -qF -- "$want" <<< "$out" || { echo "$out"; echo "FAIL: a bare make does not mention \"$want\""; exit 1; }
done
dry=$(make --no-print-directory -n -C "$repo")
if grep -vq '^echo ' <<< "$dry"; then
    echo "$dry"
    echo "FAIL: a bare make runs more than its help lines"
    exit 1
fi
echo "ok"
