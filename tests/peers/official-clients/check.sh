#!/usr/bin/env bash
# Checks the test peers with the engines' official clients from the npm registry: the Trino peer with
# trino-client, the ClickHouse forwarding peer with @clickhouse/client, the BigQuery peer with
# @google-cloud/bigquery (and google-auth-library), the Snowflake peer with snowflake-sdk. Run by hand (it downloads the
# clients); CI never runs it. Needs the qv_peer program: cmake --build build --target qv_peer
#   bash tests/peers/official-clients/check.sh [build dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
peer=${1:-$root/build}/tests/connectors/qv_peer
[ -x "$peer" ] || { echo "no $peer: build the qv_peer target first" >&2; exit 1; }

work=$(mktemp -d /tmp/qv-official-clients.XXXXXX)
source "$root/scripts/test-servers.sh"
# Starts a peer in the background and waits for its port: start_peer <port file> <qv_peer arguments...>
PEER_PIDS=()
start_peer() {
    local file=$1
    shift
    "$peer" "$@" --port-file "$file" &
    PEER_PIDS+=("$!")
    for _ in $(seq 1 200); do [ -s "$file" ] && return 0; sleep 0.05; done
    echo "peer did not start: $*" >&2
    return 1
}
cleanup() {
    local pid
    for pid in "${PEER_PIDS[@]}"; do kill "$pid" 2> /dev/null || true; wait "$pid" 2> /dev/null || true; done
    test_servers_stop
    rm -rf "$work"
}
trap cleanup EXIT
test_servers_start

echo "== the clients, pinned"
cp "$here"/check_*.mjs "$work/"
(cd "$work" && npm init -y > /dev/null && npm install --no-audit --no-fund trino-client@0.2.9 @clickhouse/client@1.23.1 \
    @google-cloud/bigquery@8.1.1 google-auth-library@10.9.1 snowflake-sdk@2.3.4 > npm.log)

echo "== data: two PostgreSQL databases for the Trino catalogs, one ClickHouse database"
for part in main other; do psql -q "$QV_TEST_PG_DSN" -c "CREATE DATABASE qv_official_$part"; done
psql -q "$QV_TEST_PG_DSN dbname=qv_official_main" <<'SQL'
CREATE SCHEMA sales;
CREATE TABLE sales.olap_definition (id text, definition text);
INSERT INTO sales.olap_definition VALUES ('sales', '--olap_cube sales');
CREATE TABLE sales.facts (city text, amount numeric(18,2), n bigint);
INSERT INTO sales.facts VALUES ('Berlin', 12.5, 1), (NULL, 0.1, 2), ('Köln', 1, 3), ('Paris', 2, 4), ('Rome', 3, 5);
SQL
psql -q "$QV_TEST_PG_DSN dbname=qv_official_other" -c "CREATE SCHEMA only_other"
ch() { curl -fsS -H "X-ClickHouse-User: $QV_TEST_CH_USER" -H "X-ClickHouse-Key: $QV_TEST_CH_PASSWORD" \
    "http://$QV_TEST_CH_HOST:$QV_TEST_CH_PORT/" --data-binary "$1"; }
ch "CREATE DATABASE qv_official"
ch "CREATE TABLE qv_official.olap_definition (id String, definition String) ENGINE = Memory"
ch "INSERT INTO qv_official.olap_definition VALUES ('sales', '--olap_cube sales'), ('it\\'s a \\\\ cube', 'odd one')"

echo "== Trino peer (HTTPS, Basic login) and trino-client"
start_peer "$work/trino.port" trino --catalog main="$QV_TEST_PG_DSN dbname=qv_official_main" \
    --catalog other="$QV_TEST_PG_DSN dbname=qv_official_other" --user ann --password pw --cert-dir "$work"
trino_port=$(cat "$work/trino.port")
(cd "$work" && node check_trino.mjs "$trino_port" "$work/peer-cert.pem")

echo "== ClickHouse forwarding peer and @clickhouse/client"
start_peer "$work/ch.port" clickhouse --upstream "$QV_TEST_CH_HOST:$QV_TEST_CH_PORT"
ch_port=$(cat "$work/ch.port")
(cd "$work" && node check_clickhouse.mjs "$ch_port" "$QV_TEST_CH_USER" "$QV_TEST_CH_PASSWORD" qv_official)

echo "== data: one PostgreSQL database for the BigQuery project and the Snowflake database"
psql -q "$QV_TEST_PG_DSN" -c "CREATE DATABASE qv_official_cloud"
psql -q "$QV_TEST_PG_DSN dbname=qv_official_cloud" <<'SQL'
CREATE SCHEMA sales;
CREATE SCHEMA shared;
CREATE SCHEMA zeta;
DROP SCHEMA public CASCADE;
CREATE TABLE sales.olap_definition (id text, definition text);
INSERT INTO sales.olap_definition VALUES ('sales', '--olap_cube sales'), ('it''s a \ cube', 'odd one');
CREATE TABLE sales.facts (region text, amount numeric(18,2), n bigint, d date, ok boolean);
INSERT INTO sales.facts VALUES ('Berlin', 12.5, 1, '2024-03-05', true), (NULL, 0.1, 2, '1999-12-31', false),
    ('Köln', 1, 3, '2000-01-01', NULL), ('Paris', 2, 4, '2000-01-02', true), ('Rome', 3, 5, '2000-01-03', false);
SQL

echo "== BigQuery peer (HTTPS, service-account login) and @google-cloud/bigquery"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/bq-key.pem" 2> /dev/null
openssl pkey -in "$work/bq-key.pem" -pubout -out "$work/bq-pub.pem"
start_peer "$work/bq.port" bigquery --project qv-official="$QV_TEST_PG_DSN dbname=qv_official_cloud" \
    --client-email checker@qv-official.iam.gserviceaccount.com --public-key "$work/bq-pub.pem" --cert-dir "$work" --delay 1
bq_port=$(cat "$work/bq.port")
python3 - "$work" "$bq_port" <<'PY'
import json, sys
work, port = sys.argv[1], sys.argv[2]
json.dump({"type": "service_account", "project_id": "qv-official", "private_key_id": "kid-check",
           "private_key": open(f"{work}/bq-key.pem").read(),
           "client_email": "checker@qv-official.iam.gserviceaccount.com",
           "token_uri": f"https://127.0.0.1:{port}/token"}, open(f"{work}/bq-key.json", "w"))
PY
(cd "$work" && NODE_EXTRA_CA_CERTS="$work/peer-cert.pem" node check_bigquery.mjs "$bq_port" "$work/bq-key.json")

echo "== Snowflake peer (HTTPS, password login, JSON chunks) and snowflake-sdk"
start_peer "$work/sf.port" snowflake --database QV_OFFICIAL="$QV_TEST_PG_DSN dbname=qv_official_cloud" \
    --warehouse QV_WH --account QVTEST --user ANN --password pw --cert-dir "$work" --inline-rows 2 --chunk-rows 2 \
    --delay 1
sf_port=$(cat "$work/sf.port")
(cd "$work" && NODE_EXTRA_CA_CERTS="$work/peer-cert.pem" node check_snowflake.mjs "$sf_port")
echo "== all official-client checks passed"
