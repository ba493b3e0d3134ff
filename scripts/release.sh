#!/usr/bin/env bash
# Makes the release in dist/ from a clean checkout of HEAD: the sdist, every
# wheel of the platform table, and SHA256SUMS, each checked, then tested
# from the files alone (tests/test_release.py). Sets up first, as the
# README's commands do. Arguments go to nox's release session: --only
# ARTIFACTS, --out DIR, --no-check. SOURCE_DATE_EPOCH, by default HEAD's
# commit time, dates every file: the same commit gives the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --for roots
exec .venv/bin/nox -s release -- "$@"
