#!/usr/bin/env python3
"""Writes examples/data/rcbd_missing.csv: a simulated complete-block trial
with four plots lost.

Eight treatments in six blocks (48 plots). Yield = 40 + a treatment effect
(0, 1, ..., 7 times 0.8) + a block effect (random, standard deviation 1.5)
+ plot noise (standard deviation 1.2), rounded to two decimals; the yields
of four plots are missing (NA). The seed is fixed: the file is the same on
every run; it is generated once and committed.
"""
import csv
import random

random.seed(20261227)
lost = {(1, 3), (2, 7), (4, 1), (5, 5)}
rows = []
for block in range(1, 7):
    b = random.gauss(0.0, 1.5)
    for treatment in range(1, 9):
        y = 40.0 + 0.8 * (treatment - 1) + b + random.gauss(0.0, 1.2)
        rows.append((block, "T%d" % treatment, "NA" if (block, treatment) in lost else "%.2f" % y))
with open("examples/data/rcbd_missing.csv", "w", newline="") as f:
    w = csv.writer(f, lineterminator="\n")
    w.writerow(["block", "treatment", "yield"])
    w.writerows(rows)
