#!/usr/bin/env bash
# Fuzzing: builds every fuzz target with libFuzzer (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for the given seconds (default 60) on a working
# corpus seeded from tests/fuzz/corpus/<target>/. Reports per target the executions, the coverage
# reached and the findings (crash, leak, timeout and out-of-memory inputs kept as artifacts), adds
# the run to the totals in build-fuzz/fuzz-totals.tsv, and exits 1 when anything was found.
#   scripts/fuzz.sh [seconds per target] [target ...]
#   FUZZ_JOBS=n   targets run at once (default: the number of cores)
#   FUZZ_OUT=dir  build and work directory (default: build-fuzz)
#   FUZZ_SEEDS=pattern  seed the working corpus only from the seeds whose names match (default:
#                 every seed; "raw-*" starts from the raw-mode seeds of the file targets)
# Fuzzing runs as root: every target works in a private mount namespace of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
scripts/install-deps.sh fuzz
out=${FUZZ_OUT:-$PWD/build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$out" -G Ninja -DUPDATER_FUZZ=ON -DUPDATER_TESTS=OFF \
    -DUPDATER_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for f in tests/fuzz/*_fuzz.cpp; do
        n=$(basename "$f" .cpp)
        targets+=("${n%_fuzz}")
    done
fi
cmake --build "$out" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$(command -v llvm-symbolizer || true)}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
    local t=$1 corpus=$out/corpus/$1 art=$out/artifacts/$1 log=$out/logs/$1.log
    mkdir -p "$corpus" "$art" "$out/logs"
    cp -n tests/fuzz/corpus/"$t"/${FUZZ_SEEDS:-*} "$corpus"/ 2>/dev/null || true
    local rc=0
    "$out/tests/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$art/" "$corpus" >"$log" 2>&1 || rc=$?
    local runs cov ft found
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    found=$(find "$art" -type f | wc -l)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$t" "$seconds" "${runs:-0}" "${cov:-0}" "${ft:-0}" \
        "$found" "$rc"
}
export -f run_one
export out seconds

printf 'target\tseconds\texecutions\tcoverage\tfeatures\tfindings\texit\n' >"$out/last-run.tsv"
printf '%s\n' "${targets[@]}" | xargs -P "${FUZZ_JOBS:-$(nproc)}" -I{} bash -c 'run_one {}' \
    | sort >>"$out/last-run.tsv"
[ -f "$out/fuzz-totals.tsv" ] || printf 'date\ttarget\tseconds\texecutions\tcoverage\tfeatures\tfindings\texit\n' >"$out/fuzz-totals.tsv"
tail -n +2 "$out/last-run.tsv" | sed "s/^/$(date -u +%FT%TZ)\t/" >>"$out/fuzz-totals.tsv"
column -t -s $'\t' "$out/last-run.tsv"
echo "per-target totals so far (seconds, executions):"
awk -F'\t' 'NR>1 {s[$2]+=$3; e[$2]+=$4} END {for (t in s) printf "  %-20s %6d s %12d\n", t, s[t], e[t]}' \
    "$out/fuzz-totals.tsv" | sort
if awk -F'\t' 'NR>1 && ($6>0 || $7!=0) {bad=1} END {exit !bad}' "$out/last-run.tsv"; then
    echo "findings: see $out/artifacts/<target>/ and $out/logs/<target>.log" >&2
    exit 1
fi
