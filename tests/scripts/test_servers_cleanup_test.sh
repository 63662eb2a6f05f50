#!/usr/bin/env bash
# scripts/run-tests.sh when a test server fails to start after another one started: it fails, and leaves
# neither a server process nor a temp folder behind.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"   # the service users traverse it to their data folders
mkdir "$work/servers" "$work/tmp"
chmod 755 "$work/tmp"

# A real PostgreSQL starts first, then a server that cannot start.
printf 'source %q\n' "$repo/scripts/servers/postgres.sh" > "$work/servers/a_postgres.sh"
cat >> "$work/servers/a_postgres.sh" <<'SH'
a_postgres_start() { postgres_start; }
a_postgres_stop() { postgres_stop; }
SH
cat > "$work/servers/b_broken.sh" <<'SH'
b_broken_start() { echo "broken: cannot start" >&2; return 1; }
b_broken_stop() { :; }
SH

if QV_SERVERS_DIR="$work/servers" TMPDIR="$work/tmp" bash "$repo/scripts/run-tests.sh" "$work/no-tree" \
    > "$work/run.log" 2>&1; then
    cat "$work/run.log"
    echo "FAIL: run-tests.sh succeeded although a server did not start"
    exit 1
fi
grep -q "test-servers: b_broken did not start" "$work/run.log" || { cat "$work/run.log"; echo "FAIL: no reason given"; exit 1; }
if [ -n "$(ls -A "$work/tmp")" ]; then
    ls -la "$work/tmp"
    echo "FAIL: the temp folder was left behind"
    exit 1
fi
if pgrep -f "$work/tmp" > /dev/null; then
    ps -o pid,args -p "$(pgrep -d, -f "$work/tmp")"
    echo "FAIL: a server process was left running"
    exit 1
fi
echo "ok"
