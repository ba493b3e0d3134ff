#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the whole test suite against the modules
# installed in .venv, on two workers: nox's test session. Extra arguments go
# to pytest (-n 4 for four workers).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/nox -s test -- "$@"
