#!/usr/bin/env bash
# The cost of a rehearsal beside the work it rehearses: the sample release rehearsed on every
# sample profile, one appliance at a time, in one run. Reports side by side the time of the
# updater's commands (the steps' seconds in report.json) and the rehearsal's own work (building
# each appliance, watching the steps, the checks and the report: the run's wall time less the
# steps), and the overhead ratio of the two, with the fixed waits of the updater and without.
#
#   bench/rehearse_bench.sh [BUILD_DIR]     (default: build; built with scripts/demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rehearse=$build/testbed/rehearse
[ -x "$rehearse" ] || { echo "no $rehearse: build the target rehearse first" >&2; exit 2; }

export UPDATER_TEST_WORKDIR=$PWD/$build/testwork/rehearse-bench
export UPDATER_BIN=$PWD/$build/updater/updater
export TESTBED_STANDINS=$PWD/testbed/standins
rm -rf "$UPDATER_TEST_WORKDIR"
mkdir -p "$UPDATER_TEST_WORKDIR"
trap 'rm -rf "$UPDATER_TEST_WORKDIR"' EXIT
release=$UPDATER_TEST_WORKDIR/release
out=$UPDATER_TEST_WORKDIR/out
"$rehearse" --sample-release "$release" >/dev/null

# Once as the upgrade service runs the commands (their fixed waits take their time), then with
# the waits answered at once (--answer-sleeps), so that the steps hold the updater's work alone.
measure() {
    local mode=$1; shift
    local t0 t1 status=0
    rm -rf "$out"
    t0=$(date +%s.%N)
    "$rehearse" --release "$release" --profiles profiles -j 1 --out "$out" "$@" >/dev/null || status=$?
    t1=$(date +%s.%N)
    [ "$status" -le 1 ] || { echo "rehearse failed with $status" >&2; exit 1; }
    python3 - "$out/report.json" "$t0" "$t1" "$mode" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
wall = float(sys.argv[3]) - float(sys.argv[2])
rows = []
for r in report["rehearsals"]:
    steps = sum(s["seconds"] for s in r["steps"] if s["ran"])
    name = r["profile"] + (" [" + r["scenario"] + "]" if r["scenario"] else "")
    rows.append((name, steps, r["seconds"] - steps, r["seconds"]))
updater = sum(s for _, s, _, _ in rows)
own = wall - updater
print(f"== {sys.argv[4]}")
print(f"{'appliance':44} {'updater':>9} {'own work':>9} {'total':>8}")
for name, steps, rest, total in rows:
    print(f"{name[:44]:44} {steps:8.2f}s {rest:8.2f}s {total:7.2f}s")
print(f"{'run (one at a time, wall)':44} {updater:8.2f}s {own:8.2f}s {wall:7.2f}s")
print(f"overhead ratio (own work / updater commands): {own / updater * 100:.0f} %")
print()
PY
}
measure "as the upgrade service runs them (fixed waits included)"
measure "fixed waits answered at once (--answer-sleeps)" --answer-sleeps
