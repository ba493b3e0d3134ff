#!/usr/bin/env bash
# Every results file that the README and the pages quote, made again on the
# code of this checkout: what a change to the copy or the case mapping asks
# for (tests/test_docs.py fails until its figures are of the code that
# ships). As root, on an otherwise quiet machine of 24 GiB.
#
#   bash bench/again.sh [--cpu N] [benchmarks] [suite]
#
# benchmarks: the runs of bench/run.py and bench/parallel.py, one after
# another, each on CPU N (default the last one); about 25 minutes.
# suite: the suite's figures and the interpreter matrix of a whole CI run
# (.ci/run) on two CPUs beside the load of scripts/under-load.sh; under 45
# minutes.
# Both by default.
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=$(($(nproc) - 1))
parts=()
while (($#)); do
    case $1 in
        --cpu) cpu=$2; shift 2 ;;
        benchmarks | suite) parts+=("$1"); shift ;;
        *) echo "again.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
((${#parts[@]})) || parts=(benchmarks suite)
[[ -x .venv/bin/nox ]] || bash scripts/setup.sh
nox=(.venv/bin/nox --no-color)
R=bench/results

bench() { "${nox[@]}" -s bench -- "$@" --cpu "$cpu"; }

benchmarks() {
    # The full run; the signal-to-exception scenarios apart, below.
    local full=(dense_on_ext4 sparse_on_ext4 reflink xfs_destination within_xfs_without_reflink
                small_files cost_growth sendfile_stage read_write_stage overlay_out fuse_source
                counting_thread casemap_calls)
    bench --runs 5 --only "$(IFS=,; echo "${full[*]}")" --json $R/full.json
    bench --only stop_latency --json $R/full-stop_latency.json
    bench --interpreter 3.7 --only dense_on_ext4 --json $R/dense-3.7.json
    # Signal to exception by medium, and PyPy's own copies; the images in memory.
    local media=(--only stop_latency_media --memory --runs 5)
    bench "${media[@]}" --json "$R/stop_latency_media-cpython-3.11.json"
    for pypy in pypy3.9 pypy3.11; do
        bench --interpreter $pypy "${media[@]}" --json "$R/stop_latency_media-$pypy.json"
        bench --interpreter $pypy --only dense_on_ext4,sparse_on_ext4,small_files --memory \
            --json "$R/$pypy.json"
    done
    # Each interpreter's quick run of the copies that differ between them.
    for version in 3.7 3.11 3.13 3.14 3.15; do
        bench --interpreter $version --quick --only dense,casemap \
            --json "$R/interpreter-$version.json"
    done
    # Threads, interpreters and processes: on every CPU.
    "${nox[@]}" -s bench-parallel -- --interpreter 3.14 --json $R/parallel-3.14.json
}

# The suite's figures and the matrix's table of one CI run, as CI runs it
# (.ci/run) on two CPUs beside the load of scripts/under-load.sh.
suite() {
    CI=true bash scripts/under-load.sh bash .ci/run
    cp .venv-reliability.json $R/reliability.json
    cp .venv-matrix-table.md $R/matrix.md
    cp .venv-fresh-debian.json $R/fresh-debian-12.json
}

for part in "${parts[@]}"; do
    "$part"
done
