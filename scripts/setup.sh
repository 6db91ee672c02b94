#!/usr/bin/env bash
# Installs what the kit needs to build and test on a fresh Debian machine.
# Idempotent and quiet when everything is already present.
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

missing=()
for pkg in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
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
  "${as_root[@]}" apt-get update -qq
  # Through env: sudo would drop a variable set in front of it.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! python3 - "${pip_packages[@]}" <<'PY'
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
then
  echo "setup: installing python packages"
  python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore "${pip_packages[@]}"
fi
