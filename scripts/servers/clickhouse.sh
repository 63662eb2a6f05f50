# ClickHouse test server (Debian's clickhouse-server), sourced by scripts/test-servers.sh.
# clickhouse_start runs it as user clickhouse under $QV_TEST_TMP/ch on 127.0.0.1, HTTP interface only, on a free
# port, and exports:
#   QV_TEST_CH_HOST, QV_TEST_CH_PORT   the HTTP interface
#   QV_TEST_CH_USER, QV_TEST_CH_PASSWORD   a user that may create databases and tables
# clickhouse_stop stops it by its pid.

source "$(dirname "${BASH_SOURCE[0]}")/../server-helpers.sh"

_clickhouse_write_config() {
    local dir=$1 port=$2 password=$3
    cat > "$dir/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$dir/log/server.log</log><errorlog>$dir/log/err.log</errorlog></logger>
  <listen_host>127.0.0.1</listen_host>
  <http_port>$port</http_port>
  <path>$dir/data/</path>
  <tmp_path>$dir/data/tmp/</tmp_path>
  <user_files_path>$dir/data/user_files/</user_files_path>
  <format_schema_path>$dir/data/format_schemas/</format_schema_path>
  <users_config>users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <timezone>UTC</timezone>
  <mark_cache_size>268435456</mark_cache_size>
  <max_concurrent_queries>100</max_concurrent_queries>
</yandex>
XML
    # The server's own user "default" gets a random password too: nothing here answers without one.
    cat > "$dir/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>2000000000</max_memory_usage></default></profiles>
  <users>
    <default>
      <password>$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')</password>
      <networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile><quota>default</quota>
    </default>
    <qvtest>
      <password>$password</password>
      <networks><ip>127.0.0.1</ip></networks>
      <profile>default</profile><quota>default</quota>
    </qvtest>
  </users>
  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors>
    <result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time></interval></default></quotas>
</yandex>
XML
}

clickhouse_start() {
    local dir="$QV_TEST_TMP/ch" password port attempt i
    password="ch$(head -c 9 /dev/urandom | od -An -tx1 | tr -d ' \n')"
    for attempt in 1 2 3 4 5; do
        rm -rf "$dir"
        install -d -o clickhouse -g clickhouse "$dir" "$dir/data" "$dir/log"
        port=$(qv_free_port)
        _clickhouse_write_config "$dir" "$port" "$password"
        chown clickhouse:clickhouse "$dir/config.xml" "$dir/users.xml"
        chmod 600 "$dir/users.xml"
        setpriv --reuid=clickhouse --regid=clickhouse --init-groups \
            clickhouse-server --config-file="$dir/config.xml" > "$dir/log/stdout.log" 2>&1 &
        QV_TEST_CH_PID=$!
        for i in $(seq 1 200); do
            if curl -fsS "http://127.0.0.1:$port/ping" > /dev/null 2>&1; then
                export QV_TEST_CH_HOST=127.0.0.1 QV_TEST_CH_PORT=$port
                export QV_TEST_CH_USER=qvtest QV_TEST_CH_PASSWORD=$password
                return 0
            fi
            kill -0 "$QV_TEST_CH_PID" 2> /dev/null || break
            sleep 0.05
        done
        # Lost the port to another process, or the server failed: stop it and try another port.
        kill "$QV_TEST_CH_PID" 2> /dev/null || true
        wait "$QV_TEST_CH_PID" 2> /dev/null || true
        echo "clickhouse: start on port $port failed (attempt $attempt); log tail:" >&2
        tail -n 5 "$dir/log/err.log" "$dir/log/stdout.log" >&2 2> /dev/null || true
    done
    return 1
}

clickhouse_stop() {
    [ -n "${QV_TEST_CH_PID:-}" ] || return 0
    kill "$QV_TEST_CH_PID" 2> /dev/null || true
    local i
    for i in $(seq 1 100); do
        kill -0 "$QV_TEST_CH_PID" 2> /dev/null || break
        sleep 0.05
    done
    kill -KILL "$QV_TEST_CH_PID" 2> /dev/null || true
    unset QV_TEST_CH_PID
}
