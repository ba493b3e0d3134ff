#!/usr/bin/env bash
# Runs a command in a Debian root of 32-bit x86 (i686), which this machine's
# kernel runs natively, with this checkout at its own path inside
# (scripts/root.sh):
#
#   bash scripts/i386.sh [--sid] COMMAND [ARGS...]
#
# The root (/var/tmp/extentcopy/i386) holds Debian 12's CPython 3.11, its
# headers and gcc; with --sid, a Debian unstable root
# (/var/tmp/extentcopy/sid-i386) holds CPython 3.14 and 3.15 instead.
# scripts/setup.sh --chroot, run inside, adds the tools the tests use, as on
# the host. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
suite=bookworm root=/var/tmp/extentcopy/i386 interpreters=(python3 python3-dev python3-venv)
if [[ ${1:-} == --sid ]]; then
    shift
    suite=sid root=/var/tmp/extentcopy/sid-i386
    interpreters=(python3.14 python3.14-dev python3.14-venv python3.15 python3.15-dev python3.15-venv)
fi
PACKAGES=(ca-certificates gcc g++ "${interpreters[@]}"
          nodejs binutils)  # pyright runs on node
exec bash scripts/root.sh --arch i386 "$root" "$suite" "${PACKAGES[@]}" -- "$@"
