#!/usr/bin/env bash
# Runs the host and front-end tests (the HTTP server, logins, the XMLA entry, Discover end to end on the
# test PostgreSQL) under ThreadSanitizer, in build-tsan. Any race report fails the run. By hand (`make tsan`):
# a third full build tree is more than `make test` should spend.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${TSAN_TREE:-build-tsan}
binaries=(host_test host_ldap_test xmla_test xmla_discover_pg_test)
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_SANITIZE_THREAD=ON \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache > /dev/null
cmake --build "$tree" -j "${JOBS:-$(nproc)}" --target "${binaries[@]}"

source scripts/test-servers.sh
trap test_servers_stop EXIT
trap 'exit 130' INT TERM
test_servers_start

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
status=0
for b in "${binaries[@]}"; do
    path=$(find "$tree/tests" -name "$b" -type f -executable | head -1)
    start=$(date +%s)
    if "$path" > "$tree/$b.log" 2>&1; then
        echo "tsan $b: passed in $(( $(date +%s) - start ))s ($(grep -c '^\[       OK \]' "$tree/$b.log" || true) cases)"
    else
        status=1
        echo "tsan $b: FAILED (log $tree/$b.log)"
        grep -A40 -m1 'WARNING: ThreadSanitizer' "$tree/$b.log" || tail -40 "$tree/$b.log"
    fi
done
exit $status
