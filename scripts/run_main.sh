#!/usr/bin/env bash
# Builds and installs the _vela_pybind module with pip, then imports it and prints
# its version text.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/env.sh
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
cd /tmp && python3 -c "import _vela_pybind; print(_vela_pybind.__version__)"
