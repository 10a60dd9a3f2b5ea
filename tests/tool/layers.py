#!/usr/bin/env python3
"""layers.py TOOLS_DIR -- the tool's floors, from its includes: each folder includes only its
own headers and those of the floors below it, and each outside library is seen by the one
folder that wraps it. Prints every include that breaks a rule and exits 1 if there is any."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
# What a file in each folder may include of the tool's own headers: whole folders, or one
# header of a folder (a command knows no file format: it reads and writes through io's
# format-neutral entry, never a reader of its own).
io_entry = {'io/image_io.h', 'io/output_file.h', 'io/read_options.h', 'io/table.h'}
allowed = {
    'base': {'base'},
    'image': {'base', 'image'},
    'io/dicom': {'base', 'image', 'io/dicom', 'io/read_options.h', 'io/output_file.h'},
    'io': {'base', 'image', 'io'},
    'figures': {'base', 'image', 'figures'},
    'commands': {'base', 'image', 'figures', 'commands'} | io_entry,
    'view': {'base', 'image', 'commands', 'view'} | io_entry,
}
# Outside headers and the folders that may see them.
libraries = {
    r'gdcm': {'io/dicom'},
    r'dcmtk/': {'io/dicom'},
    r'nifti2_io\.h|nifti1_io\.h|znzlib\.h': {'io'},
    r'png\.h': {'io'},
    r'isa-l/': {'io'},
    r'ft2build\.h|FT_': {'figures'},
    r'httplib\.h': {'view'},
    r'CLI/': {'commands', 'view', ''},
    r'quorvel\.h': {'image', 'commands', 'view', ''},
}

def floor(path):
    parts = path.relative_to(root).parts[:-1]
    if parts[:2] == ('io', 'dicom'):
        return 'io/dicom'
    return parts[0] if parts else ''

def permitted(name, rules):
    return any(name == rule or name.startswith(rule + '/') for rule in rules)

broken = []
sources = sorted(p for p in root.rglob('*') if p.suffix in ('.cc', '.h'))
for path in sources:
    where = floor(path)
    for number, line in enumerate(path.read_text().splitlines(), 1):
        match = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', line) or re.match(r'\s*#\s*include\s+(FT_)\w+', line)
        if not match:
            continue
        name = match.group(2) if match.group(1) in '<"' else 'FT_'
        if '/' in name and name.split('/')[0] in ('base', 'image', 'io', 'figures', 'commands', 'view'):
            if where and not permitted(name, allowed[where]):
                broken.append(f'{path.relative_to(root)}:{number}: {where}/ includes {name}')
            continue
        for pattern, folders in libraries.items():
            if re.match(pattern, name) and where not in folders:
                broken.append(f'{path.relative_to(root)}:{number}: {where or "the top"} includes {name}, which only '
                              f'{", ".join(f or "the top" for f in sorted(folders))} may see')
for line in broken:
    print(line)
print(f'{len(sources)} files, {len(broken)} includes out of place')
sys.exit(1 if broken else 0)
