#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the whole test suite against the modules
# installed in .venv. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python -m pytest "$@"
