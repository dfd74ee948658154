"""The stateful chaos driver: a hostile manager that drives the real agent (see __main__.py)."""
