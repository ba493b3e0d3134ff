#!/usr/bin/env bash
# Formatting and clang-tidy over the module sources.
set -euo pipefail
cd "$(dirname "$0")/.."
sources=(copy/*.cpp copy/*.h case/*.cpp include/*.h)
clang-format --dry-run --Werror "${sources[@]}"
python=$(command -v .venv/bin/python || command -v python3)
cmake -S . -B build/lint -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DPython_EXECUTABLE="$python" >/dev/null
clang-tidy --quiet -p build/lint copy/*.cpp case/*.cpp
