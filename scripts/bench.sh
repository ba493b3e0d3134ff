#!/usr/bin/env bash
# Sets up (see setup.sh), adds the benchmark's own requirements, and runs the
# benchmarks (as root: they mount filesystem images). --quick for small sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pip install -q -r bench/requirements.txt
source scripts/private.sh
exec "${PRIVATE[@]}" .venv/bin/python bench/run.py "$@"
