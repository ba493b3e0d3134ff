#!/usr/bin/env bash
# Runs the test suite on every CPython from 3.7 to 3.15 that this machine
# has (see scripts/interpreters.sh; 3.14 and 3.15 in a Debian unstable
# chroot), each in a venv of its own built from this checkout
# (.venv-matrix/X.Y), builds each one's wheel (scripts/wheels.sh) and ends
# with a table. Extra arguments go to pytest.
#
#   MATRIX_FULL    versions that run the whole suite (default: all of them);
#                  the others run MATRIX_SUBSET
#   MATRIX_TESTED  versions whose tests ran already (scripts/test.sh on the
#                  default interpreter): only their wheel is built
#   MATRIX_SUBSET  the test files for the others (default: the binary,
#                  packaging, casemap and interpreter tests, and the copy
#                  tests at the interpreter's boundary: arguments, faults,
#                  threads, signals)
#
# With CI set, a missing 3.7 (the target) fails the run; any other missing
# version is named and skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1  # the system packages, and .venv's tools
source scripts/interpreters.sh

FULL=${MATRIX_FULL:-${MATRIX_VERSIONS[*]}}
SUBSET=${MATRIX_SUBSET:-tests/test_binaries.py tests/test_packaging.py tests/test_casemap.py
    tests/test_interpreters.py tests/test_copy_descriptors.py tests/test_copy_faults.py
    tests/test_copy_threads.py tests/test_copy_signals.py tests/test_fault_schedules.py}
# .venv's tools serve the interpreters too old to install them (abi3audit).
export PATH=$PATH:$PWD/.venv/bin

status=0
rows=()
for version in "${MISSING[@]}"; do
    echo "matrix: CPython $version not found, skipped" >&2
    rows+=("| $version | not found | - | - |")
    if [[ $version == 3.7 && -n ${CI:-} ]]; then
        echo "matrix: CPython 3.7 is the target and must be tested in CI" >&2
        status=1
    fi
done

counts() {  # junit xml -> "passed / failed / skipped"
    .venv/bin/python - "$1" <<'PY'
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
suite = root if root.tag == "testsuite" else root.find("testsuite")
tests, skipped = int(suite.get("tests")), int(suite.get("skipped"))
failed = int(suite.get("failures")) + int(suite.get("errors"))
print(f"{tests - skipped - failed} / {failed} / {skipped}")
PY
}

for version in $(found_versions); do
    python=$(interpreter "$version")
    venv=.venv-matrix/$version
    log=$venv.log
    mkdir -p .venv-matrix
    echo "matrix: CPython $version (${INTERPRETERS[$version]})" >&2
    if ! in_place "$version" env PYTHON="$python" VENV="$venv" bash scripts/setup.sh >"$log" 2>&1; then
        echo "matrix: set-up failed on $version, see $log" >&2
        rows+=("| $version | set-up failed | - | - |")
        status=1
        continue
    fi
    imports=yes
    in_place "$version" "$venv/bin/python" -c 'import extentcopy, casemap' || { imports=no; status=1; }

    tests=("${@}")
    full=yes
    toolchains=()
    if [[ " $FULL " != *" $version "* ]]; then
        full=no
        tests=($SUBSET "$@")
        # The modules' builds by other toolchains do not differ between
        # interpreters: the whole-suite runs build them.
        toolchains=(EXTENSION_TOOLCHAINS=none)
    fi
    junit=$venv/junit.xml
    rm -f "$junit"
    if [[ " ${MATRIX_TESTED:-} " == *" $version "* ]]; then
        result="tested before (scripts/test.sh)"
    else
        in_place "$version" env "${toolchains[@]}" "$venv/bin/python" -m pytest -q \
            -p no:cacheprovider --junitxml="$junit" "${tests[@]}" || status=1
        result="not run"
        [[ -f $junit ]] && result=$(counts "$junit")
        [[ $full == yes ]] || result="$result (subset)"
    fi

    # The chroot cannot run .venv's tools: its own venv has them.
    tools=()
    [[ ${INTERPRETERS[$version]} == sid:* ]] && tools=(TOOLS="$venv/bin")
    wheel=$(in_place "$version" env "${tools[@]}" bash scripts/wheels.sh "$venv/bin/python" \
        2>>"$log" | grep -F -- "-cp${version/./}-" | head -n 1) || true
    tag=failed
    if [[ -n $wheel ]]; then
        tag=$(basename "$wheel" .whl | cut -d- -f3-)
    else
        status=1
    fi
    full_version=$(in_place "$version" "$python" -c 'import platform; print(platform.python_version())')
    rows+=("| $full_version | $imports | $result | $tag |")
done

table=$(printf '%s\n' "| interpreter | imports | passed / failed / skipped | wheel tag |" \
    "|---|---|---|---|" "${rows[@]}")
echo
echo "$table"
mkdir -p .venv-matrix
echo "$table" >.venv-matrix/table.md
exit $status
