#!/usr/bin/env bash
# `make run`: starts a local PostgreSQL seeded with the demo cube, writes a settings file into the run
# directory ($QV_DEMO_DIR, default /var/tmp/quorvan-demo) and serves Quorvan from there on port 5000 until
# Ctrl-C; then stops both and removes the PostgreSQL cluster.
#
# Excel: Data > Get Data > From Analysis Services, server http://<this host>:5000/, user "demo" with
# password "demo" (role Analysts: every field) or "guest" with "guest" (role Guests: fewer fields, Germany
# only). The catalog is "demo", the cube "Sales".
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    echo "run-demo: run this as root (sudo make run): it starts PostgreSQL under its own service user" >&2
    exit 1
fi
tree=$(realpath -m "${1:-build}")
binary="$tree/quorvan"
if [ ! -x "$binary" ]; then
    echo "run-demo: $binary is not built" >&2
    exit 1
fi
if [ ! -f scripts/servers/postgres.sh ]; then
    echo "run-demo: scripts/servers/postgres.sh is missing (the PostgreSQL test server script)" >&2
    exit 1
fi
# A port held by another program is said at once, before PostgreSQL starts, in one line.
source scripts/server-helpers.sh
if ! qv_port_bindable 5000; then
    echo "run-demo: port 5000 is in use by another program (a demo still running?); stop it, then run again" >&2
    exit 1
fi

# One folder for the demo's data, reused by the next run: the PostgreSQL cluster (made afresh each run and
# removed when the run ends) and the server's run directory (settings, log, session cache), which is kept.
export QV_TEST_TMP=${QV_DEMO_DIR:-/var/tmp/quorvan-demo}
run_dir="$QV_TEST_TMP/quorvan"
server_pid=""
pg_started=""
served=""
cleanup() {
    # A server that ends by a signal makes wait fail: that must not cut the clean-up short.
    if [ -n "$server_pid" ]; then
        kill -TERM "$server_pid" 2> /dev/null || true
        wait "$server_pid" 2> /dev/null || true
    fi
    [ -n "$pg_started" ] && { postgres_stop || true; }
    rm -rf "$QV_TEST_TMP/pg"
    [ -z "$served" ] || echo "run-demo: stopped; settings, log and session cache are kept in $run_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$QV_TEST_TMP"
chmod 755 "$QV_TEST_TMP"   # the postgres service user must traverse it
rm -rf "$QV_TEST_TMP/pg"   # a cluster a killed run left behind
source scripts/servers/postgres.sh

pg_started=1
postgres_start
PGOPTIONS="-c client_min_messages=warning" PGPASSWORD="$QV_TEST_PG_PASSWORD" psql -X -q -v ON_ERROR_STOP=1 -h "$QV_TEST_PG_HOST" -p "$QV_TEST_PG_PORT" \
    -U "$QV_TEST_PG_USER" -d "$QV_TEST_PG_DB" -f tests/fixtures/demo/demo.sql > "$QV_TEST_TMP/demo-load.log"

mkdir -p "$run_dir/setting" "$run_dir/program"
# The session cache in program/ holds live session ids: the service user's alone.
chmod 700 "$run_dir/program"
# The session cache and the admin page's files live in the program directory.
[ -d "$tree/static" ] && cp -r "$tree/static" "$run_dir/program/"
python3 - "$run_dir/setting/settings.json" <<'EOF'
import json, os, sys
settings = {
    "SERVER_DB": "Greenplum",
    "CREDENTIAL_DB": {
        "host": os.environ["QV_TEST_PG_HOST"],
        "port": int(os.environ["QV_TEST_PG_PORT"]),
        "dbname": os.environ["QV_TEST_PG_DB"],
        "user": os.environ["QV_TEST_PG_USER"],
        "password": os.environ["QV_TEST_PG_PASSWORD"],
        "sslmode": "prefer",
    },
    "WRITE_LOG": False,
    "MAX_ROWS": 100000,
    "CONVERT_FIELDS_TO_STRING": True,
    "USERS": {"demo": "demo", "guest": "guest"},
    "USER_GROUPS": {"demo": ["sales", "admins"], "guest": ["guests"]},
    "ADMIN_GROUPS": ["admins"],
    "CREDENTIAL_ACTIVE_DIRECTORY": {"server_address": "", "username": "", "domain_full": "", "password": "",
                                    "access_groups": []},
    "LDAP_CACHE_TIMEOUT": 600,
}
with open(sys.argv[1], "w", encoding="utf-8") as f:
    json.dump(settings, f, indent=2, ensure_ascii=False)
EOF

echo "run-demo: PostgreSQL on $QV_TEST_PG_HOST:$QV_TEST_PG_PORT (database $QV_TEST_PG_DB, schema demo)"
cd "$run_dir"
# The server logs "Serving on ..." once it holds the port; only then is the demo said to serve. The log of
# the day may hold earlier runs' lines, so a new one is waited for.
serving_lines() { cat log/*_app.txt 2> /dev/null | grep -c "Serving on" || true; }
before=$(serving_lines)
QV_PROGRAM_DIR="$run_dir/program" "$binary" &
server_pid=$!
while [ "$(serving_lines)" = "$before" ]; do
    if ! kill -0 "$server_pid" 2> /dev/null; then
        server_pid=""
        echo "run-demo: the server did not start (the reason is above; its log is in $run_dir/log)" >&2
        exit 1
    fi
    sleep 0.2
done
served=1
echo "run-demo: serving http://0.0.0.0:5000/ from $run_dir (users demo/demo and guest/guest); Ctrl-C stops"
wait "$server_pid"
