#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs the whole suite, first as built for
# the appliance, then under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs=$(nproc)
# Most end-to-end tests wait (the update run's fixed settle wait, lock timeouts), so more tests
# than cores run at once.
test_jobs=$((jobs * 3))
run_suite() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DUPDATER_BENCH=OFF "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$test_jobs" --output-on-failure
}
run_suite build-test -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
if [ "${UPDATER_SKIP_SANITIZE:-0}" != 1 ]; then
    # Line tables only and light optimisation: reports name their lines, the build stays quick.
    # The test programs and the testbed are linked from the shipped build's objects, not compiled
    # again: only the code under test needs the sanitizers.
    run_suite build-asan -DUPDATER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
        -DUPDATER_TEST_OBJECTS_FROM="$PWD/build-test" \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1"
fi
