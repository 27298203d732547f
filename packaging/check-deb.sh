#!/usr/bin/env bash
# Checks a built package: its file list and control data, that it carries
# no test hooks, lintian (no errors), and, when run as root, an install
# after which the program starts, then a purge that leaves nothing behind.
#
#   packaging/check-deb.sh build-deb/vx40b-factory_0.1.7_amd64.deb
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 1 ] || { echo "usage: $0 PACKAGE.deb" >&2; exit 2; }
deb=$(realpath "$1")
name=vx40b-factory

fail() { echo "check-deb: FAILED: $*" >&2; exit 1; }
step() { echo "check-deb: $*"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/check-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- the file list and its modes --------------------------------------------
step "file list"
grep -v '^#' "$here/deb-files.txt" | sed '/^$/d' | sort >"$work/expected"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' | grep -v '/$' | sort >"$work/actual"
diff -u "$work/expected" "$work/actual" || fail "the package's files differ from packaging/deb-files.txt"
if dpkg-deb -c "$deb" | awk '{print $1, $2}' | grep -v ' root/root$' | grep -q .; then
  fail "a file of the package is not owned by root"
fi
if dpkg-deb -c "$deb" | awk '{print $1}' | grep -q '[sSt]'; then
  fail "a file of the package is setuid, setgid or sticky"
fi

# ---- control data -----------------------------------------------------------
step "control data"
file_version=$(basename "$deb" | sed -n "s/^${name}_\(.*\)_[a-z0-9]*\.deb$/\1/p")
[ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "Package is not $name"
[ "$(dpkg-deb -f "$deb" Version)" = "$file_version" ] || fail "Version does not match the file name"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "wrong Architecture"
depends=$(dpkg-deb -f "$deb" Depends)
# From the programs' shared libraries (dpkg-shlibdeps), and the tools the
# helpers need.
for dep in libwebkit2gtk-4.1-0 libgtk-3-0 libcurl4 libsodium23 libhidapi-hidraw0 libbrotli1 pkexec udev; do
  echo "$depends" | grep -Eq "(^|, )$dep( |,|$)" || fail "Depends lacks $dep: $depends"
done

# ---- a release build: no test hooks, no automation ---------------------------
step "no test hooks"
dpkg-deb -x "$deb" "$work/root"
for program in usr/bin/vx40b-factory usr/libexec/vx40b-factory/vx40b-update-helper; do
  if grep -aq VX40B_TEST_UPDATE "$work/root/$program"; then
    fail "$program reads test settings from the environment: not a release build"
  fi
done
if grep -aq -- '--automation' "$work/root/usr/bin/vx40b-factory"; then
  fail "the program can be driven by browser automation: not a release build"
fi
if grep -aq VX40B_SIM_PORTS "$work/root/usr/bin/vx40b-factory"; then
  fail "the program lists tester simulator ports named in the environment: not a release build"
fi

# ---- lintian --------------------------------------------------------------
step "lintian"
command -v lintian >/dev/null || fail "lintian is not installed (make deps)"
set +e
lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
lintian_status=$?
set -e
grep -v 'running with root privileges is not recommended' "$work/lintian.log" || true
[ $lintian_status -eq 0 ] || fail "lintian reports errors"

# ---- install, start, purge ----------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
  step "SKIPPED the install and purge test: it needs root (CI runs as root)"
  exit 0
fi
# One package test at a time on this machine; apt waits for dpkg's lock.
exec 9>/var/lock/vx40b-factory-package-test.lock
flock -w 900 9 || fail "another package test holds the lock"
status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
if [ -n "$status" ] && [ "$status" != "not-installed" ]; then
  step "SKIPPED the install and purge test: $name is installed on this machine ($status); it is left alone"
  exit 0
fi

apt=(apt-get --yes --quiet -o DPkg::Lock::Timeout=600)
export DEBIAN_FRONTEND=noninteractive
purge() { "${apt[@]}" purge "$name" >/dev/null 2>&1 || true; }
trap 'purge; rm -rf "$work"' EXIT

step "install"
"${apt[@]}" install --no-install-recommends "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install"; }
[ "$(dpkg-query -W -f='${Status}' "$name")" = "install ok installed" ] || fail "not installed"
while read -r path; do
  [ -e "$path" ] || fail "$path is missing after the install"
done <"$work/expected"
[ "$(command -v vx40b-factory)" = /usr/bin/vx40b-factory ] || fail "vx40b-factory is not on the PATH"
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/$name.desktop)
[ "$(command -v "${exec_line%% *}")" = /usr/bin/vx40b-factory ] || fail "the desktop entry does not start the program"

step "start from the command line"
if command -v xvfb-run >/dev/null; then
  mkdir -p "$work/home"
  set +e
  env -i PATH=/usr/bin:/bin HOME="$work/home" GSETTINGS_BACKEND=memory \
    xvfb-run -a sh -c '/usr/bin/vx40b-factory >"$HOME/out.log" 2>&1 & pid=$!
      sleep 5
      kill -0 $pid 2>/dev/null || exit 90
      kill -TERM $pid; wait $pid'
  code=$?
  set -e
  [ $code -ne 90 ] || { cat "$work/home/out.log"; fail "the installed program ended by itself"; }
  [ $code -eq 143 ] || { cat "$work/home/out.log"; fail "the installed program ended with $code, not 143, on SIGTERM"; }
else
  step "SKIPPED the start: xvfb-run is not installed"
fi

step "purge"
"${apt[@]}" purge "$name" >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge"; }
trap 'rm -rf "$work"' EXIT
status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = "not-installed" ] || fail "still known to dpkg after the purge: $status"
while read -r path; do
  [ ! -e "$path" ] || fail "$path is left behind after the purge"
done <"$work/expected"
for dir in /usr/libexec/vx40b-factory /usr/share/doc/vx40b-factory /var/cache/vx40b-factory; do
  [ ! -e "$dir" ] || fail "$dir is left behind after the purge"
done
step "passed"
