#!/usr/bin/env bash
# Builds the modules with AddressSanitizer and UndefinedBehaviorSanitizer
# into .venv-sanitize and runs the whole test suite against that build, on
# two workers (TEST_WORKERS). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh  # the system packages and the build tools

PYTHON=${PYTHON:-python3}
[[ -x .venv-sanitize/bin/python ]] || "$PYTHON" -m venv .venv-sanitize
.venv-sanitize/bin/python -m pip install -q --upgrade pip
.venv-sanitize/bin/python -m pip install -q scikit-build-core cmake ninja
source scripts/sources.sh
sources=$(mktemp -d)
copy_sources "$sources"
.venv-sanitize/bin/python -m pip install -q --no-build-isolation \
    -C cmake.define.EXTENSION_SANITIZE=ON "$sources[test]"
rm -rf "$sources"

runtime=$(gcc -print-file-name=libasan.so)
# The interpreter is not built with the sanitizers, so its own leaks at exit
# are not ours: leak checks run in the tests that look for the modules' own.
export SANITIZER_PRELOAD="$runtime"
export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
source scripts/private.sh
exec "${PRIVATE[@]}" env LD_PRELOAD="$runtime" .venv-sanitize/bin/python -m pytest \
    -n "${TEST_WORKERS:-2}" "$@"
