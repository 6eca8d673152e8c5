# Shared by the scripts that judge many points of an update run in appliances of the testbed, one
# point per process on every core (scripts/faults.sh, scripts/powerloss.sh). Sourced; the script
# sets ROOT, BUILD and OUT first.

# harness_build <tool> <name>: configures BUILD when needed, builds the tool and the program, and
# runs copies of both from OUT/bin, so that a rebuild while the points run changes nothing under
# them. Sets TOOL and exports UPDATER_BIN.
harness_build() {
    local tool=$1 name=$2
    if [[ ! -f $BUILD/build.ninja ]]; then
        echo "$name: configuring $BUILD"
        "$ROOT/scripts/install-deps.sh"
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DUPDATER_BENCH=OFF -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
            >/dev/null || { echo "$name: cannot configure $BUILD" >&2; exit 2; }
    fi
    # Builds that share the directory take turns (UPDATER_BUILD_LOCK names the lock file).
    local lock=${UPDATER_BUILD_LOCK:-$BUILD/.build.lock}
    flock "$lock" cmake --build "$BUILD" -j2 --target "$tool" updater >/dev/null ||
        { echo "$name: build failed" >&2; exit 2; }
    mkdir -p "$OUT/bin" "$BUILD/testwork/$tool"
    local f
    for f in "$BUILD/testbed/$tool" "$BUILD/updater/updater"; do
        # Replaced by a rename: a copy that a running pass executes stays as it is.
        flock "$lock" cp "$f" "$OUT/bin/.${f##*/}.new"
        mv -f "$OUT/bin/.${f##*/}.new" "$OUT/bin/${f##*/}"
    done
    TOOL=$OUT/bin/$tool
    export UPDATER_BIN=$OUT/bin/updater
}

# harness_pool <jobs> <list> <function> <name> [<total>]: runs the exported shell function once
# per line of the file LIST (its words as arguments) on JOBS workers, each writing one non-empty
# OUT/rows/*.tsv, with a progress bar on standard error towards TOTAL rows (by default the lines of
# LIST). Sets elapsed (seconds).
harness_pool() {
    local jobs=$1 list=$2 fn=$3 name=$4
    local total=${5:-} start workers
    [[ -n $total ]] || total=$(wc -l <"$list")
    start=$(date +%s)
    # The workers lead a process group of their own, so that an interrupted pass stops them all.
    setsid xargs -P "$jobs" -L 1 bash -c "$fn"' "$@"' _ <"$list" &
    workers=$!
    # shellcheck disable=SC2064 # the workers' group is fixed now
    trap "kill -TERM -- -$workers 2>/dev/null; echo >&2; echo '$name: interrupted' >&2; exit 130" INT TERM
    harness_bar() {
        local done width=40
        done=$({ find "$OUT/rows" -name '*.tsv' -size +0 2>/dev/null || true; } | wc -l)
        local fill=$((total ? done * width / total : width))
        printf '\r[%-*s] %d/%d  %ds ' "$width" "$(printf '%*s' "$fill" '' | tr ' ' '#')" \
            "$done" "$total" "$(($(date +%s) - start))" >&2
    }
    while kill -0 "$workers" 2>/dev/null; do
        harness_bar
        sleep 2
    done
    wait "$workers" || true
    harness_bar
    echo >&2
    elapsed=$(($(date +%s) - start))
}
