"""How the sweep's side-by-side report ranks a candidate's cell against main's: lines lost without a
mark are the worst, then lines lost under a mark, then marks under which nothing was lost, and the
lag (beyond its noise) only where those agree."""

import importlib.util
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SCRIPT = os.path.join(ROOT, "bench", "sweep_compare.py")


def load_script():
    found = importlib.util.spec_from_file_location("sweep_compare", SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def row(lag="2.00", lost=0, marked=0, marks=0, empty=0, verdict="ok", other=0):
    """A cell's figures as the sweep's --tsv prints them after its key."""
    return [lag, "4.0", str(lost), str(marked), str(marks), str(empty), "0", "5", str(other), verdict]


@pytest.mark.parametrize(
    "main, candidate, expected",
    [
        # two empty marks against one mark with lines lost under it
        (row("lost", marked=5, marks=1, verdict="LAG"), row("2.00", marks=2, empty=2), "better"),
        (row("2.00", marks=2, empty=2), row("lost", marked=5, marks=1, verdict="LAG"), "worse"),
        # a line lost without a mark against many lost under one
        (row("lost", marked=15, marks=1, verdict="LAG"), row("lost", lost=1, verdict="LOST"), "worse"),
        (row("lost", lost=1, verdict="LOST"), row("lost", marked=15, marks=1, verdict="LAG"), "better"),
        # more lines under a mark, whatever the lag
        (row("lost", marked=1, marks=1, verdict="LAG"), row("lost", marked=3, marks=1, verdict="LAG"), "worse"),
        # an empty mark more
        (row("1.00"), row("1.00", marks=1, empty=1), "worse"),
        # the same counts: the lag, beyond a second of noise
        (row("2.00"), row("2.90"), ""),
        (row("2.00"), row("3.10"), "worse"),
        (row("3.10"), row("2.00"), "better"),
        (row("lost", marked=2, marks=1, verdict="LAG"), row("lost", marked=2, marks=1, verdict="LAG"), ""),
        # output that never completed, or corrupted lines, whatever the counts and the lag
        (row("1.00"), row("1.00", verdict="END"), "worse"),
        (row("1.00"), row("1.00", other=2, verdict="TEXT"), "worse"),
        (row("lost", lost=3, verdict="LOST"), row("1.00", other=1, verdict="TEXT"), "worse"),
        (row("1.00", other=1, verdict="TEXT"), row("lost", marked=2, marks=1, verdict="LAG"), "better"),
        (row("1.00", other=1, verdict="TEXT"), row("1.00", other=1, verdict="TEXT"), ""),
    ],
)
def test_a_cell_is_ranked_by_what_it_lost_then_its_marks_then_its_lag(main, candidate, expected):
    assert load_script().compare(main, candidate) == expected


def test_the_report_counts_the_cells_that_break_and_those_worse_or_better(tmp_path):
    key = ["burst", "1.500", "whole", "reopen", "lines"]
    other = ["8s", "4.800", "split", "exchange", "entries"]
    main = tmp_path / "main.tsv"
    candidate = tmp_path / "candidate.tsv"
    main.write_text("\t".join(key + row("lost", marked=5, marks=1, verdict="LAG")) + "\n"
                    + "\t".join(other + row("1.00")) + "\n")
    candidate.write_text("\t".join(key + row("2.00", marks=2, empty=2)) + "\n"
                         + "\t".join(other + row("3.50")) + "\n")
    out = subprocess.run([sys.executable, SCRIPT, str(main), str(candidate), "12"], check=True,
                         capture_output=True, text=True).stdout
    assert "cells that break a bound: main 1, candidate 0 of 2; the candidate worse in 1, better in 1" in out
