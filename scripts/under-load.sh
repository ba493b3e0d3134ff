#!/usr/bin/env bash
# Runs a command as a small shared CI machine would: on two CPUs (LOAD_CPUS,
# default 0,1) beside two CPU-bound loops on the same two, while a disk-heavy
# job writes and reads a large file in a loop on the disk the tests use
# (LOAD_DIR, default the temporary directory). The load ends with the
# command; its exit status is the command's. LOAD_DISK=0 leaves the disk
# job out: the two CPUs alone.
#
#   bash scripts/under-load.sh COMMAND [ARGS...]
set -uo pipefail
cpus=${LOAD_CPUS:-0,1}
dir=${LOAD_DIR:-${TMPDIR:-/tmp}}
file=$(mktemp -p "$dir" load.XXXXXX)

loads=()
for _ in 1 2; do
    taskset -c "$cpus" bash -c 'while :; do :; done' &
    loads+=($!)
done
# 2 GiB written through the page cache and synced, then read back cold.
if [[ ${LOAD_DISK:-1} != 0 ]]; then
    taskset -c "$cpus" bash -c '
        while :; do
            dd if=/dev/zero of="$0" bs=1M count=2048 conv=fsync status=none
            dd if="$0" of=/dev/null bs=1M iflag=direct status=none
        done' "$file" &
    loads+=($!)
fi
trap 'kill "${loads[@]}" 2>/dev/null; wait 2>/dev/null; rm -f "$file"' EXIT

taskset -c "$cpus" "$@"
