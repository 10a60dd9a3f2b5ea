"""reproducible_zip.py -- a zip whose bytes depend only on the files' contents: entries in
sorted order, each dated SOURCE_DATE_EPOCH, with fixed permissions.
Usage: reproducible_zip.py OUT.zip BASE_DIR TOP_FOLDER"""
import os
import sys
import time
import zipfile

out, base, top = sys.argv[1:4]
epoch = max(int(os.environ.get('SOURCE_DATE_EPOCH', '0')), 315532800)  # zip dates start in 1980
stamp = time.gmtime(epoch)[:6]
paths = []
for folder, _, files in os.walk(os.path.join(base, top)):
    paths += [os.path.join(folder, name) for name in files]
temporary = out + '.partial'
with zipfile.ZipFile(temporary, 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
    for path in sorted(paths):
        info = zipfile.ZipInfo(os.path.relpath(path, base), date_time=stamp)
        info.external_attr = 0o644 << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 3
        with open(path, 'rb') as f:
            archive.writestr(info, f.read(), compresslevel=9)
os.replace(temporary, out)
