# shellcheck shell=bash
# Sourced by what builds the modules with pip: copy_sources DEST copies this
# checkout's sources to DEST, without the venvs (nox's too), builds, wheels and git.
# scikit-build-core before 0.11 (the last for CPython 3.7) walks the whole
# tree it builds from and fails where a file vanishes under it: a venv of
# the matrix that another interpreter is being installed into. A build from
# the copy walks nothing that changes.
copy_sources() {
    local top
    top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
    mkdir -p "$1"
    tar -C "$top" --exclude='./.venv*' --exclude='./build*' --exclude=./dist --exclude=./.nox \
        --exclude=./.git --exclude=__pycache__ --exclude=./docs/_build --exclude=./docs/_generated -cf - . \
        | tar -C "$1" -xf -
}
