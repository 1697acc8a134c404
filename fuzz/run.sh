#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build: first over its seed corpus, then for SECONDS of
# fuzzing by as many processes as fuzz/workers gives it, all sharing one corpus. Prints per
# target its runs (all its processes together), coverage and findings, and one summary line
# last; exits non-zero when anything was found or a target could not run.
#   fuzz/run.sh BUILD_DIR [SECONDS]
#   FUZZ_JOBS     fuzzing processes at a time (default: the number of cores)
#   FUZZ_WORKERS  processes per target for every target, in place of fuzz/workers
set -uo pipefail
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)
out="$build/fuzz-runs"
rm -rf "$out"
mkdir -p "$out"

targets=()
if [ -f "$build/fuzz/targets" ]; then
    while read -r name; do
        [ -n "$name" ] && targets+=("$name")
    done < "$build/fuzz/targets"
fi
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: no targets listed in $build/fuzz/targets"
    exit 1
fi

declare -A workers
for name in "${targets[@]}"; do
    w=${FUZZ_WORKERS:-$(awk -v t="$name" '$1 == t {print $2}' "$here/workers")}
    w=${w:-1}
    [ "$w" -gt "$jobs" ] && w=$jobs
    [ "$w" -lt 1 ] && w=1
    workers[$name]=$w
done

run_one() {
    local name=$1 count=$2 bin="$build/fuzz/$1"
    local seeds="$here/corpus/$name" work="$out/$name/corpus" findings="$out/$name/findings"
    mkdir -p "$work" "$findings"
    if [ ! -x "$bin" ]; then
        echo "missing" > "$out/$name/failed"
        return
    fi
    local dict=()
    [ -f "$here/dict/$name.dict" ] && dict=("-dict=$here/dict/$name.dict")
    # The seeds alone first: each must pass as it is.
    if ! "$bin" -runs=0 -artifact_prefix="$findings/" "${dict[@]}" "$seeds" \
            > "$out/$name/seeds.log" 2>&1; then
        echo "seeds" > "$out/$name/failed"
    fi
    # The first corpus folder is where each process writes what it finds and, every second,
    # reads what the others found.
    local i
    for ((i = 1; i <= count; i++)); do
        "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2560 \
            -max_len=65536 -artifact_prefix="$findings/" "${dict[@]}" "$work" "$seeds" \
            > "$out/$name/fuzz.$i.log" 2>&1 || echo "fuzz" >> "$out/$name/failed" &
    done
    wait
}

# Most processes first; a target starts once enough of the FUZZ_JOBS slots are free.
mapfile -t queue < <(for name in "${targets[@]}"; do echo "${workers[$name]} $name"; done \
                     | sort -k1,1nr -k2,2 | awk '{print $2}')
declare -A holding
free=$jobs
while [ ${#queue[@]} -gt 0 ]; do
    started=""
    for i in "${!queue[@]}"; do
        name=${queue[$i]}
        if [ "${workers[$name]}" -le "$free" ]; then
            run_one "$name" "${workers[$name]}" &
            holding[$!]=${workers[$name]}
            free=$((free - workers[$name]))
            unset "queue[$i]"
            started=yes
            break
        fi
    done
    queue=("${queue[@]}")
    if [ -z "$started" ]; then
        finished=""
        wait -n -p finished
        if [ -n "$finished" ] && [ -n "${holding[$finished]:-}" ]; then
            free=$((free + holding[$finished]))
            unset "holding[$finished]"
        fi
    fi
done
wait

total_runs=0
total_findings=0
failed=0
ranked=()
for name in "${targets[@]}"; do
    runs=0 cov=0 ft=0
    for log in "$out/$name"/fuzz.*.log; do
        [ -f "$log" ] || continue
        r=$(awk '/stat::number_of_executed_units/ {print $2}' "$log" | tail -n 1)
        c=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | awk '{print $2}')
        f=$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | awk '{print $2}')
        runs=$((runs + ${r:-0}))
        [ "${c:-0}" -gt "$cov" ] && cov=$c
        [ "${f:-0}" -gt "$ft" ] && ft=$f
    done
    found=$(find "$out/$name/findings" -type f | wc -l)
    status=ok
    if [ -f "$out/$name/failed" ] || [ "$found" -gt 0 ]; then
        status="FAILED ($(sort -u "$out/$name/failed" 2>/dev/null | tr '\n' ' ')see $out/$name)"
        failed=$((failed + 1))
    fi
    printf 'fuzz %-18s runs %10s  processes %2s  coverage %6s edges %7s features  findings %s  %s\n' \
        "$name" "$runs" "${workers[$name]}" "$cov" "$ft" "$found" "$status"
    total_runs=$((total_runs + runs))
    total_findings=$((total_findings + found))
    ranked+=("$runs $name")
done
# The three targets with the fewest runs: the costly ones show there, and any cheap one that
# fell behind.
fewest=$(printf '%s\n' "${ranked[@]}" | sort -n | head -n 3 | awk '{printf "%s%s %s", sep, $2, $1; sep=", "}')
echo "fuzz summary: ${#targets[@]} targets, ${seconds} s each, $total_runs runs in all," \
     "fewest runs: $fewest; $total_findings findings, $failed failed"
[ "$failed" -eq 0 ]
