#!/usr/bin/env bash
# Runs a command in a Debian unstable chroot, for the interpreters that
# Debian 12 lacks (CPython 3.14 and 3.15, PyPy 3.11), with this checkout at
# its own path inside (scripts/root.sh):
#
#   bash scripts/sid.sh COMMAND [ARGS...]
#
# The chroot (/var/tmp/extentcopy/sid) holds the interpreters, their
# headers and gcc; scripts/setup.sh --chroot, run inside, adds the tools the
# tests use, as on the host. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
PACKAGES=(ca-certificates gcc g++ python3.14 python3.14-dev python3.14-venv
          python3.15 python3.15-dev python3.15-venv
          python3.14-dbg python3.15-dbg  # the debug lanes' interpreters
          pypy3 pypy3-dev pypy3-venv
          nodejs binutils-gold  # pyright runs on node; gold is a package of its own here
          git)  # a results file names the product's commit
exec bash scripts/root.sh /var/tmp/extentcopy/sid sid "${PACKAGES[@]}" -- "$@"
