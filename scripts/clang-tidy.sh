#!/usr/bin/env bash
# clang-tidy over the module sources, with the compile commands of a CMake
# configure of its own (build/lint): the lint's hook (.pre-commit-config.yaml).
set -euo pipefail
cd "$(dirname "$0")/.."
python=$(command -v .venv/bin/python || command -v python3)
cmake -S . -B build/lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPython_EXECUTABLE="$python" >/dev/null
clang-tidy --quiet -p build/lint copy/*.cpp case/*.cpp
