#!/usr/bin/env bash
# The power-loss states of the update run: each run is recorded once at the block level of the boot
# device it installs to; every state a power cut could leave there (at each flush, every prefix of
# the writes after it, a seeded sample of subsets of them) is replayed on a crashed appliance, one
# state at a time on every core, and judged: e2fsck -fp, one whole boot set, nothing lost, and a
# next run that completes the update.
#
#   scripts/powerloss.sh [-j JOBS] [--subsets N] [--seed S] [run ...]
#                                           runs: normal restore small (default: all three);
#                                           --subsets: subsets sampled per epoch (default 8)
#   scripts/powerloss.sh --replay <run> <N>  state N of a run again, with its details
#   scripts/powerloss.sh --summary           the table and summary of the states judged so far
#
# Writes build-test/powerloss/table.tsv (one row per state) and build-test/powerloss/summary.txt.
# Exit status: 0 when every state held, 1 when some fell short, 2 on bad arguments.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${UPDATER_BUILD_DIR:-$ROOT/build-test}
OUT=${POWERLOSS_OUT:-$BUILD/powerloss}
TOOL=$BUILD/testbed/powerloss
RUNS_ALL=(normal restore small)
# shellcheck source=scripts/lib/harness.sh
source "$ROOT/scripts/lib/harness.sh"

usage() {
    cat >&2 <<USAGE
usage: scripts/powerloss.sh [-j JOBS] [--subsets N] [--seed S] [run ...]
       scripts/powerloss.sh --replay <run> <N>
       scripts/powerloss.sh --summary
runs: ${RUNS_ALL[*]} (default: all)
USAGE
    exit 2
}

die() {
    echo "powerloss.sh: $*" >&2
    usage
}

is_run() { [[ " ${RUNS_ALL[*]} " == *" $1 "* ]]; }

build() { harness_build powerloss powerloss.sh; }

# Records RUN into $OUT/RUN and lists its distinct states. Recordings are made one at a time: a
# global sync() of another process adds flushes to a recording.
record() {
    local run=$1
    if ! "$TOOL" record "$run" "$OUT/$run" >"$OUT/$run.record.log" 2>&1 ||
        ! "$TOOL" states "$OUT/$run" "$SUBSETS" "$SEED" >"$OUT/$run.count" 2>>"$OUT/$run.record.log"; then
        echo "powerloss.sh: the recording of the $run run failed:" >&2
        cat "$OUT/$run.record.log" >&2
        exit 1
    fi
}

summarize() {
    {
        "$TOOL" header
        for run in "${RUNS[@]}"; do
            cat "$OUT/rows/$run"-*.tsv 2>/dev/null | sort -t $'\t' -k2,2n
        done
    } >"$OUT/table.tsv"

    awk -F'\t' -v elapsed="$elapsed" -v jobs="$JOBS" '
        NR == 1 { next }
        {
            key = $1 " " $4
            if (!(key in states)) order[++keys] = key
            states[key]++
            all++
            if ($11 == "held") { held[key]++; heldAll++ }
            else short[++nshort] = sprintf("  %s %s (epoch %s, %s, kept %s, killed at call %s): fsck %s, boot %s, lost %s, next %s\n    why: %s\n    replay: scripts/powerloss.sh --replay %s %s", $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $12, $1, $2)
            if ($8 ~ /incomplete-at-switch/) incomplete[$1]++
        }
        END {
            printf "states judged: %d, held: %d, fell short: %d (%d s on %d jobs)\n", all, heldAll, all - heldAll, elapsed, jobs
            for (i = 1; i <= keys; i++) printf "  %-16s %4d judged, %4d held\n", order[i], states[order[i]], held[order[i]]
            for (run in incomplete) printf "  %s: %d states recognisably incomplete at the switch\n", run, incomplete[run]
            if (nshort) print "states that fell short:"
            for (i = 1; i <= nshort; i++) print short[i]
        }' "$OUT/table.tsv" | tee "$OUT/summary.txt"
    echo "table: $OUT/table.tsv"
}

if [[ ${1:-} == --summary ]]; then
    [[ $# -eq 1 ]] || die "--summary takes no arguments"
    [[ -d $OUT/rows ]] || { echo "powerloss.sh: no states judged yet in $OUT" >&2; exit 2; }
    RUNS=()
    for run in "${RUNS_ALL[@]}"; do
        compgen -G "$OUT/rows/$run-*.tsv" >/dev/null && RUNS+=("$run")
    done
    elapsed=0
    JOBS=0
    TOOL=$OUT/bin/powerloss
    summarize
    exit 0
fi

if [[ ${1:-} == --replay ]]; then
    [[ $# -eq 3 ]] || die "--replay takes <run> <N>"
    is_run "$2" || die "unknown run '$2'"
    [[ $3 =~ ^[1-9][0-9]*$ ]] || die "bad state number '$3'"
    build
    [[ -s $OUT/$2/states.tsv ]] || { echo "powerloss.sh: no recording of the $2 run in $OUT; run scripts/powerloss.sh $2 first" >&2; exit 2; }
    echo "state $3 of the $2 run:"
    awk -F'\t' -v OFS='\t' -v n="$3" 'NR == 1 || $1 == n { print $1, $2, $3, $4, $6, $7 }' \
        "$OUT/$2/states.tsv" | column -t -s $'\t'
    "$TOOL" header
    status=0
    POWERLOSS_VERBOSE=1 "$TOOL" state "$OUT/$2" "$3" || status=$?
    exit "$status"
fi

JOBS=$(nproc)
SUBSETS=8
SEED=1
RUNS=()
while [[ $# -gt 0 ]]; do
    case $1 in
        -j)
            [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || die "-j takes a number of jobs"
            JOBS=$2
            shift 2
            ;;
        --subsets)
            [[ ${2:-} =~ ^[0-9]+$ ]] || die "--subsets takes a number"
            SUBSETS=$2
            shift 2
            ;;
        --seed)
            [[ ${2:-} =~ ^[0-9]+$ ]] || die "--seed takes a number"
            SEED=$2
            shift 2
            ;;
        -h | --help) usage ;;
        -*) die "unknown option '$1'" ;;
        *)
            is_run "$1" || die "unknown run '$1'"
            RUNS+=("$1")
            shift
            ;;
    esac
done
[[ ${#RUNS[@]} -gt 0 ]] || RUNS=("${RUNS_ALL[@]}")

build
rm -rf "$OUT/rows"
mkdir -p "$OUT/rows"
: >"$OUT/states"
for run in "${RUNS[@]}"; do
    echo "power loss: recording the $run run"
    record "$run"
    n=$(cat "$OUT/$run.count")
    for ((i = 1; i <= n; i++)); do echo "$run $i"; done >>"$OUT/states"
done
total=$(wc -l <"$OUT/states")
echo "power loss: ${RUNS[*]}: $total distinct states on $JOBS jobs"

# One state: its row (or an error row) in rows/.
export TOOL OUT UPDATER_BIN
state() {
    local run=$1 n=$2 row="$OUT/rows/$1-$2"
    if ! nice -n 10 "$TOOL" state "$OUT/$run" "$n" >"$row.tsv" 2>"$row.err" && [[ ! -s $row.tsv ]]; then
        printf '%s\t%s\t?\t?\t?\t?\t?\t?\t?\t?\terror\tthe power-loss tool failed: %s\t0\n' \
            "$run" "$n" "$(tr '\t\n' '  ' <"$row.err" | cut -c1-300)" >"$row.tsv"
    fi
}
export -f state

harness_pool "$JOBS" "$OUT/states" state powerloss.sh

summarize
awk -F'\t' 'NR > 1 && $11 != "held" { bad = 1 } END { exit bad }' "$OUT/table.tsv"
