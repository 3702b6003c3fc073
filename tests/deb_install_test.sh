#!/usr/bin/env bash
# The .deb on a clean system: builds the package from a build directory,
# installs it with apt into a fresh Debian bookworm (minbase, made with
# debootstrap), and there runs both programs, adds an account, serves it as
# the package's system user and mounts it.
#
# Three stages, one file:
#   host     (no argument beyond the build directory): makes or reuses the
#            cached root under $TARN_TEST_CACHE, builds the .deb, has apt
#            fetch the package's dependencies into the root's cache (the
#            only stage that needs the network), then runs the next stage
#            in private namespaces (tests/ns_run, and a PID namespace so no
#            process outlives the test).
#   sandbox  an overlay on the cached root (writes go to the private /tmp),
#            /dev and /proc inside it, then the last stage in a chroot.
#   in-root  the checks, as a user of the package would run them.
# Usage: tests/deb_install_test.sh BUILD_DIR VERSION
set -euo pipefail

stage=${TARN_DEB_STAGE:-host}
here=$(cd "$(dirname "$0")" && pwd)
cache=${TARN_TEST_CACHE:-/var/cache/tarn-test}
root=$cache/bookworm-minbase
mirror=${TARN_TEST_MIRROR:-http://deb.debian.org/debian}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

host_stage() {
  local build=$1 version=$2
  [ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot, mounts)"
  mkdir -p "$cache"
  exec 9>"$cache/lock"
  # Exclusive while the root is made or its package cache filled; shared
  # while a test uses it as the overlay's lower layer.
  flock -x 9
  if [ ! -e "$root/.complete" ]; then
    echo "== making $root (debootstrap bookworm minbase)"
    rm -rf "$root"
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
      { tail -n 20 "$cache/debootstrap.log" >&2; fail "debootstrap failed"; }
    # A mirror that serves a fixed snapshot has Release files past their
    # Valid-Until date.
    echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99tarn-test"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    chroot "$root" apt-get -q update >/dev/null
    chroot "$root" apt-get clean
    touch "$root/.complete"
  fi

  # Outside /tmp: the sandbox gets a /tmp of its own.
  pkgdir=$(mktemp -d "$cache/package.XXXXXX")
  trap 'rm -rf "$pkgdir"' EXIT
  echo "== building the .deb from $build"
  (cd "$build" && cpack -G DEB -B "$pkgdir" >"$pkgdir/cpack.log" 2>&1) ||
    { cat "$pkgdir/cpack.log" >&2; fail "cpack failed"; }
  local deb
  deb=$(ls "$pkgdir"/tarn_*.deb)
  dpkg-deb -f "$deb" Depends

  # Debian's own checks of a package: no error allowed; warnings are shown.
  echo "== lintian"
  command -v lintian >/dev/null || fail "lintian is not installed (bash scripts/install-deps.sh)"
  local rc=0
  lintian --fail-on error "$deb" >"$pkgdir/lintian.out" 2>&1 || rc=$?
  grep -v '^running with root privileges' "$pkgdir/lintian.out" || true
  [ "$rc" -eq 0 ] || fail "lintian found errors in the package (status $rc)"

  echo "== fetching its dependencies into the root's package cache"
  cp "$deb" "$root/tmp/tarn.deb"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  if ! chroot "$root" apt-get -q -y --download-only install /tmp/tarn.deb >"$pkgdir/fetch.log" 2>&1; then
    # Package lists older than the mirror: refresh them once.
    chroot "$root" apt-get -q update >/dev/null
    chroot "$root" apt-get -q -y --download-only install /tmp/tarn.deb >"$pkgdir/fetch.log" 2>&1 ||
      { cat "$pkgdir/fetch.log" >&2; rm -f "$root/tmp/tarn.deb"; fail "apt cannot fetch the dependencies"; }
  fi
  rm -f "$root/tmp/tarn.deb"
  flock -s 9

  TARN_DEB_STAGE=sandbox "$here/ns_run" unshare --pid --fork --kill-child -- \
    bash "$here/deb_install_test.sh" "$deb" "$version"
  echo "PASS"
}

sandbox_stage() {
  local deb=$1 version=$2
  local ov=/tmp/overlay
  mkdir -p "$ov/upper" "$ov/work" "$ov/root"
  mount -t overlay overlay -o "lowerdir=$root,upperdir=$ov/upper,workdir=$ov/work" "$ov/root"
  local r=$ov/root
  mount --rbind /dev "$r/dev"
  mount -t proc proc "$r/proc"
  mount -t tmpfs tmpfs "$r/run"
  mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
  # The file the Debian installer writes; debootstrap leaves it out, and
  # mount.tarn reaches tarnd as localhost.
  [ -e "$r/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$r/etc/hosts"
  cp "$deb" "$r/tmp/tarn.deb"

  # No systemd runs in the root: the host's systemd reads the package's
  # unit, and every line of it must parse and its sandbox stay tight.
  echo "== the systemd unit"
  dpkg-deb -x "$deb" /tmp/unpacked
  # The threshold is in tenths of the exposure level that it prints (0.0 to 10.0).
  systemd-analyze security --offline=yes --threshold=20 --root=/tmp/unpacked tarnd.service >/tmp/unit.out 2>&1 ||
    { cat /tmp/unit.out >&2; fail "the unit's exposure is above 2 or it cannot be read"; }
  if grep -E 'Unknown|Failed to parse|ignoring' /tmp/unit.out >&2; then fail "the unit has lines systemd ignores"; fi
  tail -n 1 /tmp/unit.out
  cp "$here/deb_install_test.sh" "$r/tmp/deb_install_test.sh"
  chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    TARN_DEB_STAGE=in-root /bin/bash /tmp/deb_install_test.sh /tmp/tarn.deb "$version"
}

in_root_stage() {
  local deb=$1 version=$2
  # Globals: the cleanup runs after the function has returned.
  mnt=/mnt/x data=/var/lib/tarnd tarnd_pid=
  cleanup() {
    if mountpoint -q "$mnt"; then fusermount -u "$mnt" || umount -l "$mnt" || true; fi
    if [ -n "$tarnd_pid" ]; then kill "$tarnd_pid" 2>/dev/null || true; wait "$tarnd_pid" || true; fi
  }
  trap cleanup EXIT

  echo "== apt installs the package and its dependencies"
  # No network here: apt takes the dependencies from its package cache.
  DEBIAN_FRONTEND=noninteractive apt-get -q -y install "$deb" >/tmp/apt.log 2>&1 ||
    { cat /tmp/apt.log >&2; fail "apt-get install"; }
  for p in tarn libfuse3-3 fuse3 libssl3 libsqlite3-0; do
    dpkg-query -W -f='${Status}\n' "$p" | grep -q 'install ok installed' || fail "$p is not installed"
  done
  for f in /usr/sbin/mount.tarn /usr/sbin/tarnd /usr/share/man/man8/tarnd.8.gz \
      /usr/share/man/man8/mount.tarn.8.gz /usr/share/man/man8/mount.fuse.tarn.8.gz \
      /usr/lib/systemd/system/tarnd.service /usr/share/doc/tarn/examples/mnt-tarn.mount \
      /usr/share/doc/tarn/copyright /usr/share/doc/tarn/changelog.gz; do
    [ -e "$f" ] || fail "$f is missing"
  done
  zcat /usr/share/man/man8/mount.fuse.tarn.8.gz | grep -q '^\.TH' || fail "mount.fuse.tarn's manual page"
  # The changelog's newest entry is the programs' version.
  [ "$(zcat /usr/share/doc/tarn/changelog.gz | head -n 1)" = "tarn ($version) unstable; urgency=medium" ] ||
    fail "the changelog's newest entry is not version $version: $(zcat /usr/share/doc/tarn/changelog.gz | head -n 1)"
  # mount(8) finds its helpers in /sbin: mount.TYPE, and for -t fuse.tarn
  # mount.fuse.tarn.
  [ -x /sbin/mount.tarn ] || fail "/sbin/mount.tarn is not there for mount(8)"
  [ "$(readlink -f /sbin/mount.fuse.tarn)" = /usr/sbin/mount.tarn ] || fail "/sbin/mount.fuse.tarn"

  echo "== the programs answer"
  local out
  out=$(tarnd --version) || fail "tarnd --version"
  [ "$(echo "$out" | head -n 1)" = "tarnd $version" ] || fail "tarnd --version printed: $out"
  tarnd --help | grep -q -- '--tls-cert FILE' || fail "tarnd --help"
  out=$(mount.tarn --version) || fail "mount.tarn --version"
  [ "$(echo "$out" | head -n 1)" = "mount.tarn $version" ] || fail "mount.tarn --version printed: $out"
  local rc=0

  echo "== the service's user and data directory"
  getent passwd tarnd >/dev/null || fail "no user tarnd"
  [ "$(stat -c '%U:%G %a' "$data")" = "tarnd:tarnd 700" ] || fail "$data is $(stat -c '%U:%G %a' "$data")"
  # Root is told to run the administration as the directory's owner.
  rc=0
  echo pw | tarnd adduser --data "$data" mallory 2>/tmp/root.err || rc=$?
  [ "$rc" -eq 1 ] && grep -q 'run tarnd as that user' /tmp/root.err || fail "root's adduser on $data: $rc"

  echo "== an account, served as the unit serves it"
  echo 'secret' | runuser -u tarnd -- tarnd adduser --data "$data" alice
  mkdir -p /tmp/seed/docs && echo 'from the import' >/tmp/seed/docs/hello.txt && chmod -R a+rX /tmp/seed
  runuser -u tarnd -- tarnd import --data "$data" alice /tmp/seed
  # The unit's user and its one capability, for port 80.
  setpriv --reuid=tarnd --regid=tarnd --init-groups --inh-caps=+net_bind_service \
    --ambient-caps=+net_bind_service tarnd serve --data "$data" >/tmp/serve.out 2>&1 &
  tarnd_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^ready' /tmp/serve.out && break
    kill -0 "$tarnd_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready' /tmp/serve.out || { cat /tmp/serve.out >&2; fail "tarnd serve did not start"; }
  mkdir -p /etc/tarn
  (umask 077 && runuser -u tarnd -- tarnd token --data "$data" alice >/etc/tarn/alice.token)

  echo "== a mount of the account"
  mkdir -p "$mnt"
  mount.tarn -a "$(cat /etc/tarn/alice.token)" "$mnt" || fail "mount.tarn"
  # The tree fills from the change stream's first replay.
  for _ in $(seq 1 200); do
    [ -e "$mnt/docs/hello.txt" ] && break
    sleep 0.1
  done
  [ "$(cat "$mnt/docs/hello.txt")" = 'from the import' ] || fail "the imported file through the mount"
  echo 'written through the mount' >"$mnt/docs/new.txt"
  [ "$(cat "$mnt/docs/new.txt")" = 'written through the mount' ] || fail "a file written through the mount"
  fusermount -u "$mnt"
  ! mountpoint -q "$mnt" || fail "still mounted after fusermount -u"

  echo "== a mount from an fstab line"
  echo "alice $mnt tarn auth_file=/etc/tarn/alice.token,_netdev 0 0" >>/etc/fstab
  mount "$mnt" || fail "mount $mnt (fstab)"
  grep -q "^alice $mnt fuse.tarn " /proc/mounts || { grep " $mnt " /proc/mounts >&2; fail "/proc/mounts"; }
  for _ in $(seq 1 200); do
    [ -e "$mnt/docs/new.txt" ] && break
    sleep 0.1
  done
  [ "$(cat "$mnt/docs/new.txt")" = 'written through the mount' ] || fail "the first mount's file through the fstab mount"
  umount "$mnt"
  ! mountpoint -q "$mnt" || fail "still mounted after umount"

  echo "== mount -t tarn and -t fuse.tarn"
  for t in tarn fuse.tarn; do
    mount -t "$t" alice "$mnt" -o auth_file=/etc/tarn/alice.token || fail "mount -t $t"
    grep -q "^alice $mnt fuse.tarn " /proc/mounts || fail "mount -t $t: /proc/mounts"
    umount "$mnt"
  done
  kill "$tarnd_pid" && wait "$tarnd_pid" || true
  tarnd_pid=

  echo "== removal keeps the accounts"
  DEBIAN_FRONTEND=noninteractive apt-get -q -y remove tarn >/tmp/apt.log 2>&1 ||
    { cat /tmp/apt.log >&2; fail "apt-get remove"; }
  [ ! -e /usr/sbin/tarnd ] || fail "tarnd is still installed"
  [ -e "$data/tarnd.db" ] && getent passwd tarnd >/dev/null || fail "removal lost the data or the user"
}

case "$stage" in
  host) host_stage "$@" ;;
  sandbox) sandbox_stage "$@" ;;
  in-root) in_root_stage "$@" ;;
  *) fail "unknown stage $stage" ;;
esac
