#!/usr/bin/env bash
# Builds tarn and its .deb (CPack, see packaging/CMakeLists.txt) and prints
# the package's path. Install it with: apt install ./tarn_VERSION_ARCH.deb
# Usage: scripts/package.sh [BUILD_DIR] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
bash scripts/build.sh "$dir" "$@"
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$(pwd)/$dir"/tarn_*.deb
