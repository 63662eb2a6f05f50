# Sourced by scripts/run-tests.sh (and by hand: `source scripts/test-servers.sh; test_servers_start`).
# Each scripts/servers/<name>.sh defines <name>_start and <name>_stop; a start exports the QV_TEST_* variables
# that the tests read to attach to its server. Everything lives in one temp dir on loopback.
# The caller sets its clean-up (test_servers_stop) before starting: a start that fails half-way leaves
# servers to stop and a temp dir to remove.
QV_SERVERS_DIR=${QV_SERVERS_DIR:-"$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/servers"}
QV_SERVER_NAMES=()

test_servers_start() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "test-servers: run this as root (sudo make test): the servers run under their own service users" >&2
        return 1
    fi
    export QV_TEST_TMP
    QV_TEST_TMP=$(mktemp -d "${TMPDIR:-/tmp}/quorvan-test.XXXXXX")
    chmod 755 "$QV_TEST_TMP"   # the service users must traverse it
    local f name
    for f in "$QV_SERVERS_DIR"/*.sh; do
        [ -e "$f" ] || continue
        source "$f"
        name=$(basename "$f" .sh)
        QV_SERVER_NAMES+=("$name")
        "${name}_start" || { echo "test-servers: $name did not start" >&2; return 1; }
    done
}

test_servers_stop() {
    local name
    for name in "${QV_SERVER_NAMES[@]}"; do "${name}_stop" || true; done
    [ -n "${QV_TEST_TMP:-}" ] && rm -rf "$QV_TEST_TMP"
    return 0
}
