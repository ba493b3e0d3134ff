#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the main example: a sparse file copied with
# file_copy, with what the copy cost in blocks and whether it shares extents.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --for example
exec .venv/bin/python examples/copy_file.py "$@"
