"""The benchmarks: run from the checkout's top as modules (python -m
bench.run, bench.parallel, bench.ab, bench.figures, bench.charts), or by
their nox sessions."""
