#!/usr/bin/env bash
# Installs the Debian packages Quorvan needs: to build it and run the demo (`make run`), or with --tests also
# the test servers and test tools (`make test`). No recommended extras. Database servers it installs are left
# disabled at boot: the project's scripts start their own on loopback. Quiet and quick when all is there.
set -euo pipefail

# Building (compiler, CMake, Ninja, ccache as the Makefile's launcher, the libraries of cmake/dependencies.cmake,
# GoogleTest for the test binaries every build makes) and running the demo: PostgreSQL (initdb, pg_ctl, psql,
# started with runuser), openssl for its TLS certificate, python3 for the scripts' helpers and, with sqlglot,
# for the checker. ca-certificates: the server checks the engines' and the directory's certificates against
# the system's trusted ones.
PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config
    libcpp-httplib-dev libpugixml-dev nlohmann-json3-dev libpcre2-dev libsqlite3-dev libssl-dev
    libcurl4-openssl-dev libpq-dev libmariadb-dev libldap-dev zlib1g-dev libbrotli-dev libzstd-dev
    libdtl-dev libspdlog-dev libfmt-dev libboost-dev libgtest-dev libgmock-dev
    postgresql postgresql-client python3 python3-sqlglot openssl ca-certificates
)
# The test servers and what starts and checks them: MariaDB (server and the mariadb client), ClickHouse
# (reached with curl), slapd with ldapsearch, python3-jinja2 for the template comparison test and benchmark,
# Google Benchmark for `make bench`; runuser, setpriv and taskset (util-linux); pgrep and ps for the clean-up
# test (procps, which mariadb-server depends on); clang with its libFuzzer and sanitizer runtimes
# (libclang-rt-dev) for the fuzz targets (scripts/fuzz.sh).
TEST_PACKAGES=(
    libbenchmark-dev mariadb-server mariadb-client clickhouse-server clickhouse-client
    slapd ldap-utils python3-jinja2 curl iproute2 util-linux clang libclang-rt-dev
)
wanted=("${PACKAGES[@]}")
[ "${1:-}" = "--tests" ] && wanted+=("${TEST_PACKAGES[@]}")

missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo > /dev/null || { echo "install-deps: run as root (or install sudo) to install: ${missing[*]}" >&2; exit 1; }
    SUDO="sudo"
fi
echo "install-deps: installing ${#missing[@]} packages and what they depend on: ${missing[*]}"
# Package scripts must not start daemons on their default ports while installing.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: apt-get update"
$SUDO apt-get update -qq
# apt's own lines, one per package fetched and set up, show progress.
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" \
    | awk '/^(Get:|Setting up )/ { print "install-deps: " $0; fflush() }'

# A server package installed just now is not left to start at boot (one installed before is not touched).
for p in "${missing[@]}"; do
    case "$p" in
        postgresql | clickhouse-server | slapd) service="$p" ;;
        mariadb-server) service=mariadb ;;
        *) continue ;;
    esac
    if command -v systemctl > /dev/null; then $SUDO systemctl disable --quiet "$service" 2> /dev/null || true; fi
    $SUDO update-rc.d "$service" disable > /dev/null 2>&1 || true
    echo "install-deps: $service is installed but not enabled at boot"
done
echo "install-deps: done"
