#!/usr/bin/env bash
# The main job against a simulated device. Until the engine mirrors, it shows what the engine is.
set -euo pipefail
build=${1:-build/release}
"$build/app/tessview" --version
echo
"$build/app/tessview" --help
