#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build: first over its seed corpus, then for SECONDS of
# fuzzing (FUZZ_JOBS targets at a time, 6 by default). Prints per target its runs, coverage and
# findings, and one summary line last; exits non-zero when anything was found or a target could
# not run.
#   fuzz/run.sh BUILD_DIR [SECONDS]
set -uo pipefail
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
jobs=${FUZZ_JOBS:-6}
here=$(cd "$(dirname "$0")" && pwd)
out="$build/fuzz-runs"
rm -rf "$out"
mkdir -p "$out"

shopt -s nullglob
targets=()
for t in "$build"/fuzz/fuzz_*; do
    [ -x "$t" ] && [ -f "$t" ] && targets+=("$t")
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: no targets in $build/fuzz"
    exit 1
fi

run_one() {
    local bin=$1 name
    name=$(basename "$bin")
    local seeds="$here/corpus/$name" work="$out/$name/corpus" findings="$out/$name/findings"
    mkdir -p "$work" "$findings"
    local dict=()
    [ -f "$here/dict/$name.dict" ] && dict=("-dict=$here/dict/$name.dict")
    # The seeds alone first: each must pass as it is.
    if ! "$bin" -runs=0 -artifact_prefix="$findings/" "${dict[@]}" "$seeds" \
            > "$out/$name/seeds.log" 2>&1; then
        echo "seeds" > "$out/$name/failed"
    fi
    "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2560 \
        -max_len=65536 -artifact_prefix="$findings/" "${dict[@]}" "$work" "$seeds" \
        > "$out/$name/fuzz.log" 2>&1 || echo "fuzz" >> "$out/$name/failed"
}

running=0
for t in "${targets[@]}"; do
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

total_runs=0
total_findings=0
failed=0
least_runs=-1
least_name=""
for t in "${targets[@]}"; do
    name=$(basename "$t")
    log="$out/$name/fuzz.log"
    runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n 1)
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | awk '{print $2}')
    ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | awk '{print $2}')
    found=$(find "$out/$name/findings" -type f | wc -l)
    runs=${runs:-0}
    status=ok
    if [ -f "$out/$name/failed" ] || [ "$found" -gt 0 ]; then
        status="FAILED ($(tr '\n' ' ' < "$out/$name/failed" 2>/dev/null)see $out/$name)"
        failed=$((failed + 1))
    fi
    printf 'fuzz %-18s runs %10s  coverage %6s edges %7s features  findings %s  %s\n' \
        "$name" "$runs" "${cov:-0}" "${ft:-0}" "$found" "$status"
    total_runs=$((total_runs + runs))
    total_findings=$((total_findings + found))
    if [ "$least_runs" -lt 0 ] || [ "$runs" -lt "$least_runs" ]; then
        least_runs=$runs
        least_name=$name
    fi
done
echo "fuzz summary: ${#targets[@]} targets, ${seconds} s each, $total_runs runs in all," \
     "fewest $least_runs ($least_name), $total_findings findings, $failed failed"
[ "$failed" -eq 0 ]
