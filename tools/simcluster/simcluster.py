#!/usr/bin/python3
"""Starts the simulated cluster: tools/simcluster/simcluster.py [options]."""
import os
import sys

sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from simcluster.main import main  # noqa: E402

main()
