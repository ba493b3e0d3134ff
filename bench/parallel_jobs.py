"""The work that bench/parallel.py hands to its threads, interpreters and
processes: importable by name in each of them."""

import time

from tests.helpers.copying import copy_path


def copy_pair(pair):
    return copy_path(*pair)


def map_calls(calls):
    """Seconds for `calls` calls of casemap.tolower, timed where they run."""
    from casemap import tolower

    start = time.perf_counter()
    for _ in range(calls):
        tolower(65)
    return time.perf_counter() - start
