"""The benchmark harness behind run_bench.py."""
