# shellcheck shell=bash
# Sourced by what builds the modules with pip. BUILD_SOURCES: what a build
# of the modules reads, and all it reads; copy_sources DEST copies them to
# DEST. scikit-build-core before 0.11 (the last for CPython 3.7) walks the
# whole tree it builds from and fails where a file vanishes under it, and
# tar fails where one changes as it reads (a venv of the matrix being set
# up, the tests' hypothesis database, the quick benchmark's charts): a
# build from the copy of these alone walks nothing that changes.
BUILD_SOURCES=(pyproject.toml CMakeLists.txt README.md LICENSE cmake copy case include stubs)
copy_sources() {
    local top
    top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    mkdir -p "$1"
    tar -C "$top" --exclude=__pycache__ -cf - "${BUILD_SOURCES[@]}" | tar -C "$1" -xf -
}
