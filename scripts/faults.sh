#!/usr/bin/env bash
# The fault matrix of the update run: every write-side call of a sample update failed (EIO,
# ENOSPC, EROFS) or turned into a kill of the run, one point at a time on every core; after each
# point the appliance is checked, and again after a following run without fault.
#
#   scripts/faults.sh [-j JOBS] [--resume] [run ...]
#                                                runs: normal restore small (default: all three);
#                                                --resume keeps the rows of points already run
#   scripts/faults.sh --replay <run> <N> <fault>  one point again, with its details
#   scripts/faults.sh --summary                   the table and summary of the points run so far
#
# Writes build-test/faults/table.tsv (one row per point) and build-test/faults/summary.txt.
# Exit status: 0 when every point held, 1 when some fell short, 2 on bad arguments.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${UPDATER_BUILD_DIR:-$ROOT/build-test}
OUT=${FAULTS_OUT:-$BUILD/faults}
TOOL=$BUILD/testbed/fault_matrix
RUNS_ALL=(normal restore small)
# shellcheck source=scripts/lib/harness.sh
source "$ROOT/scripts/lib/harness.sh"
FAULTS_ALL=(EIO ENOSPC EROFS KILL)

usage() {
    cat >&2 <<EOF
usage: scripts/faults.sh [-j JOBS] [--resume] [run ...]
       scripts/faults.sh --replay <run> <N> <fault>
       scripts/faults.sh --summary
runs:   ${RUNS_ALL[*]} (default: all)
faults: ${FAULTS_ALL[*]}
EOF
    exit 2
}

die() {
    echo "faults.sh: $*" >&2
    usage
}

is_run() { [[ " ${RUNS_ALL[*]} " == *" $1 "* ]]; }
is_fault() { [[ " ${FAULTS_ALL[*]} " == *" $1 "* ]]; }

build() { harness_build fault_matrix faults.sh; }

# The counted run of RUN: writes $OUT/RUN.calls.tsv and $OUT/RUN.points.
count() {
    local run=$1
    if ! "$TOOL" count "$run" "$OUT/$run.calls.tsv" >"$OUT/$run.points" 2>"$OUT/$run.count.err"; then
        echo "faults.sh: the counted $run run failed:" >&2
        cat "$OUT/$run.count.err" >&2
        exit 1
    fi
}

summarize() {
    {
        "$TOOL" header
        for run in "${RUNS[@]}"; do
            cat "$OUT/rows/$run"-*.tsv 2>/dev/null | sort -t $'\t' -k2,2n -k6,6
        done
    } >"$OUT/table.tsv"

    awk -F'\t' -v elapsed="$elapsed" -v jobs="$JOBS" '
        NR == 1 { next }
        {
            key = $1 " " $6
            if (!(key in points)) order[++keys] = key
            points[key]++
            all++
            if ($11 == "yes") { held[key]++; heldAll++ }
            else short[++nshort] = sprintf("  %s %s %s (%s %s %s): exit %s, boot %s, lost %s, next %s\n    why: %s\n    replay: scripts/faults.sh --replay %s %s %s", $1, $2, $6, $3, $4, $5, $7, $8, $9, $10, $12, $1, $2, $6)
        }
        END {
            printf "points run: %d, held: %d, fell short: %d (%d s on %d jobs)\n", all, heldAll, all - heldAll, elapsed, jobs
            for (i = 1; i <= keys; i++) printf "  %-16s %4d run, %4d held\n", order[i], points[order[i]], held[order[i]]
            if (nshort) print "points that fell short:"
            for (i = 1; i <= nshort; i++) print short[i]
        }' "$OUT/table.tsv" | tee "$OUT/summary.txt"

    # The kills at the switch of the boot files that left a recognisably incomplete partition.
    switch=$(awk -F'\t' '$8 ~ /incomplete-at-switch/ { printf "  %s %s %s %s\n", $1, $2, $4, $5 }' "$OUT/table.tsv")
    if [[ -n $switch ]]; then
        echo "kills at the switch that left an incomplete partition (next run completed):" | tee -a "$OUT/summary.txt"
        echo "$switch" | tee -a "$OUT/summary.txt"
    fi
    echo "table: $OUT/table.tsv"
}

if [[ ${1:-} == --summary ]]; then
    [[ $# -eq 1 ]] || die "--summary takes no arguments"
    [[ -d $OUT/rows ]] || { echo "faults.sh: no points run yet in $OUT" >&2; exit 2; }
    RUNS=()
    for run in "${RUNS_ALL[@]}"; do
        compgen -G "$OUT/rows/$run-*.tsv" >/dev/null && RUNS+=("$run")
    done
    elapsed=${FAULTS_ELAPSED:-0}
    JOBS=${FAULTS_JOBS:-0}
    summarize
    exit 0
fi

if [[ ${1:-} == --replay ]]; then
    [[ $# -eq 4 ]] || die "--replay takes <run> <N> <fault>"
    is_run "$2" || die "unknown run '$2'"
    [[ $3 =~ ^[1-9][0-9]*$ ]] || die "bad call number '$3'"
    is_fault "$4" || die "unknown fault '$4'"
    build
    [[ -s $OUT/$2.calls.tsv ]] || count "$2"
    echo "call $3 of the counted $2 run:"
    awk -F'\t' -v n="$3" 'NR == 1 || $1 == n' "$OUT/$2.calls.tsv" | column -t -s $'\t'
    "$TOOL" header
    status=0
    FAULT_MATRIX_VERBOSE=1 "$TOOL" point "$2" "$3" "$4" "$OUT/$2.calls.tsv" || status=$?
    exit "$status"
fi

JOBS=$(nproc)
RESUME=0
RUNS=()
while [[ $# -gt 0 ]]; do
    case $1 in
        -j)
            [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || die "-j takes a number of jobs"
            JOBS=$2
            shift 2
            ;;
        --resume)
            RESUME=1
            shift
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
[[ $RESUME == 1 ]] || rm -rf "$OUT/rows"
mkdir -p "$OUT/rows"
# Rows of a tool that could not run are never kept.
{ grep -l $'\terror\t' "$OUT"/rows/*.tsv 2>/dev/null || true; } | xargs -r rm -f
: >"$OUT/points"
for run in "${RUNS[@]}"; do
    [[ $RESUME == 1 && -s $OUT/$run.calls.tsv && -s $OUT/$run.points ]] || count "$run"
    cat "$OUT/$run.points" >>"$OUT/points"
done
total=$(wc -l <"$OUT/points")
if [[ $RESUME == 1 ]]; then
    while read -r run n fault; do
        [[ -s $OUT/rows/$run-$n-$fault.tsv ]] || echo "$run $n $fault"
    done <"$OUT/points" >"$OUT/points.todo"
    echo "fault matrix: resuming, $(wc -l <"$OUT/points.todo") of $total points left"
else
    cp "$OUT/points" "$OUT/points.todo"
fi
echo "fault matrix: ${RUNS[*]}: $total points on $JOBS jobs"

# One point: its row (or an error row) in rows/.
export TOOL OUT UPDATER_BIN
point() {
    local run=$1 n=$2 fault=$3 row="$OUT/rows/$1-$2-$3"
    if ! nice -n 10 "$TOOL" point "$run" "$n" "$fault" "$OUT/$run.calls.tsv" >"$row.tsv" 2>"$row.err" &&
        [[ ! -s $row.tsv ]]; then
        printf '%s\t%s\t?\t?\t?\t%s\terror\t?\t?\t?\tno\tthe matrix tool failed: %s\t0\n' \
            "$run" "$n" "$fault" "$(tr '\t\n' '  ' <"$row.err" | cut -c1-300)" >"$row.tsv"
    fi
}
export -f point

harness_pool "$JOBS" "$OUT/points.todo" point faults.sh "$total"

summarize
awk -F'\t' 'NR > 1 && $11 != "yes" { bad = 1 } END { exit bad }' "$OUT/table.tsv"
