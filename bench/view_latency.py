#!/usr/bin/python3
"""view_latency.py -- how quickly `quorvel view` follows the wheel: the distribution, from the
page's own clock, of the time from a wheel event to the new slice's pixels on the canvas,
for a 512x512 CT-like volume of 300 slices in headless Chromium; and the server's time to
render one slice (its Server-Timing header), with what PNG encoding at zlib's fastest level
would add instead of sending raw bytes. A benchmark, not a test.

Usage: bench/view_latency.py QUORVEL [WORK_DIR] [EVENTS]"""
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

import nibabel
import numpy
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def summary(name, values):
    return (f'| {name} | {len(values)} | {statistics.median(values):.2f} | {percentile(values, 95):.2f} | '
            f'{max(values):.2f} |')


def main():
    quorvel = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
    events = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, 'ct.nii.gz')
    if not os.path.exists(path):
        rng = numpy.random.default_rng(1)
        x, y = numpy.ogrid[:512, :512]
        body = ((x - 256) ** 2 / 200 ** 2 + (y - 256) ** 2 / 160 ** 2) <= 1
        volume = numpy.full((512, 512, 300), -1000, numpy.int16)
        for z in range(300):
            plane = numpy.where(body, 40, -1000) + rng.integers(-20, 20, (512, 512))
            plane[(x - 200 - z // 10) ** 2 + (y - 250) ** 2 < 900] = 300  # something that moves
            volume[:, :, z] = plane
        image = nibabel.Nifti1Image(volume, numpy.diag([0.7, 0.7, 1.0, 1.0]))
        image.header.set_xyzt_units('mm')
        nibabel.save(image, path)
    server = subprocess.Popen([quorvel, 'view', path, '--mask', os.path.join(work, 'mask.nii.gz'), '--port', '0'],
                              stdout=subprocess.PIPE, text=True)
    url = server.stdout.readline().split(' ', 1)[1].strip()
    port, token = int(url.split(':')[2].split('/')[0]), url.split('#token=')[1]

    options = webdriver.ChromeOptions()
    for flag in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--window-size=1500,1000']:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    driver = webdriver.Chrome(service=Service(shutil.which('chromedriver') or '/usr/bin/chromedriver'), options=options)
    try:
        driver.get(url)
        canvas = lambda: driver.find_element(By.CSS_SELECTOR, '.pane[data-axis=z] canvas')
        for _ in range(200):
            try:
                if canvas().get_attribute('data-slice') is not None:
                    break
            except Exception:
                pass
            time.sleep(0.05)
        # Wheel events a scrolling hand would send, 40 ms apart, down and back up.
        driver.execute_script('''
            const c = arguments[0], n = arguments[1], done = arguments[2];
            window.quorvelTimings.length = 0;
            let i = 0;
            const tick = () => {
              const down = Math.floor(i / 40) % 2 === 0;
              c.dispatchEvent(new WheelEvent('wheel', {deltaY: down ? 100 : -100, bubbles: true, cancelable: true}));
              if (++i < n) setTimeout(tick, 40);
            };
            tick();''', canvas(), events, None)
        time.sleep(events * 0.04 + 1.5)
        timings = driver.execute_script('return window.quorvelTimings.slice();')
    finally:
        driver.quit()

    render, png = [], []
    for index in range(0, 300, 2):
        connection = http.client.HTTPConnection('127.0.0.1', port)
        connection.request('GET', f'/api/slice?axis=z&index={index}&lower=-160&upper=240&opacity=0.4&atlas=1',
                           headers={'X-Quorvel-Token': token, 'Host': f'127.0.0.1:{port}'})
        response = connection.getresponse()
        body = response.read()
        render.append(float(response.getheader('Server-Timing').split('dur=')[1]))
        start = time.perf_counter()
        zlib.compress(body, 1)
        png.append((time.perf_counter() - start) * 1000)
        connection.close()
    # The cursor readout: small replies, one kept-alive connection, as the page's fetches.
    readout = []
    connection = http.client.HTTPConnection('127.0.0.1', port)
    for column in range(0, 512, 4):
        start = time.perf_counter()
        connection.request('GET', f'/api/voxel?axis=z&index=150&column={column}&row=256',
                           headers={'X-Quorvel-Token': token, 'Host': f'127.0.0.1:{port}'})
        connection.getresponse().read()
        readout.append((time.perf_counter() - start) * 1000)
    connection.close()
    server.terminate()
    server.wait(10)
    print('| what | samples | median ms | p95 ms | max ms |')
    print('|---|---:|---:|---:|---:|')
    print(summary('wheel event to pixels on the canvas (page clock)', timings))
    print(summary('server: compose and render one 512x512 slice', render))
    print(summary('zlib level 1 of those bytes alone (what PNG would add)', png))
    print(summary('cursor readout: one /api/voxel request on a kept-alive connection', readout))


if __name__ == '__main__':
    main()
