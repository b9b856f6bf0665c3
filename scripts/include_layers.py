#!/usr/bin/env python3
"""Count include edges between source folders that point against the layer order.

Usage: include_layers.py [repository root]

Folders on one line of LAYERS share a layer: includes between them are
allowed. Any include of a folder on a later line is a backward edge; the
script prints each such edge with its count and exits 1 when there is one.

A sub-folder (core/src/<folder>/<sub>/) belongs to its parent's layer: it is
counted as the parent, so includes between a folder and its sub-folders, or
between sibling sub-folders, never point up. Only top folders are named in
LAYERS; the privacy of sub-folders is include_faces.py's concern.
"""
import collections
import os
import re
import sys

# Low to high.
LAYERS = [
    ['shared_utilities'],
    ['numerics'],
    ['json', 'output_tables'],
    ['data'],
    ['model_description'],
    ['model_parsing'],
    ['pedigree'],
    ['genomic'],
    ['design'],
    ['variance_structures'],
    ['variance_parameters'],
    ['equations'],
    ['iteration'],
    ['reports', 'predictions'],
    ['fit_job'],
    ['API'],
]
rank = {name: i for i, layer in enumerate(LAYERS) for name in layer}

root = sys.argv[1] if len(sys.argv) > 1 else '.'


def folder_of(path):
    p = os.path.relpath(path, root).split(os.sep)
    if p[0] == 'core':
        return p[2]
    return p[0]


files = {}
for base in ['shared_utilities/src', 'core/src', 'API/src', 'API/include']:
    for d, _, fs in os.walk(os.path.join(root, base)):
        for f in fs:
            if f.endswith(('.hpp', '.cpp', '.h')):
                files[os.path.relpath(os.path.join(d, f), root)] = os.path.join(d, f)
byname = collections.defaultdict(list)
for rel in files:
    byname[os.path.basename(rel)].append(rel)
inc = re.compile(r'#\s*include\s*"([^"]+)"')
back = collections.Counter()
edges = set()
unknown = set()
for rel, full in files.items():
    src = folder_of(full)
    for line in open(full, errors='replace'):
        m = inc.match(line.strip())
        if not m:
            continue
        tgt_path = m.group(1)
        cands = [r for r in files if r.endswith('/' + tgt_path) or r == tgt_path]
        if not cands:
            cands = byname.get(os.path.basename(tgt_path), [])
        if not cands:
            continue
        dst = folder_of(os.path.join(root, cands[0]))
        if src == dst:
            continue
        if src not in rank or dst not in rank:
            unknown.add((src, dst))
            continue
        if rank[dst] > rank[src]:
            back[(src, dst)] += 1
            edges.add((src, dst))
print('backward folder edges:', len(edges), 'backward includes:', sum(back.values()))
for (s, d), n in sorted(back.items(), key=lambda x: -x[1]):
    print(f'  {s:22s} -> {d:22s} {n}')
if unknown:
    print('unranked:', sorted(unknown))
sys.exit(1 if edges or unknown else 0)
