#!/usr/bin/env python3
"""Check that the factor definition rows are read and written by name.

Usage: inter_rows.py [repository root]

The four definition rows of a factor (the `inter` table of the factor
tables) are named in core/src/model_description/factor_tables.hpp
(inter_code, inter_link, inter_column, inter_argument and their aliases by
kind); that header is the one place that holds their numbers. The script
looks at the C++ sources under core/, API/, tests/ and bench/ (not the
check fixtures in tests/data) and fails
(exit 1), printing each fault, on
  - a literal row number into the table: inter(2, f), t.inter( 3, k),
  - a literal index into a held row: inter[0], row.inter[3],
  - a comment or text that names a row by its number: INTER(2), INTER(3, f).
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else '.'
NAMES_HEADER = 'core/src/model_description/factor_tables.hpp'
FOLDERS = ['core', 'API', 'tests', 'bench']
PATTERNS = [
    (re.compile(r'\binter\(\s*\d'), 'row number into the definition rows'),
    (re.compile(r'\binter\[\s*\d'), 'index number into a held definition row'),
    (re.compile(r'\bINTER\(\s*\d'), 'definition row named by its number'),
]

faults = []
for folder in FOLDERS:
    top = os.path.join(root, folder)
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames.sort()
        if os.path.relpath(dirpath, root).replace(os.sep, '/') == 'tests':
            dirnames[:] = [d for d in dirnames if d != 'data']
        for name in sorted(filenames):
            if not name.endswith(('.cpp', '.hpp', '.h', '.c')):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root).replace(os.sep, '/')
            if rel == NAMES_HEADER:
                continue
            with open(path, encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    for pattern, what in PATTERNS:
                        if pattern.search(line):
                            faults.append(f'{rel}:{number}: {what}: {line.strip()}')

if faults:
    print(f'definition row faults: {len(faults)}')
    for fault in faults:
        print('  ' + fault)
    sys.exit(1)
