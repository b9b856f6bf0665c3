#!/usr/bin/env python3
"""Writes examples/data/germination.csv: a simulated germination test.

24 trays, each sown at four doses of a seed treatment (0, 1, 2, 3) with 20
seeds per dose. On the logit scale germination = -0.5 + 0.6 * dose + a tray
effect (random, standard deviation 0.8). Columns: tray, dose, the seeds
that germinated, the seeds sown, and a column of ones (the quadrature fit's
random-intercept column). Records are sorted by tray, as a fit by
quadrature over trays needs. The seed is fixed: the file is the same on
every run; it is generated once and committed.
"""
import csv
import math
import random

random.seed(20261225)
rows = []
for tray in range(1, 25):
    u = random.gauss(0.0, 0.8)
    for dose in range(4):
        p = 1.0 / (1.0 + math.exp(-(-0.5 + 0.6 * dose + u)))
        germinated = sum(random.random() < p for _ in range(20))
        rows.append((tray, dose, germinated, 20, 1))
with open("examples/data/germination.csv", "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["tray", "dose", "germinated", "sown", "one"])
    w.writerows(rows)
