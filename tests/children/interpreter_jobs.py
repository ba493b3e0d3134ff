"""Jobs that run inside a subinterpreter (see subinterpreters.py), and in the
main interpreter to compare. Each returns what can go into JSON; only the
standard library and the two modules are imported, so that an isolated
interpreter can import this module too."""

import json
import os

from tests.helpers.copying import copy_path


def copy(pairs):
    """[src, dst] pairs, copied one after another: each one's result, or its
    exception's name and error number."""
    outcomes = []
    for src, dst in pairs:
        try:
            outcomes.append({"result": copy_path(src, dst)})
        except OSError as error:
            outcomes.append({"exception": type(error).__name__, "errno": error.errno})
    return outcomes


def case_map(codes):
    import casemap

    return {
        "lower": [casemap.tolower(c) for c in codes],
        "upper": [casemap.toupper(c) for c in codes],
    }


def copy_and_map(pairs, codes):
    return {"copies": copy(pairs), "case_map": case_map(codes)}


def failing_call(case, path):
    """One call of file_copy that fails as `case` says: its exception."""
    import extentcopy

    opened = []

    def opening(target, flags):
        opened.append(os.open(target, flags, 0o644))
        return opened[-1]

    try:
        if case == "closed descriptors":
            fd = opening(path, os.O_RDONLY)
            os.close(opened.pop())
            args = (fd, fd)
        elif case == "a read-only destination":
            args = (opening(path, os.O_RDONLY), opening(path + ".dst", os.O_RDONLY | os.O_CREAT))
        elif case == "a directory as the source":
            args = (
                opening(os.path.dirname(path), os.O_RDONLY),
                opening(path + ".dst", os.O_WRONLY | os.O_CREAT),
            )
        else:  # the interposer's schedule makes the copy fail
            args = (opening(path, os.O_RDONLY), opening(path + ".dst", os.O_WRONLY | os.O_CREAT))
        extentcopy.file_copy(*args)
        return {"result": "no exception"}
    except OSError as error:
        return {"exception": type(error).__name__, "errno": error.errno}
    finally:
        for fd in opened:
            os.close(fd)


def report(name, arguments, path):
    """Runs the job and writes its result to path, as JSON."""
    with open(path, "w") as f:
        json.dump(globals()[name](**arguments), f)
