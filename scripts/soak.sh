#!/usr/bin/env bash
# The soak run (not part of scripts/test.sh): builds the module and runs scripts/soak.py against
# it, a gateway with four motor controllers for one simulated hour unless told otherwise.
# Arguments go to scripts/soak.py, for example: scripts/soak.sh --duration 60
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
cmake --preset release >/dev/null
cmake --build --preset release --target _vela_pybind
PYTHONPATH="$PWD/build/release/python" exec python3 scripts/soak.py "$@"
