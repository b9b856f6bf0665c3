#!/usr/bin/env python3
"""Writes examples/data/field_trial.csv: a simulated variety trial.

30 varieties in 3 complete blocks (90 plots). Yield = 50 + block effect
(fixed: 0, +2, -1.5) + variety effect (random, variance 4) + plot error
(variance 2). The seed is fixed, so the file is the same on every run; it is
generated once and committed, and the example job fits it.
"""
import csv
import random

random.seed(20261217)
blocks = {1: 0.0, 2: 2.0, 3: -1.5}
varieties = {v: random.gauss(0.0, 2.0) for v in range(1, 31)}
rows = []
for b, beff in blocks.items():
    order = list(varieties)
    random.shuffle(order)
    for plot, v in enumerate(order, start=1):
        y = 50.0 + beff + varieties[v] + random.gauss(0.0, 2.0 ** 0.5)
        rows.append((b, plot, f"V{v:02d}", round(y, 2)))
with open("examples/data/field_trial.csv", "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["block", "plot", "variety", "yield"])
    w.writerows(rows)
