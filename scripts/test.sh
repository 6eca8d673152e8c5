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
sanitize=$([ "${UPDATER_SKIP_SANITIZE:-0}" = 1 ] && echo 0 || echo 1)

cmake -S . -B build-test -G Ninja -DUPDATER_BENCH=OFF -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" >/dev/null
cmake --build build-test -j "$jobs"

status=0
ctest --test-dir build-test -j "$test_jobs" --output-on-failure || status=$?

if [ "$sanitize" = 1 ]; then
    # Line tables only and light optimisation: reports name their lines, the build stays quick.
    # The test programs and the testbed are linked from the shipped build's objects, not compiled
    # again: only the code under test needs the sanitizers.
    cmake -S . -B build-asan -G Ninja -DUPDATER_BENCH=OFF -DUPDATER_SANITIZE=ON \
        -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" \
        -DUPDATER_TEST_OBJECTS_FROM="$PWD/build-test" >/dev/null
    cmake --build build-asan -j "$jobs"
    ctest --test-dir build-asan -j "$test_jobs" --output-on-failure || status=$?
fi
exit "$status"
