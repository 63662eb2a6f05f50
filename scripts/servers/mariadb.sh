# MariaDB test server (sourced by scripts/test-servers.sh); it stands in for StarRocks, which speaks the
# same MySQL protocol.
#
# mariadb_start: a fresh data dir in $QV_TEST_TMP/my, the server dropping to the `mysql` service user,
# listening on 127.0.0.1 on a free port, socket inside the temp dir, utf8mb4 with the binary collation
# (case-sensitive comparisons, as on StarRocks). It creates one user with all privileges on every database
# (tests make their own databases) and one database, and exports:
#   QV_TEST_MY_HOST, QV_TEST_MY_PORT, QV_TEST_MY_USER, QV_TEST_MY_PASSWORD, QV_TEST_MY_DB
#   QV_TEST_MY_SSL_CA  the CA file that signed the server's TLS certificate (for 127.0.0.1 and localhost);
#                      the server accepts TLS and plain connections alike
# mariadb_stop: SIGTERM by pid, then waits for the server to end.

source "$(dirname "${BASH_SOURCE[0]}")/../server-helpers.sh"

# Alive and not a zombie (a dead child stays visible to kill -0 until it is reaped).
_qv_my_alive() { [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status"; }

_qv_my_root() { mariadb --no-defaults -S "$QV_TEST_TMP/my/sock" -u root "$@"; }

mariadb_start() {
    local root="$QV_TEST_TMP/my" port try i ready
    install -d -o mysql -g mysql -m 750 "$root" || return 1
    mariadb-install-db --no-defaults --user=mysql --datadir="$root/data" \
        --auth-root-authentication-method=normal --skip-test-db > "$root/install.log" 2>&1 \
        || { cat "$root/install.log" >&2; return 1; }
    qv_make_test_tls "$root" || { echo "mariadb: cannot make TLS certificates" >&2; return 1; }
    chown mysql "$root/server.key" "$root/server.pem" && chmod 600 "$root/server.key" && chmod 644 "$root/ca.pem"
    # The port is free when picked but may be taken before the server binds it: try a few.
    for try in 1 2 3 4 5; do
        port=$(qv_free_port) || return 1
        mariadbd --no-defaults --user=mysql --datadir="$root/data" --port="$port" --bind-address=127.0.0.1 \
            --socket="$root/sock" --pid-file="$root/pid" --log-error="$root/error.log" --skip-name-resolve \
            --character-set-server=utf8mb4 --collation-server=utf8mb4_bin --innodb-buffer-pool-size=64M \
            --skip-log-bin --max-connections=300 \
            --ssl-ca="$root/ca.pem" --ssl-cert="$root/server.pem" --ssl-key="$root/server.key" > /dev/null 2>&1 &
        QV_MY_PID=$!
        ready=""
        for i in $(seq 1 600); do
            if _qv_my_root -e 'SELECT 1' > /dev/null 2>&1; then ready=1; break; fi
            _qv_my_alive "$QV_MY_PID" || break
            sleep 0.05
        done
        [ -n "$ready" ] && break
        kill "$QV_MY_PID" 2> /dev/null || true
        wait "$QV_MY_PID" 2> /dev/null || true
        QV_MY_PID=""
    done
    if [ -z "$ready" ]; then
        echo "mariadb: did not start" >&2
        tail -n 20 "$root/error.log" >&2
        return 1
    fi

    export QV_TEST_MY_HOST=127.0.0.1 QV_TEST_MY_PORT="$port" QV_TEST_MY_USER=qvtest \
        QV_TEST_MY_PASSWORD=qvtest-pw QV_TEST_MY_DB=qvtest
    export QV_TEST_MY_SSL_CA="$root/ca.pem"
    _qv_my_root -e "CREATE DATABASE $QV_TEST_MY_DB;
        CREATE USER '$QV_TEST_MY_USER'@'127.0.0.1' IDENTIFIED BY '$QV_TEST_MY_PASSWORD';
        GRANT ALL PRIVILEGES ON *.* TO '$QV_TEST_MY_USER'@'127.0.0.1'" > "$root/setup.log" 2>&1 \
        || { cat "$root/setup.log" >&2; mariadb_stop; return 1; }
}

mariadb_stop() {
    [ -n "${QV_MY_PID:-}" ] || return 0
    kill "$QV_MY_PID" 2> /dev/null || true
    wait "$QV_MY_PID" 2> /dev/null || true   # reaps it when this shell started it
    local i
    for i in $(seq 1 400); do
        _qv_my_alive "$QV_MY_PID" || break
        sleep 0.05
    done
    QV_MY_PID=""
}
