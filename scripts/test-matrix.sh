#!/usr/bin/env bash
# Runs the test suite on every CPython from 3.7 to 3.15 and every PyPy (3.9,
# 3.11) that this machine has (see scripts/interpreters.sh; CPython 3.14 and
# 3.15 and PyPy 3.11 in a Debian unstable chroot), each in a venv of its own
# built from this checkout (.venv-matrix/X.Y, .venv-matrix/pypyX.Y), on two
# workers each (TEST_WORKERS), keeps each one's wheel (the one its packaging
# tests repaired, else from scripts/wheels.sh) and ends with a table. Extra
# arguments go to pytest.
#
#   MATRIX_FULL    versions that run the whole suite (default: all of them);
#                  the others run MATRIX_SUBSET
#   MATRIX_TESTED  versions whose tests ran already (scripts/test.sh on the
#                  default interpreter): only their wheel is built, unless
#                  those tests left it in .venv-matrix/X.Y.wheel (WHEEL_DIR)
#   MATRIX_SUBSET  the test files for the others (default: the binary,
#                  packaging, casemap, interpreter and subinterpreter tests,
#                  and the copy tests at the interpreter's boundary:
#                  arguments, faults, threads, signals)
#   MATRIX_JOBS    how many interpreters run at once (default 2)
#   MATRIX_ONLY    the versions to run (default: every one found)
#
# With CI set, a missing 3.7 (the target) fails the run; any other missing
# version is named and skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1  # the system packages, and .venv's tools
source scripts/interpreters.sh
source scripts/private.sh

FULL=${MATRIX_FULL:-${MATRIX_VERSIONS[*]}}
SUBSET=${MATRIX_SUBSET:-tests/test_binaries.py tests/test_packaging.py tests/test_casemap.py
    tests/test_interpreters.py tests/test_subinterpreters.py tests/test_copy_descriptors.py
    tests/test_copy_faults.py
    tests/test_copy_threads.py tests/test_copy_signals.py tests/test_fault_schedules.py}
# .venv's tools serve the interpreters too old to install them (abi3audit).
export PATH=$PATH:$PWD/.venv/bin

status=0
rows=()
for version in "${MISSING[@]}"; do
    echo "matrix: $version not found, skipped" >&2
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

# One interpreter: venv, tests, wheel. Leaves its table row in $venv.row
# and, where anything failed, $venv.failed.
run_version() {
    local version=$1 python venv log imports tests full toolchains junit result private
    python=$(interpreter "$version")
    venv=.venv-matrix/$version
    log=$venv.log
    rm -f "$venv.row" "$venv.failed"
    echo "matrix: $version (${INTERPRETERS[$version]})"
    if [[ " ${MATRIX_TESTED:-} " == *" $version "* ]]; then
        # Its tests, imports included, ran in scripts/test.sh: its wheel is
        # the one they left, or one made here.
        keep_wheel "$version" "$python" "tested before (scripts/test.sh)"
        return
    fi
    if ! in_place "$version" env PYTHON="$python" VENV="$venv" bash scripts/setup.sh >"$log" 2>&1; then
        echo "matrix: set-up failed on $version, see $log"
        echo "| $version | set-up failed | - | - |" >"$venv.row"
        touch "$venv.failed"
        return
    fi
    imports=yes
    in_place "$version" "$venv/bin/python" -c 'import extentcopy, casemap' \
        || { imports=no; touch "$venv.failed"; }

    tests=("${PYTEST_ARGS[@]}")
    full=yes
    toolchains=()
    if [[ " $FULL " != *" $version "* ]]; then
        full=no
        tests=($SUBSET "${PYTEST_ARGS[@]}")
        # The modules' builds by other toolchains do not differ between
        # interpreters: the whole-suite runs build them.
        toolchains=(EXTENSION_TOOLCHAINS=none)
    fi
    junit=$venv/junit.xml
    rm -f "$junit"
    # The packaging tests build and repair the wheel; they leave it here.
    rm -rf "$venv.wheel"
    # In the chroot, the mount namespace of sid.sh's own serves.
    private=("${PRIVATE[@]}")
    [[ ${INTERPRETERS[$version]} == sid:* ]] && private=()
    in_place "$version" "${private[@]}" env "${toolchains[@]}" WHEEL_DIR="$venv.wheel" \
        BUILT_WHEEL="$(realpath "$venv"/wheel/extentcopy-*.whl)" \
        "$venv/bin/python" -m pytest -q -p no:cacheprovider -n "${TEST_WORKERS:-2}" \
        --junitxml="$junit" "${tests[@]}" || touch "$venv.failed"
    result="not run"
    [[ -f $junit ]] && result=$(counts "$junit")
    [[ $full == yes ]] || result="$result (subset)"
    keep_wheel "$version" "$venv/bin/python" "$result" "$imports"
}

# keep_wheel VERSION PYTHON RESULT [IMPORTS]: the wheel the packaging tests
# repaired into dist/, or else one that scripts/wheels.sh makes with PYTHON
# (in the chroot with its venv's tools: it cannot run .venv's); then the row.
keep_wheel() {
    local version=$1 python=$2 result=$3 imports=${4:-yes} venv=.venv-matrix/$1 wheel tag
    local tools=()
    [[ ${INTERPRETERS[$version]} == sid:* ]] && tools=(TOOLS="$venv/bin")
    wheel=$(ls "$venv.wheel"/*-"$(wheel_tag "$version")"-*.whl 2>/dev/null | head -n 1) || true
    if [[ -n $wheel ]]; then
        mkdir -p dist
        mv "$wheel" dist/
        wheel=dist/$(basename "$wheel")
    else
        wheel=$(in_place "$version" env "${tools[@]}" bash scripts/wheels.sh "$python" \
            2>>"$venv.log" | grep -F -- "-$(wheel_tag "$version")-" | head -n 1) || true
    fi
    tag=failed
    if [[ -n $wheel ]]; then
        tag=$(basename "$wheel" .whl | cut -d- -f3-)
    else
        touch "$venv.failed"
    fi
    full_version=$(in_place "$version" "$(interpreter "$version")" -c 'import platform, sys
pypy = sys.implementation.name == "pypy"
print(("PyPy %s (%d.%d.%d)" % ((platform.python_version(),) + sys.pypy_version_info[:3]))
      if pypy else platform.python_version())')
    echo "| $full_version | $imports | $result | $tag |" >"$venv.row"
}

# The interpreters run in MATRIX_JOBS lanes at once (default 2), each lane
# taking the next interpreter from one queue as it ends the last, its output
# shown whole as each one ends. The queue holds the longest first, by a
# guess: a whole suite 3, a subset 1 (on PyPy 2: its children start slower),
# one tested before 0; the chroot's interpreters come last, after the
# machine's own, and wait for the chroot on sid.sh's lock.
PYTEST_ARGS=("$@")
jobs=${MATRIX_JOBS:-2}
cost() {
    if [[ " ${MATRIX_TESTED:-} " == *" $1 "* ]]; then echo 0
    elif [[ " $FULL " == *" $1 "* ]]; then echo 3
    elif [[ $1 == pypy* ]]; then echo 2
    else echo 1; fi
}
mkdir -p .venv-matrix
queue=.venv-matrix/queue
for version in $(found_versions); do
    chroot=0
    [[ ${INTERPRETERS[$version]} == sid:* ]] && chroot=1
    echo "$chroot $(cost "$version") $version"
done | sort -k1,1n -k2,2nr -s | cut -d' ' -f3 >"$queue"
echo "matrix: in turn:" $(cat "$queue") >&2
next_version() {  # the queue's first, taken off it
    flock "$queue.lock" bash -c 'head -n 1 "$0" && sed -i 1d "$0"' "$queue"
}

# The chroot is made (debootstrap, then its packages) while the lanes run
# the machine's own interpreters.
for version in $(found_versions); do
    if [[ ${INTERPRETERS[$version]} == sid:* ]]; then
        bash scripts/sid.sh true >.venv-matrix/sid.log 2>&1 &
        break
    fi
done
for ((i = 0; i < jobs; i++)); do
    (
        while version=$(next_version) && [[ -n $version ]]; do
            echo "matrix: lane $((i + 1)): $version" >&2
            run_version "$version" >".venv-matrix/$version.out" 2>&1
            flock .venv-matrix/.output cat ".venv-matrix/$version.out" >&2
        done
    ) &
done
wait

for version in $(found_versions); do
    venv=.venv-matrix/$version
    [[ -f $venv.failed ]] && status=1
    if [[ -f $venv.row ]]; then
        rows+=("$(cat "$venv.row")")
    else
        rows+=("| $version | not run | - | - |")
        status=1
    fi
done

table=$(printf '%s\n' "| interpreter | imports | passed / failed / skipped | wheel tag |" \
    "|---|---|---|---|" "${rows[@]}")
echo
echo "$table"
mkdir -p .venv-matrix
echo "$table" >.venv-matrix/table.md
exit $status
