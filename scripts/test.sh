#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test (unit and
# end-to-end). Runs as root: end-to-end tests mount FUSE file systems inside
# private network and mount namespaces.
# Usage: scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
dir=${1:-build}
shift || true
bash scripts/build.sh "$dir" "$@"
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cd "$dir"
ctest --output-on-failure -j "$jobs"
