"""Subinterpreters on every CPython that has them, behind one small interface.

  isolated  an interpreter with a GIL of its own (3.12 on): by the module
            each release offers, concurrent.interpreters from 3.14
  legacy    one that shares the main interpreter's GIL, as Py_NewInterpreter
            makes it for an embedding application (every version)

A script runs in a new interpreter with run(kind, script) or, as a job of
interpreter_jobs.py that reports back, with run_job(kind, name, **arguments).
"""

import json
import os
import sys
import tempfile

ISOLATED = sys.version_info >= (3, 12) and sys.implementation.name == "cpython"
POOL = sys.version_info >= (3, 14)  # concurrent.futures.InterpreterPoolExecutor


class Failed(Exception):
    """The script raised in the subinterpreter; the message is its error."""


def _isolated(script):
    if sys.version_info >= (3, 14):
        from concurrent import interpreters

        interpreter = interpreters.create()
        try:
            interpreter.exec(script)
        except interpreters.ExecutionFailed as error:
            raise Failed(str(error)) from None
        finally:
            interpreter.close()
    elif sys.version_info >= (3, 13):
        import _interpreters

        interpreter = _interpreters.create("isolated")
        try:
            failure = _interpreters.exec(interpreter, script)
        finally:
            _interpreters.destroy(interpreter)
        if failure is not None:
            raise Failed(failure.formatted)
    else:
        import _xxsubinterpreters

        interpreter = _xxsubinterpreters.create(isolated=True)
        try:
            _xxsubinterpreters.run_string(interpreter, script)
        except _xxsubinterpreters.RunFailedError as error:
            raise Failed(str(error)) from None
        finally:
            _xxsubinterpreters.destroy(interpreter)


def _legacy(script):
    import _testcapi

    if _testcapi.run_in_subinterp(script) != 0:
        raise Failed("the script raised (its traceback went to stderr)")


def run(kind, script):
    """Runs the script in a new interpreter of this kind, in this thread,
    and ends that interpreter."""
    if kind == "isolated" and not ISOLATED:
        raise RuntimeError(f"CPython {sys.version_info[:2]} has no isolated interpreters")
    (_isolated if kind == "isolated" else _legacy)(script)


def job_script(name, arguments, report):
    return (
        "from tests.children import interpreter_jobs; "
        f"interpreter_jobs.report({name!r}, {arguments!r}, {report!r})"
    )


def run_job(kind, name, **arguments):
    """interpreter_jobs.<name>(**arguments) in a new interpreter: its result."""
    fd, report = tempfile.mkstemp(prefix="job", suffix=".json")
    os.close(fd)
    try:
        run(kind, job_script(name, arguments, report))
        with open(report) as f:
            return json.load(f)
    finally:
        os.remove(report)
