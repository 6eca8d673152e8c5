#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs the whole suite, first as built for
# the appliance, then under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
run_suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BENCH=OFF "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}
run_suite build
if [ "${UPDATER_SKIP_SANITIZE:-0}" != 1 ]; then
    run_suite build-asan -DUPDATER_SANITIZE=ON
fi
