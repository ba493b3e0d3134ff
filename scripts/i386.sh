#!/usr/bin/env bash
# Runs a command in a Debian 12 root of 32-bit x86 (i686), which this
# machine's kernel runs natively, with this checkout at its own path inside
# (scripts/native-root.sh):
#
#   bash scripts/i386.sh COMMAND [ARGS...]
#
# The root (/var/tmp/extentcopy/i386) holds Debian 12's CPython 3.11, its
# headers and gcc; scripts/setup.sh --chroot, run inside, adds the tools the
# tests use, as on the host. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
PACKAGES=(ca-certificates gcc g++ python3 python3-dev python3-venv
          nodejs binutils)  # pyright runs on node
exec bash scripts/native-root.sh --arch i386 /var/tmp/extentcopy/i386 bookworm "${PACKAGES[@]}" -- "$@"
