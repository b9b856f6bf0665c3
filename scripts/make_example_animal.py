#!/usr/bin/env python3
"""Writes examples/data/animal_pedigree.csv and examples/data/animal_weights.csv.

A simulated herd over three generations: 10 base sires and 80 base dams,
then two generations of 160 calves each (sires drawn from the males of the
generation before, dams from its females; no selection). Breeding values
follow the pedigree: a calf's value is the mean of its parents' plus a
Mendelian sampling term of half the additive variance, which is exact here
because no parent is inbred (the parents are base animals or first-generation
calves; half-sib matings make some second-generation calves inbred, but they
have no progeny). Weight = 250 + sex effect (fixed: 0 female, +20 male)
+ breeding value (additive variance 400) + residual (variance 600), so the
heritability is 0.4. Every animal of the two later generations has a
weight; the base animals have none. The seed is fixed: the files are the same
on every run; they are generated once and committed.
"""
import csv
import random

random.seed(20261224)
VA, VE = 400.0, 600.0
pedigree = []  # (id, sire, dam, sex)
value = {}
sires = [f"S{k:02d}" for k in range(1, 11)]
dams = [f"D{k:03d}" for k in range(1, 81)]
for a in sires:
    pedigree.append((a, "0", "0", "M"))
    value[a] = random.gauss(0.0, VA ** 0.5)
for a in dams:
    pedigree.append((a, "0", "0", "F"))
    value[a] = random.gauss(0.0, VA ** 0.5)
records = []
males, females = sires, dams
for gen in (1, 2):
    new_m, new_f = [], []
    for k in range(1, 161):
        s, d = random.choice(males), random.choice(females)
        a = f"G{gen}C{k:03d}"
        sex = "M" if k % 2 else "F"
        value[a] = 0.5 * (value[s] + value[d]) + random.gauss(0.0, (VA / 2) ** 0.5)
        pedigree.append((a, s, d, sex))
        (new_m if sex == "M" else new_f).append(a)
        y = 250.0 + (20.0 if sex == "M" else 0.0) + value[a] + random.gauss(0.0, VE ** 0.5)
        records.append((a, sex, round(y, 1)))
    males, females = new_m, new_f
with open("examples/data/animal_pedigree.csv", "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["animal", "sire", "dam"])
    w.writerows((a, s, d) for a, s, d, _ in pedigree)
with open("examples/data/animal_weights.csv", "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["animal", "sex", "weight"])
    w.writerows(records)
