"""What the test modules, the children and the benchmarks share."""

import os

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOP = os.path.dirname(TESTS)
CHILDREN = os.path.join(TESTS, "children")
