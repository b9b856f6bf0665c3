#!/usr/bin/env python3
"""Writes examples/data/oat_labels.csv: a small simulated oat trial whose
variety names hold blanks.

Three varieties in three complete blocks (9 plots). Yield = 85 + a block
effect (0, +3, +6) + a variety effect (Early Gold -4, North Star 0, Blue
Ridge +5) + plot noise (standard deviation 1), rounded to one decimal.
The seed is fixed: the file is the same on every run; it is generated
once and committed.
"""
import csv
import random

random.seed(20261226)
varieties = [("Early Gold", -4.0), ("North Star", 0.0), ("Blue Ridge", 5.0)]
rows = []
for block, effect in ((1, 0.0), (2, 3.0), (3, 6.0)):
    for name, v in varieties:
        rows.append((block, name, round(85.0 + effect + v + random.gauss(0.0, 1.0), 1)))
with open("examples/data/oat_labels.csv", "w", newline="") as f:
    w = csv.writer(f, lineterminator="\n")
    w.writerow(["block", "variety", "yield"])
    w.writerows(rows)
