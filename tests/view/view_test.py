#!/usr/bin/python3
"""view_test.py -- `quorvel view` in a real browser (headless Chromium through Selenium) on
ch2 with the aal atlas: the page shows the brain and the atlas, the wheel and a preset
change the picture, a painted disc is measured and saved as the mask the test reads back,
undo and redo; then the server's defences by plain HTTP.

Usage: view_test.py QUORVEL TEMPLATES_DIR WORK_DIR"""
import hashlib
import http.client
import json
import os
import shutil
import subprocess
import sys
import time

import nibabel
import numpy
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

quorvel, templates, work = sys.argv[1:4]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
mask_path = os.path.join(work, 'edit.nii.gz')
passed = failed = 0


def check(what, ok, detail=''):
    global passed, failed
    if ok:
        passed += 1
        print(f'ok: {what}')
    else:
        failed += 1
        print(f'FAILED: {what} {detail}')


def wait_for(condition, seconds=15):
    """The condition's first true value within the time, else its last; an element not there
    yet counts as false."""
    end = time.time() + seconds
    value = None
    while time.time() < end:
        try:
            value = condition()
        except Exception:  # the page is still being built
            value = None
        if value:
            return value
        time.sleep(0.05)
    return value


server = subprocess.Popen([quorvel, 'view', f'{templates}/ch2.nii.gz', '--labels', f'{templates}/aal.nii.gz',
                           '--lut', f'{templates}/aal.nii.lut', '--mask', mask_path, '--port', '0'],
                          stdout=subprocess.PIPE, text=True)
line = server.stdout.readline().strip()
check('the server prints one line with the address', line.startswith('open http://127.0.0.1:') and '#token=' in line, line)
url = line.split(' ', 1)[1]
port = int(url.split(':')[2].split('/')[0])
token = url.split('#token=')[1]

options = webdriver.ChromeOptions()
for flag in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--window-size=1500,1000']:
    options.add_argument(flag)
if hasattr(os, 'geteuid') and os.geteuid() == 0:
    options.add_argument('--no-sandbox')  # Chromium refuses to start as root without it
chromedriver = shutil.which('chromedriver') or '/usr/bin/chromedriver'
driver = webdriver.Chrome(service=Service(chromedriver), options=options)
try:
    driver.get(url)
    axial = lambda: driver.find_element(By.CSS_SELECTOR, '.pane[data-axis=z] canvas')
    wait_for(lambda: axial().get_attribute('data-slice') is not None)
    check('the token leaves the address bar', '#token' not in driver.current_url, driver.current_url)

    def pixels():
        return driver.execute_script('''
            const c = document.querySelector('.pane[data-axis=z] canvas');
            return Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data);''')

    def stats(data):
        rgba = numpy.array(data, numpy.uint8).reshape(-1, 4)[:, :3].astype(int)
        coloured = ((rgba[:, 0] != rgba[:, 1]) | (rgba[:, 1] != rgba[:, 2])).sum()
        return rgba, coloured

    first = pixels()
    rgba, coloured = stats(first)
    w, h = driver.execute_script('const c = arguments[0]; return [c.width, c.height];', axial())
    centre = rgba.reshape(h, w, 3)[h // 2 - 10:h // 2 + 10, w // 2 - 10:w // 2 + 10]
    check('the brain shows: the centre of the axial view is not black', centre.mean() > 20, centre.mean())
    check('atlas colours show where the atlas is', coloured > 2000, coloured)

    slice_before = int(axial().get_attribute('data-slice'))
    driver.execute_script('''arguments[0].dispatchEvent(new WheelEvent('wheel',
        {deltaY: 120, bubbles: true, cancelable: true, clientX: 10, clientY: 10}));''', axial())
    wait_for(lambda: int(axial().get_attribute('data-slice')) != slice_before)
    check('the wheel moves to the next slice', int(axial().get_attribute('data-slice')) == slice_before + 1)
    check('and the picture changes', wait_for(lambda: pixels() != first))

    before_preset = pixels()
    driver.find_element(By.CSS_SELECTOR, 'button[data-preset=bone]').click()
    check('a preset changes the window', wait_for(lambda: pixels() != before_preset))
    driver.find_element(By.CSS_SELECTOR, 'button[data-preset=auto]').click()

    # Paint a disc of 5 mm at screen pixel (90, 100) of axial slice 91: for ch2 (1 mm,
    # stored right to left... as its affine says) that is voxel (180 - 90, 216 - 100, 91).
    driver.find_element(By.ID, 'radius').clear()
    driver.find_element(By.ID, 'radius').send_keys('5\n')
    slice_index = int(axial().get_attribute('data-slice'))
    column, row = 90, 100
    driver.execute_script('''
        const c = arguments[0], box = c.getBoundingClientRect();
        const x = box.left + (arguments[1] + 0.5) / c.width * box.width;
        const y = box.top + (arguments[2] + 0.5) / c.height * box.height;
        const at = {clientX: x, clientY: y, bubbles: true, pointerId: 1, button: 0, buttons: 1, isPrimary: true};
        c.dispatchEvent(new PointerEvent('pointerdown', at));
        c.dispatchEvent(new PointerEvent('pointerup', Object.assign({}, at, {buttons: 0})));''', axial(), column, row)
    measure = lambda: driver.find_element(By.ID, 'measure')
    wait_for(lambda: int(measure().get_attribute('data-total-voxels') or 0) > 0)
    panel_voxels = int(measure().get_attribute('data-total-voxels'))
    panel_mm3 = float(measure().get_attribute('data-total-mm3'))
    expected_disc = sum(1 for dx in range(-6, 7) for dy in range(-6, 7) if dx * dx + dy * dy <= 25)
    check('the panel counts the painted disc', panel_voxels == expected_disc, f'{panel_voxels} vs {expected_disc}')
    check('the page shows unsaved changes', driver.find_element(By.ID, 'status').text == 'unsaved changes')

    driver.find_element(By.ID, 'undo').click()
    check('undo brings the volume to zero', wait_for(lambda: measure().get_attribute('data-total-voxels') == '0'))
    driver.find_element(By.ID, 'redo').click()
    check('redo brings it back', wait_for(lambda: measure().get_attribute('data-total-voxels') == str(panel_voxels)))

    driver.find_element(By.ID, 'save').click()
    check('save clears the unsaved mark', wait_for(lambda: driver.find_element(By.ID, 'status').text == 'saved'))
    saved = nibabel.load(mask_path)
    image = nibabel.load(f'{templates}/ch2.nii.gz')
    data = numpy.asarray(saved.dataobj)
    voxel_mm3 = float(numpy.prod(image.header.get_zooms()[:3]))
    check('the mask is saved with the image\'s grid', saved.shape == image.shape and numpy.allclose(saved.affine, image.affine))
    check('the panel volume is the saved mask\'s voxels times the voxel volume',
          int((data != 0).sum()) == panel_voxels and abs(panel_mm3 - (data != 0).sum() * voxel_mm3) < 1e-6,
          f'{(data != 0).sum()} voxels, panel {panel_mm3} mm3')
    i, j = 180 - column, 216 - row
    painted = numpy.argwhere(data != 0)
    check('the disc sits at the voxel painted', data[i, j, slice_index] == 1 and (painted[:, 2] == slice_index).all() and
          numpy.allclose(painted[:, :2].mean(axis=0), (i, j)), f'{painted.mean(axis=0)} vs {(i, j, slice_index)}')

    # A second page on the same server sees the same mask.
    driver.switch_to.new_window('tab')
    driver.get(url)
    check('a second tab sees the same mask', wait_for(
        lambda: driver.find_element(By.ID, 'measure').get_attribute('data-total-voxels') == str(panel_voxels)))
    driver.close()
    driver.switch_to.window(driver.window_handles[0])
    time.sleep(0.5)
    driver.save_screenshot(os.path.join(work, 'view.png'))
finally:
    driver.quit()

# ---- the server's defences, by plain HTTP ------------------------------------------------
digest = lambda: hashlib.sha256(open(mask_path, 'rb').read()).hexdigest()
saved_digest = digest()


def request(method, path, body=None, headers=None, host=None):
    connection = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
    connection.putrequest(method, path, skip_host=True)
    connection.putheader('Host', host or f'127.0.0.1:{port}')
    for key, value in (headers or {}).items():
        connection.putheader(key, value)
    data = body.encode() if isinstance(body, str) else body
    if data is not None:
        connection.putheader('Content-Length', str(len(data)))
    connection.endheaders(data)
    status = connection.getresponse().status
    connection.close()
    return status


good = {'X-Quorvel-Token': token, 'Content-Type': 'application/json'}
stroke = json.dumps({'axis': 'z', 'index': 90, 'points': [[50, 50]], 'radius': 4, 'label': 2})
cases = [
    ('no token: 401', 401, 'POST', '/api/stroke', stroke, {'Content-Type': 'application/json'}, None),
    ('a wrong token: 401', 401, 'POST', '/api/save', '{}', {'X-Quorvel-Token': '0' * 32}, None),
    ('a token in the URL is not a token: 401', 401, 'GET', f'/api/info?token={token}', None, {}, None),
    ('a wrong Host: 403', 403, 'POST', '/api/save', '{}', good, f'evil.example:{port}'),
    ('a wrong Host for the page itself: 403', 403, 'GET', '/', None, {}, 'attacker.test'),
    ('an oversized body: 413', 413, 'POST', '/api/stroke', 'x' * (4 << 20), good, None),
    ('a malformed body: 400', 400, 'POST', '/api/stroke', '{"axis": "z", "points": [[1, 2]', good, None),
    ('a slice out of range: 400', 400, 'POST', '/api/stroke',
     json.dumps({'axis': 'z', 'index': 181, 'points': [[5, 5]]}), good, None),
    ('a bad axis: 400', 400, 'GET', '/api/slice?axis=w&index=1', None, good, None),
    ('a non-finite point: 400', 400, 'POST', '/api/stroke', '{"axis": "z", "index": 3, "points": [[1e999, 2]]}', good, None),
]
for what, status, method, path, body, headers, host in cases:
    got = request(method, path, body, headers, host)
    check(what, got == status, f'got {got}')
check('the mask file is unchanged by all of them', digest() == saved_digest)
check('the same stroke with the token is taken', request('POST', '/api/stroke', stroke, good) == 200)
connection = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
connection.request('GET', '/api/state', headers={'X-Quorvel-Token': token, 'Origin': 'http://evil.example'})
response = connection.getresponse()
headers = {k.lower() for k, _ in response.getheaders()}
check('no CORS header is sent, even to a page of another origin', not any(h.startswith('access-control') for h in headers))
server.terminate()
server.wait(10)
print(f'{passed} passed, {failed} failed')
sys.exit(1 if failed else 0)
