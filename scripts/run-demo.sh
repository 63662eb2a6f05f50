#!/usr/bin/env bash
# `make run`: starts a local PostgreSQL seeded with the demo cube, writes a settings file into a fresh run
# directory and serves Quorvan from there on port 5000 until Ctrl-C; then stops both.
#
# Excel: Data > Get Data > From Analysis Services, server http://<this host>:5000/, user "demo" with
# password "demo" (role Analysts: every field) or "guest" with "guest" (role Guests: fewer fields, Germany
# only). The catalog is "demo", the cube "Sales".
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
tree=${1:-build}
binary="$repo/$tree/quorvan"
if [ ! -x "$binary" ]; then
    echo "run-demo: $binary is not built" >&2
    exit 1
fi
if [ ! -f scripts/servers/postgres.sh ]; then
    echo "run-demo: scripts/servers/postgres.sh is missing (the PostgreSQL test server script)" >&2
    exit 1
fi

export QV_TEST_TMP
QV_TEST_TMP=$(mktemp -d /tmp/quorvan-run.XXXXXX)
chmod 755 "$QV_TEST_TMP"   # the postgres service user must traverse it
source scripts/servers/postgres.sh

server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill -TERM "$server_pid" 2> /dev/null && wait "$server_pid" 2> /dev/null
    postgres_stop || true
    echo "run-demo: stopped; the run directory $QV_TEST_TMP is kept (log/ and setting/)"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

postgres_start
PGOPTIONS="-c client_min_messages=warning" PGPASSWORD="$QV_TEST_PG_PASSWORD" psql -X -q -v ON_ERROR_STOP=1 -h "$QV_TEST_PG_HOST" -p "$QV_TEST_PG_PORT" \
    -U "$QV_TEST_PG_USER" -d "$QV_TEST_PG_DB" -f tests/fixtures/demo/demo.sql > "$QV_TEST_TMP/demo-load.log"

run_dir="$QV_TEST_TMP/quorvan"
mkdir -p "$run_dir/setting" "$run_dir/program"
# The session cache and the admin page's files live in the program directory; a fresh one per run.
[ -d "$repo/$tree/static" ] && cp -r "$repo/$tree/static" "$run_dir/program/"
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
echo "run-demo: serving http://0.0.0.0:5000/ from $run_dir (users demo/demo and guest/guest); Ctrl-C stops"
cd "$run_dir"
QV_PROGRAM_DIR="$run_dir/program" "$binary" &
server_pid=$!
wait "$server_pid"
