#!/usr/bin/env bash
# Builds and runs every test: the C++ tests (optimised, then under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the libraries with threads under ThreadSanitizer) and the
# Python tests against the freshly built module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/env.sh

step() { printf '\n== %s\n' "$*"; }

step "optimised build"
cmake --preset release >/dev/null
cmake --build --preset release
step "C++ tests"
ctest --preset release
step "Python tests"
PYTHONPATH="$PWD/build/release/python" python3 -m pytest -q tests/python

step "AddressSanitizer and UndefinedBehaviorSanitizer build"
cmake --preset asan >/dev/null
cmake --build --preset asan
step "C++ tests under the sanitizers"
ctest --preset asan

# The libraries whose code runs on several threads: fibers, transport, simulation, firmware
# threads and the host client.
threaded_libraries=(fiber vela_comm mock vela_mc gateway vela_client)
step "ThreadSanitizer build of ${threaded_libraries[*]}"
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target "${threaded_libraries[@]/%/_tests}"
step "C++ tests of ${threaded_libraries[*]} under ThreadSanitizer"
# The table of configuration members at their limits runs one firmware simulation after another
# on the same threads as every other firmware test: under ThreadSanitizer it would only repeat
# them, at minutes of machine time. It runs in the two builds above.
ctest --preset tsan -L "^($(IFS='|'; echo "${threaded_libraries[*]}"))\$" -E '^(Largest|Smallest)/ConfigurationMemberAtItsLimit\.'

