#!/usr/bin/env bash
# The main job: installs what is missing, builds the updater, assembles a simulated appliance with
# the testbed and runs the updater in it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target updater appliance_demo
mkdir -p build/testwork/demo
UPDATER_TEST_WORKDIR=$PWD/build/testwork/demo UPDATER_BIN=$PWD/build/updater/updater \
    TESTBED_STANDINS=$PWD/testbed/standins build/testbed/appliance_demo
