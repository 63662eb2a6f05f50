# PostgreSQL test server (sourced by scripts/test-servers.sh).
#
# postgres_start: a fresh cluster in $QV_TEST_TMP/pg, run as the `postgres` service user (the server refuses
# root), listening on 127.0.0.1 on a free port, unix socket inside the temp dir. It creates one login role
# with CREATEDB and CREATEROLE (tests make their own schemas, databases and roles) owning one database, and
# exports:
#   QV_TEST_PG_HOST, QV_TEST_PG_PORT, QV_TEST_PG_USER, QV_TEST_PG_PASSWORD, QV_TEST_PG_DB
#   QV_TEST_PG_DSN     the same as a libpq connection string
#   QV_TEST_PG_SSL_CA  the CA file that signed the server's TLS certificate (for 127.0.0.1 and localhost);
#                      the server accepts TLS and plain connections alike
# postgres_stop: fast shutdown by pid.

source "$(dirname "${BASH_SOURCE[0]}")/../server-helpers.sh"

postgres_start() {
    local root="$QV_TEST_TMP/pg" bin port try
    bin=$(pg_config --bindir) || return 1
    install -d -o postgres -g postgres -m 700 "$root" || return 1
    printf '%s\n' 'qv-pg-admin' > "$root/admin.pw"
    chown postgres "$root/admin.pw"
    runuser -u postgres -- "$bin/initdb" -D "$root/data" -U postgres --auth=scram-sha-256 \
        --pwfile="$root/admin.pw" -E UTF8 --locale=C.UTF-8 > "$root/initdb.log" 2>&1 \
        || { cat "$root/initdb.log" >&2; return 1; }
    qv_make_test_tls "$root" || { echo "postgres: cannot make TLS certificates" >&2; return 1; }
    chown postgres "$root/server.key" "$root/server.pem" && chmod 600 "$root/server.key"
    # The port is free when picked but may be taken before the server binds it: try a few.
    for try in 1 2 3 4 5; do
        port=$(qv_free_port) || return 1
        if runuser -u postgres -- "$bin/pg_ctl" -D "$root/data" -l "$root/server.log" -w -t 30 \
            -o "-p $port -c listen_addresses=127.0.0.1 -k $root -c fsync=off -c synchronous_commit=off -c max_connections=200 -c ssl=on -c ssl_cert_file=$root/server.pem -c ssl_key_file=$root/server.key" \
            start > "$root/pg_ctl.log" 2>&1; then
            break
        fi
        port=""
    done
    if [ -z "$port" ]; then
        echo "postgres: did not start" >&2
        tail -n 20 "$root/server.log" >&2
        return 1
    fi
    QV_PG_PID=$(head -1 "$root/data/postmaster.pid")

    export QV_TEST_PG_HOST=127.0.0.1 QV_TEST_PG_PORT="$port" QV_TEST_PG_USER=qvtest \
        QV_TEST_PG_PASSWORD=qvtest-pw QV_TEST_PG_DB=qvtest
    export QV_TEST_PG_SSL_CA="$root/ca.pem"
    export QV_TEST_PG_DSN="host=$QV_TEST_PG_HOST port=$QV_TEST_PG_PORT dbname=$QV_TEST_PG_DB user=$QV_TEST_PG_USER password=$QV_TEST_PG_PASSWORD"
    # pg_signal_backend: a test's DROP DATABASE ... WITH (FORCE) may have to end an autovacuum worker that
    # happens to be in its database, and only that role (or a superuser) may.
    PGPASSWORD=qv-pg-admin psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U postgres -d postgres \
        -c "CREATE ROLE $QV_TEST_PG_USER LOGIN CREATEDB CREATEROLE PASSWORD '$QV_TEST_PG_PASSWORD'" \
        -c "GRANT pg_signal_backend TO $QV_TEST_PG_USER" \
        -c "CREATE DATABASE $QV_TEST_PG_DB OWNER $QV_TEST_PG_USER" > "$root/setup.log" 2>&1 \
        || { cat "$root/setup.log" >&2; postgres_stop; return 1; }
}

postgres_stop() {
    [ -n "${QV_PG_PID:-}" ] || return 0
    kill -INT "$QV_PG_PID" 2> /dev/null || true
    local i
    for i in $(seq 1 200); do
        kill -0 "$QV_PG_PID" 2> /dev/null || break
        sleep 0.05
    done
    QV_PG_PID=""
}
