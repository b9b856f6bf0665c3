#!/usr/bin/env python3
"""Check that folders are reached from outside only through their faces.

Usage: include_faces.py [repository root]

Every source folder (core/src/<folder> and shared_utilities/src) has a face
header, core/src/<folder>/<folder>.hpp and
shared_utilities/src/shared_utilities.hpp. The face names the folder's public
headers by including them; its leading comment gives one index line per
named header (the header's file name first, with or without ".hpp", then
what it holds). A header the face does not include is private to its folder.

A folder may hold sub-folders (core/src/<folder>/<sub>/, deeper ones alike),
each with its own face <sub>/<sub>.hpp. A sub-folder belongs to its parent's
layer (include_layers.py counts it as the parent) but has its own privacy:
  - a header its face does not name is private to the sub-folder; the parent
    folder and the sibling sub-folders reach it only through the sub-face,
    like any other folder;
  - the sub-folder sees all of its parent's headers (it is inside the parent);
  - from outside the parent, the sub-folder's public headers are reached only
    when the parent's face includes the sub-face (with an index line, as for
    any header it names); a sub-face the parent's face leaves out makes the
    whole sub-folder private to the parent.

The script fails (exit 1) and prints each fault when
  - a folder or sub-folder has no face,
  - a file of another folder (API/src included; tests do not count) includes
    a header of the folder that is neither the face nor included by it,
  - a file outside a folder includes a header of one of its sub-folders
    whose face the folder's face does not include,
  - a face includes a header of its own folder, or the face of one of its
    sub-folders, that its index does not list.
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
    """The folder or sub-folder a file belongs to: 'iteration', 'iteration/glmm'."""
    p = rel.split('/')
    if p[0] == 'core':
        return '/'.join(p[2:-1])
    if p[0] == 'shared_utilities':
        return 'shared_utilities'
    return 'API'


def face_of(folder):
    if folder == 'shared_utilities':
        return 'shared_utilities/src/shared_utilities.hpp'
    return f'core/src/{folder}/{folder.split("/")[-1]}.hpp'


def parent_of(folder):
    return folder.rsplit('/', 1)[0] if '/' in folder else None


def within(src, folder):
    """True when src is the folder or lies inside it."""
    return src == folder or src.startswith(folder + '/')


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

folders = {folder_of(r) for r in files} - {'API'}
# A folder that holds only sub-folders is a folder all the same.
for folder in list(folders):
    while parent_of(folder):
        folder = parent_of(folder)
        folders.add(folder)
folders = sorted(folders)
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
        dst = folder_of(hit)
        # The face's own headers and the faces of its sub-folders are what it
        # names; a sub-folder's other headers it may include only as any other
        # folder would (checked below).
        if dst != folder and not (parent_of(dst) == folder and hit == face_of(dst)):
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
        if dst == 'API' or within(src, dst):
            continue
        if not (hit == face_of(dst) or hit in named.get(dst, ())):
            faults.append(f'{rel}:{n}: "{target}" is private to {dst}/ '
                          f'(not named by {face_of(dst)})')
            continue
        # Public in its sub-folder: each enclosing folder the includer is not
        # inside must name the sub-face on the way.
        sub = dst
        while parent_of(sub) and not within(src, parent_of(sub)):
            up = parent_of(sub)
            if face_of(sub) not in named.get(up, ()):
                faults.append(f'{rel}:{n}: "{target}" is private to {up}/ '
                              f'(its face {face_of(up)} does not name {face_of(sub)})')
                break
            sub = up

print('face faults:', len(faults))
for f in faults:
    print('  ' + f)
sys.exit(1 if faults else 0)
