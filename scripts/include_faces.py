#!/usr/bin/env python3
"""Check that folders are reached from outside only through their faces.

Usage: include_faces.py [repository root]

Every source folder (core/src/<folder> and shared_utilities/src) has a face
header, core/src/<folder>/<folder>.hpp and
shared_utilities/src/shared_utilities.hpp. The face names the folder's public
headers by including them; its leading comment gives one index line per
named header (the header's file name first, with or without ".hpp", then
what it holds). A header the face does not include is private to its folder.

The script fails (exit 1) and prints each fault when
  - a folder has no face,
  - a file of another folder (API/src included; tests do not count) includes
    a header of the folder that is neither the face nor included by it,
  - a face includes a header of its own folder that its index does not list.
Includes of files outside the tree (system and library headers) are not
looked at.
To make a header public, include it in its folder's face and add its index
line there.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else '.'
# The include path of the build, in order (a quoted include first looks
# beside the including file).
INCLUDE_DIRS = ['shared_utilities/src', 'core/src', 'API/src', 'API/include']
SOURCE_DIRS = ['shared_utilities/src', 'core/src', 'API/src', 'API/include']


def folder_of(rel):
    p = rel.split('/')
    if p[0] == 'core':
        return p[2]
    if p[0] == 'shared_utilities':
        return 'shared_utilities'
    return 'API'


def face_of(folder):
    if folder == 'shared_utilities':
        return 'shared_utilities/src/shared_utilities.hpp'
    return f'core/src/{folder}/{folder}.hpp'


inc = re.compile(r'\s*#\s*include\s*"([^"]+)"')


def resolve(rel, target):
    for base in [os.path.dirname(rel)] + INCLUDE_DIRS:
        cand = os.path.normpath(os.path.join(base, target))
        if os.path.isfile(os.path.join(root, cand)):
            return cand
    return None


def includes(rel):
    out = []
    with open(os.path.join(root, rel), errors='replace') as f:
        for n, line in enumerate(f, 1):
            m = inc.match(line)
            if m:
                out.append((n, m.group(1)))
    return out


files = []
for base in SOURCE_DIRS:
    for d, _, fs in os.walk(os.path.join(root, base)):
        for f in fs:
            if f.endswith(('.hpp', '.cpp', '.h')):
                files.append(os.path.relpath(os.path.join(d, f), root))
files.sort()

folders = sorted({folder_of(r) for r in files} - {'API'})
faults = []
named = {}
for folder in folders:
    face = face_of(folder)
    if not os.path.isfile(os.path.join(root, face)):
        faults.append(f'{folder}: no face {face}')
        named[folder] = set()
        continue
    index = set()
    with open(os.path.join(root, face), errors='replace') as f:
        for line in f:
            s = line.strip()
            if not s.startswith('//'):
                if s:
                    break
                continue
            words = s[2:].split()
            if words:
                index.add(words[0])
    names = set()
    for n, target in includes(face):
        hit = resolve(face, target)
        if hit is None:
            continue
        if folder_of(hit) != folder:
            continue
        names.add(hit)
        stem = os.path.relpath(hit, os.path.dirname(face))
        listed = {stem, stem[:-4], target, target[:-4],
                  os.path.basename(hit), os.path.basename(hit)[:-4]}
        if not listed & index:
            faults.append(f'{face}:{n}: "{target}" has no index line in the face\'s comment')
    named[folder] = names

for rel in files:
    src = folder_of(rel)
    for n, target in includes(rel):
        hit = resolve(rel, target)
        if hit is None:
            continue
        dst = folder_of(hit)
        if dst == src or dst == 'API':
            continue
        if hit == face_of(dst) or hit in named.get(dst, ()):
            continue
        faults.append(f'{rel}:{n}: "{target}" is private to {dst}/ '
                      f'(not named by {face_of(dst)})')

print('face faults:', len(faults))
for f in faults:
    print('  ' + f)
sys.exit(1 if faults else 0)
