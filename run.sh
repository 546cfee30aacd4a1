#!/usr/bin/env bash
# ./run.sh: installs what is missing, builds, and starts the main job.
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
dir=$(scripts/build.sh normal | tail -1)
"$dir/bin/tolvexctl" --help
