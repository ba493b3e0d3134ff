#!/usr/bin/env bash
# The README's two commands, exactly as written, on a fresh Debian 12: a
# root of debootstrap's smallest variant with git alone, made anew, a clone
# of this checkout's HEAD in it, then `bash scripts/example.sh` and
# `bash scripts/test.sh` there, as root. What each took goes to FILE:
#
#   bash scripts/fresh-debian.sh [--times FILE] [--root DIR]
#
# DIR is where the root is made (default /var/tmp/extentcopy/fresh-bookworm).
# Needs root (scripts/root.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
times="" root=/var/tmp/extentcopy/fresh-bookworm
while (($#)); do
    case $1 in
        --times) times=$(realpath -m "$2"); shift 2 ;;
        --root) root=$(realpath -m "$2"); shift 2 ;;
        *) echo "fresh-debian: unknown option $1" >&2; exit 2 ;;
    esac
done
started=$(date +%s)
bash scripts/root.sh --fresh "$root" bookworm git
made=$(date +%s)
# The clone lies in the root, away from this checkout, as a user's would.
bash scripts/root.sh "$root" bookworm git -- bash -c '
    set -euo pipefail
    git clone -q "$1" /root/extentcopy
    cd /root/extentcopy
    begin=$(date +%s)
    bash scripts/example.sh
    middle=$(date +%s)
    bash scripts/test.sh
    end=$(date +%s)
    echo "example $((middle - begin)) tests $((end - middle))" >/root/times' _ "$PWD"
read -r _ example _ tests <"$root/root/times"
echo "fresh-debian: the root ${root} made in $((made - started)) s; example.sh $example s," \
     "test.sh $tests s" >&2
if [[ -n $times ]]; then
    python3 - "$times" "$((made - started))" "$example" "$tests" <<'PY'
import json, os, sys
from harness.record import run_record
path, root, example, tests = sys.argv[1], *map(int, sys.argv[2:])
record = {
    "machine": run_record(cpus=len(os.sched_getaffinity(0))),
    "seconds": {"the root made": root, "bash scripts/example.sh": example,
                "bash scripts/test.sh": tests},
}
with open(path, "w") as f:
    json.dump(record, f, indent=1)
PY
fi
