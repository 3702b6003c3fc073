#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and
# the demo mount need. Safe to run again: apt-get skips what is present.
set -euo pipefail

pkgs=(
  build-essential g++ clang cmake ninja-build pkg-config
  libfuse3-dev fuse3
  libssl-dev openssl ca-certificates
  libsqlite3-dev
  zlib1g-dev
  googletest libgtest-dev libgmock-dev
  libclang-rt-14-dev
  iproute2 util-linux procps psmisc
  dpkg-dev debootstrap systemd lintian
  git rsync sqlite3 diffutils tar
)
if [ "${1:-}" = "--bench" ]; then
  # the peers of the benchmarks, fio for random reads, perf for bench/profile.sh
  pkgs+=(sshfs openssh-server openssh-client rclone fio linux-perf libfuse-dev)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi
SUDO=
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: run it as root (apt-get installs: ${missing[*]})" >&2
    exit 1
  fi
  SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
