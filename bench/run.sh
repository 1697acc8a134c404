#!/usr/bin/env bash
# Runs every benchmark of bench/ against the given build folder.
set -euo pipefail
build=${1:-build/release}
shopt -s nullglob
benches=("$build"/bench/bench_*)
if [ ${#benches[@]} -eq 0 ]; then
    echo "No benchmarks yet."
    exit 0
fi
for b in "${benches[@]}"; do
    echo "== $(basename "$b")"
    "$b"
done
