#!/usr/bin/env bash
# Installs every Debian package that Quorvan, its tests and its test servers use.
# Idempotent: quiet and quick when everything is already there.
set -euo pipefail

PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config git
    libcpp-httplib-dev libpugixml-dev nlohmann-json3-dev libpcre2-dev libsqlite3-dev libssl-dev
    libcurl4-openssl-dev libpq-dev libmariadb-dev libldap-dev zlib1g-dev libbrotli-dev libzstd-dev
    libdtl-dev libspdlog-dev libfmt-dev libboost-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
    postgresql postgresql-client mariadb-server mariadb-client clickhouse-server clickhouse-client
    slapd ldap-utils python3 python3-jinja2 python3-sqlglot curl openssl iproute2 util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}"
# Package scripts must not start daemons on their default ports: the tests start their own servers.
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
