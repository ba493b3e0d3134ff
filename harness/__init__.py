"""The harness: every lane of the tests, where each runs (this machine, a
root of another Debian release, a root of another architecture under
qemu-user), how the modules are built for it, the interpreter matrix and
the release. noxfile.py declares the sessions and calls in here; the tests
and the benchmarks read the tables. Nothing here imports nox or pytest at
import time."""
