#!/usr/bin/env bash
# The main job: installs what is missing, builds the updater and the rehearsal tool, writes the
# sample release and rehearses it, unchanged, on every appliance described in profiles/ the way the
# upgrade service runs it (pre-check, pre-update hooks, update, post-update hooks, then what a
# reboot would find, and that no step that passed logged a failure line). Prints one line per
# appliance, the summary and where the report is.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DEMO_BUILD_DIR:-build}  # the build folder (another one for a timing from scratch)
start=$SECONDS
scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target updater rehearse
built=$SECONDS

# Scratch space of the simulated appliances: under the build tree, never /tmp.
export UPDATER_TEST_WORKDIR=$PWD/$build/testwork/rehearse
export UPDATER_BIN=$PWD/$build/updater/updater
export TESTBED_STANDINS=$PWD/testbed/standins
mkdir -p "$UPDATER_TEST_WORKDIR"
release=$build/sample-release
out=$build/rehearsal
rm -rf "$release"
"$build"/testbed/rehearse --sample-release "$release"
echo
echo "Rehearsing release $release on every profile of profiles/:"
status=0
"$build"/testbed/rehearse --release "$release" --profiles profiles --out "$out" || status=$?
echo
echo "built in $((built - start)) s, rehearsed in $((SECONDS - built)) s, $((SECONDS - start)) s in all"
echo "report: $PWD/$out/report.html (open it in a browser), data: $PWD/$out/report.json"
exit "$status"
