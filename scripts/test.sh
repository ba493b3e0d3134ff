#!/usr/bin/env bash
# Sets up (see setup.sh) and runs the whole test suite against the modules
# installed in .venv, on two workers (TEST_WORKERS). Extra arguments go to
# pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/private.sh
exec "${PRIVATE[@]}" env BUILT_WHEEL="$(realpath .venv/wheel/extentcopy-*.whl)" \
    .venv/bin/python -m pytest -n "${TEST_WORKERS:-2}" "$@"
