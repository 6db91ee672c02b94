#!/usr/bin/env bash
# Builds and installs the _vela_pybind module with pip, then runs the kit's tour
# (examples/tour.py) against the module's simulated gateway and actuators.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/env.sh
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation .
# From outside the checkout, so that the installed module is the one imported.
tour="$(pwd)/examples/tour.py"
cd /tmp && python3 "$tour"
