#!/usr/bin/env bash
# Builds the modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into .venv-sanitize and runs the whole test suite against that build, on
# two workers (TEST_WORKERS). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh  # the system packages, and .venv's tools

VENV=.venv-sanitize SETUP_BUILD=cmake.define.EXTENSION_SANITIZE=ON bash scripts/setup.sh

runtime=$(gcc -print-file-name=libasan.so)
# The interpreter is not built with the sanitizers, so its own leaks at exit
# are not ours: leak checks run in the tests that look for the modules' own.
export SANITIZER_PRELOAD="$runtime"
export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
source scripts/private.sh
exec "${PRIVATE[@]}" env LD_PRELOAD="$runtime" .venv-sanitize/bin/python -m pytest \
    -n "${TEST_WORKERS:-2}" "$@"
