"""Programs the tests run in a child interpreter of their own (by path, each
with its JSON job as its argument), and the jobs that run inside a
subinterpreter."""
