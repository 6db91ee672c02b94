#!/usr/bin/env bash
# Installs what the kit needs to build and test on a fresh Debian machine.
# Idempotent and quiet when everything is already present.
#
# When something is missing it waits, up to VELA_SETUP_LOCK_WAIT seconds (300 unless set), for
# another set-up of the kit and for the package manager's locks, the dpkg lock and the package
# lists' (a boot's automatic updates, another terminal's apt-get). VELA_SETUP_LOCK_DIR names the folder of the kit's own set-up lock
# (/run/lock unless set).
set -euo pipefail

apt_packages=(
  cmake ninja-build ccache g++ git pkg-config
  libfmt-dev libcxx-serial-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
pip_packages=(
  "pybind11>=2.12,<3"
  "numpy>=2,<3"
  "pytest"
  "scikit-build-core>=0.10"
)
lock_wait=${VELA_SETUP_LOCK_WAIT:-300}
if ! [[ $lock_wait =~ ^[0-9]+$ ]]; then
  echo "setup: VELA_SETUP_LOCK_WAIT is a whole number of seconds, not '$lock_wait'" >&2
  exit 1
fi

missing_apt_packages() {
  local pkg
  for pkg in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || echo "$pkg"
  done
}

pip_packages_present() {
  python3 - "${pip_packages[@]}" <<'PY'
import sys
from importlib.metadata import version, PackageNotFoundError
try:
    from packaging.requirements import Requirement
except ImportError:
    from pip._vendor.packaging.requirements import Requirement
for spec in sys.argv[1:]:
    req = Requirement(spec)
    try:
        if not req.specifier.contains(version(req.name), prereleases=True):
            sys.exit(1)
    except PackageNotFoundError:
        sys.exit(1)
PY
}

# Two set-ups started together (two terminals, two checkouts) take turns: the second finds
# installed what the first installed, and never runs the package managers beside it.
take_setup_lock() {
  local dir=${VELA_SETUP_LOCK_DIR:-/run/lock}
  [ -d "$dir" ] || dir=${TMPDIR:-/tmp}
  local file="$dir/vela-kit-setup.lock"
  # Another user's lock file opens only for reading, which is enough to lock it.
  { exec 9>>"$file"; } 2>/dev/null || exec 9<"$file"
  if ! flock -n 9; then
    echo "setup: waiting up to ${lock_wait} s for another set-up of the kit (process $(cat "$file" 2>/dev/null || echo unknown)) to finish"
    if ! flock -w "$lock_wait" 9; then
      echo "setup: another set-up of the kit still runs after ${lock_wait} s (lock $file): let it finish, then run this command again" >&2
      exit 1
    fi
  fi
  { echo $$ >"$file"; } 2>/dev/null || true
}

# Milliseconds since boot, in hundredths (/proc/uptime). Unlike the wall clock (EPOCHREALTIME,
# date, bash's SECONDS), it is never stepped: a fresh machine's first time sync steps the wall
# clock while its automatic updates hold apt's locks.
now_ms() {
  local seconds rest
  read -r seconds rest </proc/uptime
  seconds=${seconds//[!0-9]/}
  echo $((10#$seconds * 10))
}

# apt-get waits for the dpkg lock itself (DPkg::Lock::Timeout), repeating its "Waiting for cache
# lock" line every second: the first says once for whom we wait. Its other locks (the package
# lists', the download cache's) it does not wait for: it fails at once, naming the lock and its
# holder, and the set-up tries again within the same bound. They are fcntl locks, which flock
# does not see, and taking one to wait on it would shut apt out: apt's own try is the only sound
# test of them, hence a try a second. Once it has said it waits for a lock it tries at least
# once more, so that a first try that outlasted the bound (a starved machine) still waits.
#
# apt translates the lines read here, so it runs in the C locale: the user sees them in English.
run_apt_get() {
  local errors status held lock="" holder="" told=""
  local deadline=$(($(now_ms) + lock_wait * 1000)) left=$lock_wait
  errors=$(mktemp)
  while :; do
    status=0
    "${as_root[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
      apt-get -q -o DPkg::Lock::Timeout="$left" "$@" 2>"$errors" \
      | awk -v wait="$left" '/^Waiting for cache lock/ && !told++ {
          sub(/\.\.\.$/, ""); print "setup: " $0 "; waiting up to " wait " s"; fflush() }' \
      || status=$?
    ((status)) || break
    lock="" holder=""
    held=$(sed -n -E 's/^E: Could not get lock (.+)\. It is held by (.+)$/\1\t\2/p' "$errors" | head -n 1)
    [ -n "$held" ] || break
    lock=${held%%$'\t'*} holder=${held#*$'\t'}
    if [ "$told" != "$lock" ]; then
      echo "setup: apt-get $1 found $lock held by $holder; waiting up to ${lock_wait} s for it"
      told=$lock
    elif (($(now_ms) >= deadline)); then
      break
    fi
    sleep 1
    left=$(((deadline - $(now_ms) + 999) / 1000))
    ((left > 0)) || left=0
  done
  cat "$errors" >&2
  if ((status)); then
    [ -n "$lock" ] || lock=$(sed -n -E 's/^E: Unable to acquire the dpkg frontend lock \(([^)]+)\).*/\1/p' "$errors" | head -n 1)
    if [ -n "$lock" ]; then
      echo "setup: apt-get $1 could not get $lock${holder:+ (held by $holder)} within ${lock_wait} s: let that program finish, then run this command again" >&2
    fi
  fi
  rm -f "$errors"
  return "$status"
}

mapfile -t missing < <(missing_apt_packages)
if ((${#missing[@]} == 0)) && pip_packages_present; then
  exit 0
fi

take_setup_lock
mapfile -t missing < <(missing_apt_packages)
if ((${#missing[@]})); then
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup: not root and no sudo: install ${missing[*]} as root first" >&2
      exit 1
    fi
    # Never ask for a password: a background job would stop at the prompt, and a runner
    # without a terminal has nobody to type it.
    as_root=(sudo -n)
  fi
  echo "setup: installing ${missing[*]}"
  run_apt_get update
  run_apt_get install -y --no-install-recommends "${missing[@]}"
fi

if ! pip_packages_present; then
  echo "setup: installing python packages"
  python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "${pip_packages[@]}"
fi
