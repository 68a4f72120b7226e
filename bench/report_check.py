#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks that the report takes each figure as the median of a benchmark's
repetitions: not the last one, not Google Benchmark's own aggregates, and
not a repetition that failed.

Usage: report_check.py BENCH_REPORT.py
"""
import json
import os
import subprocess
import sys
import tempfile


def runs(name, values):
    return [{"name": name, "run_type": "iteration", "events_per_s": v} if v is not None
            else {"name": name, "run_type": "iteration", "error_occurred": True} for v in values]


def main():
    report = sys.argv[1]
    benchmarks = (
        runs("BM_Service_Throughput/4/4/64/manual_time", [1e6, 1.5e6, 6e6])
        + [{"name": "BM_Service_Throughput/4/4/64/manual_time_median", "run_type": "aggregate",
            "aggregate_name": "median", "events_per_s": 9e9}]
        + runs("BM_Peer_Throughput/4/4/64/manual_time", [1e6, 4e6, 1e6, None]))
    with tempfile.TemporaryDirectory() as work:
        results = os.path.join(work, "results.json")
        with open(results, "w") as f:
            json.dump({"context": {"num_cpus": 2, "mhz_per_cpu": 1000, "date": "now"}, "benchmarks": benchmarks}, f)
        out = os.path.join(work, "performance.md")
        subprocess.run([sys.executable, report, results, work, out], check=True)
        with open(out) as f:
            text = f.read()
    # The service's median 1.5 M (its mean 2.8 M, its last 6 M), the peer's
    # 1 M (of 1, 4 and 1, the failed last one left out).
    want = "| 1. 64 B, 4 sender(s) to 4 receivers: ≥ 2.0 × peer | 1.50 M events/s | peer 1.00 M | 1.50 | **not met** |"
    if want not in text:
        sys.exit("the report does not give the medians; its rows:\n"
                 + "\n".join(line for line in text.splitlines() if "4 sender(s) to 4 receivers" in line))
    if "median of 3 repetitions" not in text:
        sys.exit("the report does not say how many repetitions its figures are the median of")


if __name__ == "__main__":
    main()
