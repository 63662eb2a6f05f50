#!/usr/bin/env bash
# scripts/run-demo.sh (`make run`) says it serves only once the server holds port 5000:
#   - port 5000 already taken: one line, the reason, and no "serving" line; no PostgreSQL is started;
#   - a server that stops before binding (a program that took the port in between): no "serving" line, the
#     run fails and removes its PostgreSQL cluster;
#   - a server that binds: the "serving" line comes after the server said so.
# Usage: run_demo_port_test.sh BUILD_TREE (the tree whose quorvan the first case runs).
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
tree=${1:?usage: $0 BUILD_TREE}
work=$(mktemp -d)
holder=""
demo=""
cleanup() {
    [ -z "$holder" ] || kill "$holder" 2> /dev/null || true
    [ -z "$demo" ] || kill -TERM "$demo" 2> /dev/null || true
    wait 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"   # the postgres service user traverses it to its cluster
fail() { echo "--- output:"; cat "$work/out" 2> /dev/null || true; echo "FAIL: $*"; exit 1; }

source "$repo/scripts/server-helpers.sh"
port_free() { qv_port_bindable 5000; }

# 1. Port 5000 taken (by this test, or already by another program: taken either way).
python3 -c '
import socket, time
s = socket.socket()
try:
    s.bind(("127.0.0.1", 5000))
    s.listen()
except OSError:
    pass
time.sleep(600)
' &
holder=$!
for _ in $(seq 50); do port_free || break; sleep 0.1; done
port_free && fail "could not take port 5000 for the test"
if QV_DEMO_DIR="$work/taken" bash "$repo/scripts/run-demo.sh" "$tree" > "$work/out" 2>&1; then
    fail "run-demo succeeded with port 5000 taken"
fi
grep -qi "serving" "$work/out" && fail "a serving line while port 5000 was taken"
[ "$(wc -l < "$work/out")" -eq 1 ] || fail "more than one line for a taken port"
grep -q "port 5000 is in use" "$work/out" || fail "the line does not name the port"
[ ! -e "$work/taken/pg" ] || fail "PostgreSQL was started although the port was taken"
kill "$holder"
wait "$holder" 2> /dev/null || true
holder=""

# The next cases need port 5000 free while the demo starts; a server of these fakes never binds it.
for _ in $(seq 100); do port_free && break; sleep 0.1; done
port_free || fail "port 5000 is taken by another program; these cases need it free"

# 2. A server that fails at its bind, as the real one does when the port went in the meantime.
mkdir -p "$work/fails"
cat > "$work/fails/quorvan" <<'SH'
#!/bin/sh
echo "Start-up failed: cannot bind 0.0.0.0:5000 (Address already in use)" >&2
exit 1
SH
chmod 755 "$work/fails/quorvan"
if QV_DEMO_DIR="$work/demo-fails" bash "$repo/scripts/run-demo.sh" "$work/fails" > "$work/out" 2>&1; then
    fail "run-demo succeeded although the server did not start"
fi
grep -qi "serving" "$work/out" && fail "a serving line from a server that never bound its port"
grep -q "run-demo: the server did not start" "$work/out" || fail "no reason given"
[ ! -e "$work/demo-fails/pg" ] || fail "the PostgreSQL cluster was left behind"

# 3. A server that binds after a while: the serving line comes after the server's own.
mkdir -p "$work/binds"
cat > "$work/binds/quorvan" <<'SH'
#!/bin/sh
sleep 1
mkdir -p log
echo "bound" > bound
echo "2026-01-01 00:00:00,000 INFO Serving on http://0.0.0.0:5000" >> "log/$(date +%F)_app.txt"
exec sleep 600
SH
chmod 755 "$work/binds/quorvan"
QV_DEMO_DIR="$work/demo-binds" bash "$repo/scripts/run-demo.sh" "$work/binds" > "$work/out" 2>&1 &
demo=$!
for _ in $(seq 600); do grep -q "run-demo: serving" "$work/out" && break; sleep 0.1; done
grep -q "run-demo: serving" "$work/out" || fail "no serving line after the server bound its port"
[ -e "$work/demo-binds/quorvan/bound" ] || fail "the serving line came before the server bound its port"
kill -TERM "$demo"
wait "$demo" 2> /dev/null || true
demo=""
[ ! -e "$work/demo-binds/pg" ] || fail "the PostgreSQL cluster was left behind"
echo "ok"
