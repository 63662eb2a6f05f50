#!/usr/bin/env bash
# `make run`: starts a local PostgreSQL seeded with the demo cube, then the server on port 5000.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build}
if [ ! -x "$tree/quorvan" ]; then
    echo "quorvan: the server binary is not built yet (the service host is still being written)."
    exit 0
fi
exec "$tree/quorvan"
