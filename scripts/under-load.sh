#!/usr/bin/env bash
# Runs a command as a small shared CI machine would: on two CPUs beside two
# CPU-bound loops on the same two, while a disk-heavy job writes and reads a
# large file in a loop on the disk the tests use. The load ends with the
# command; its exit status is the command's.
#
#   bash scripts/under-load.sh [--cpus LIST] [--dir DIR] [--no-disk] COMMAND [ARGS...]
#
# --cpus: the CPUs (default 0,1); --dir: where the disk job writes (default
# the temporary directory); --no-disk: the CPUs' load alone.
set -uo pipefail
cpus=0,1 dir=${TMPDIR:-/tmp} disk=yes
while (($#)); do
    case $1 in
        --cpus) cpus=$2; shift 2 ;;
        --dir) dir=$2; shift 2 ;;
        --no-disk) disk=no; shift ;;
        *) break ;;
    esac
done
file=$(mktemp -p "$dir" load.XXXXXX)

loads=()
for _ in 1 2; do
    taskset -c "$cpus" bash -c 'while :; do :; done' &
    loads+=($!)
done
# 2 GiB written through the page cache and synced, then read back cold.
if [[ $disk == yes ]]; then
    taskset -c "$cpus" bash -c '
        while :; do
            dd if=/dev/zero of="$0" bs=1M count=2048 conv=fsync status=none
            dd if="$0" of=/dev/null bs=1M iflag=direct status=none
        done' "$file" &
    loads+=($!)
fi
trap 'kill "${loads[@]}" 2>/dev/null; wait 2>/dev/null; rm -f "$file"' EXIT

taskset -c "$cpus" "$@"
