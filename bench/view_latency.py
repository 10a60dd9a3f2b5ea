#!/usr/bin/python3
"""view_latency.py -- how quickly `quorvel view` follows a person, on a 512x512 CT-like volume
of 300 slices in headless Chromium at 1600x1000, from the page's own clock (window.quorvel.
timings): a wheel event to the new slice's pixels; zoomed in four times, a pointer move of a
paint stroke to its preview on the canvas; a navigate click to all three views redrawn. Then
by HTTP: the server's time to render one slice (its Server-Timing header) against what PNG
encoding at zlib's fastest level would add; a finished stroke, journalled and flushed to disk
before it is answered; the cursor readout. Then on a 512x512x400 CT-like volume with a 3 cm
lesion: a grow tool's click in the lesion to its preview drawn in all three views, and the fill
key between two discs painted 20 slices apart to the filled mask drawn in all three; with the
server's own time for each by HTTP. A benchmark, not a test.

Usage: bench/view_latency.py QUORVEL [WORK_DIR] [EVENTS]"""
import http.client
import json
import os
import random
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
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.keys import Keys


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def summary(name, values):
    return (f'| {name} | {len(values)} | {statistics.median(values):.2f} | {percentile(values, 95):.2f} | '
            f'{max(values):.2f} |')


def volume(path):
    rng = numpy.random.default_rng(1)
    x, y = numpy.ogrid[:512, :512]
    body = ((x - 256) ** 2 / 200 ** 2 + (y - 256) ** 2 / 160 ** 2) <= 1
    data = numpy.full((512, 512, 300), -1000, numpy.int16)
    for z in range(300):
        plane = numpy.where(body, 40, -1000) + rng.integers(-20, 20, (512, 512))
        plane[(x - 200 - z // 10) ** 2 + (y - 250) ** 2 < 900] = 300  # something that moves
        data[:, :, z] = plane
    image = nibabel.Nifti1Image(data, numpy.diag([0.7, 0.7, 1.0, 1.0]))
    image.header.set_xyzt_units('mm')
    nibabel.save(image, path)


def lesion_volume(path):
    """512 x 512 x 400 voxels of 0.7 x 0.7 x 1 mm: a body of 40 HU with noise, and a lesion of
    150 HU with noise, a ball of 3 cm across."""
    rng = numpy.random.default_rng(2)
    x, y = numpy.ogrid[:512, :512]
    body = ((x - 256) ** 2 / 200 ** 2 + (y - 256) ** 2 / 160 ** 2) <= 1
    data = numpy.empty((512, 512, 400), numpy.int16)
    for z in range(400):
        plane = numpy.where(body, 40, -1000) + rng.integers(-20, 21, (512, 512))
        dz = (z - 200) * 1.0
        inside = ((x - 300) * 0.7) ** 2 + ((y - 240) * 0.7) ** 2 + dz ** 2 <= 15 ** 2
        plane[inside] = 150 + rng.integers(-20, 21, int(inside.sum()))
        data[:, :, z] = plane
    image = nibabel.Nifti1Image(data, numpy.diag([0.7, 0.7, 1.0, 1.0]))
    image.header.set_xyzt_units('mm')
    nibabel.save(image, path)


def wait_idle(driver):
    driver.execute_async_script('const done = arguments[0]; window.quorvel.idle().then(done, done);')


def segment_timings(driver, url, grows, fills):
    """A grow tool's clicks in the lesion, each previewed and dropped; then discs painted on two
    axial slices 20 apart, filled between by the fill key and undone, again and again."""
    driver.get(url)
    end = time.time() + 60
    while time.time() < end and driver.execute_script('return document.body.dataset.ready') != '1':
        time.sleep(0.05)
    wait_idle(driver)
    # The lesion's centre, voxel (300, 240, 200), is axial pixel (211, 271) of slice 200.
    driver.execute_script('window.quorvel.goTo({voxel: [300, 240, 200]}); window.quorvel.setTool("grow");'
                          'window.quorvel.setRange({mode: "around", width: 60})')
    wait_idle(driver)
    point = lambda c, r: driver.execute_script('return window.quorvel.screenPoint("z", arguments[0], arguments[1])', c, r)
    random.seed(5)
    for _ in range(grows):
        p = point(211 + random.randint(-8, 8), 271 + random.randint(-8, 8))
        clicks = ActionBuilder(driver, duration=0)
        clicks.pointer_action.move_to_location(int(p['x']), int(p['y']))
        clicks.pointer_action.pointer_down()
        clicks.pointer_action.pointer_up()
        clicks.perform()
        wait_idle(driver)
        grown = driver.execute_script('return window.quorvel.state().grow')
        driver.execute_script('window.quorvel.cancelGrow(); window.quorvel.goTo({voxel: [300, 240, 200]})')
        wait_idle(driver)
    driver.execute_script('window.quorvel.setTool("paint"); window.quorvel.setRadius(14)')
    for z in (190, 210):
        driver.execute_script('window.quorvel.goTo({voxel: [300, 240, arguments[0]]})', z)
        wait_idle(driver)
        p = point(211, 271)
        clicks = ActionBuilder(driver, duration=0)
        clicks.pointer_action.move_to_location(int(p['x']), int(p['y']))
        clicks.pointer_action.pointer_down()
        clicks.pointer_action.pointer_up()
        clicks.perform()
        wait_idle(driver)
    driver.execute_script('window.quorvel.goTo({voxel: [300, 240, 200]})')
    wait_idle(driver)
    for _ in range(fills):
        ActionChains(driver).send_keys('i').perform()
        wait_idle(driver)
        ActionChains(driver).key_down(Keys.CONTROL).send_keys('z').key_up(Keys.CONTROL).perform()
        wait_idle(driver)
    return driver.execute_script('return window.quorvel.timings'), grown


def segment_http(port, token, rounds):
    """The server's own answer times: a grow of the lesion and a fill of the 20-slice gap."""
    headers = {'X-Quorvel-Token': token, 'Host': f'127.0.0.1:{port}', 'Content-Type': 'application/json'}
    connection = http.client.HTTPConnection('127.0.0.1', port)
    grow, fill = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        connection.request('POST', '/api/grow', body=json.dumps({'seed': [300, 240, 200], 'around': 60, 'label': 1}),
                           headers=headers)
        connection.getresponse().read()
        grow.append((time.perf_counter() - start) * 1000)
        start = time.perf_counter()
        connection.request('POST', '/api/interpolate', body=json.dumps({'axis': 'z', 'label': 1}), headers=headers)
        filled = json.loads(connection.getresponse().read())['changed']
        fill.append((time.perf_counter() - start) * 1000)
        connection.request('POST', '/api/undo', body='{}', headers=headers)
        connection.getresponse().read()
    # A click on the whole body at the range's default bound: what a wrong click costs.
    runaway = []
    for _ in range(max(3, rounds // 3)):
        start = time.perf_counter()
        connection.request('POST', '/api/grow', body=json.dumps({'seed': [256, 256, 100], 'around': 100, 'label': 1}),
                           headers=headers)
        stopped = json.loads(connection.getresponse().read())
        runaway.append((time.perf_counter() - start) * 1000)
    connection.request('POST', '/api/grow/cancel', body='{}', headers=headers)
    connection.getresponse().read()
    connection.close()
    return grow, fill, filled, runaway, stopped


def browser_timings(driver, url, events):
    driver.get(url)
    end = time.time() + 30
    while time.time() < end and driver.execute_script('return document.body.dataset.ready') != '1':
        time.sleep(0.05)
    driver.execute_async_script('const done = arguments[0]; window.quorvel.idle().then(done, done);')
    # Wheel events a scrolling hand would send, 40 ms apart, down and back up.
    driver.execute_script('''
        const c = document.querySelector('.view[data-axis=z] canvas'), n = arguments[0], box = c.getBoundingClientRect();
        let i = 0;
        const tick = () => {
          const down = Math.floor(i / 40) % 2 === 0;
          c.dispatchEvent(new WheelEvent('wheel', {deltaY: down ? 100 : -100, bubbles: true, cancelable: true,
                                                   clientX: box.left + box.width / 2, clientY: box.top + box.height / 2}));
          if (++i < n) setTimeout(tick, 40);
        };
        tick();''', events)
    time.sleep(events * 0.04 + 1.5)
    # Zoomed in four times, a paint stroke: real pointer moves about 16 ms apart.
    driver.execute_script('window.quorvel.zoom("z", 4); window.quorvel.setTool("paint"); window.quorvel.setRadius(3)')
    driver.execute_async_script('const done = arguments[0]; window.quorvel.idle().then(done, done);')
    point = lambda c, r: driver.execute_script('return window.quorvel.screenPoint("z", arguments[0], arguments[1])', c, r)
    actions = ActionBuilder(driver, duration=16)
    start = point(236, 236)
    actions.pointer_action.move_to_location(int(start['x']), int(start['y']))
    actions.pointer_action.pointer_down()
    for k in range(events):
        p = point(236 + 40 * numpy.cos(k / 20), 236 + 40 * numpy.sin(k / 13))
        actions.pointer_action.move_to_location(int(p['x']), int(p['y']))
    actions.pointer_action.pointer_up()
    actions.perform()
    driver.execute_async_script('const done = arguments[0]; window.quorvel.idle().then(done, done);')
    # Navigate clicks across the axial view, each moving the crosshair in all three.
    driver.execute_script('window.quorvel.resetView("z"); window.quorvel.setTool("navigate")')
    random.seed(3)
    for _ in range(min(events, 120)):
        p = point(random.randint(60, 450), random.randint(60, 450))
        clicks = ActionBuilder(driver, duration=0)
        clicks.pointer_action.move_to_location(int(p['x']), int(p['y']))
        clicks.pointer_action.pointer_down()
        clicks.pointer_action.pointer_up()
        clicks.perform()
        time.sleep(0.05)
    driver.execute_async_script('const done = arguments[0]; window.quorvel.idle().then(done, done);')
    return driver.execute_script('return window.quorvel.timings')


def http_timings(port, token):
    headers = {'X-Quorvel-Token': token, 'Host': f'127.0.0.1:{port}'}
    render, png = [], []
    connection = http.client.HTTPConnection('127.0.0.1', port)
    for index in range(0, 300, 2):
        connection.request('GET', f'/api/slice?axis=z&index={index}&lower=-160&upper=240', headers=headers)
        response = connection.getresponse()
        body = response.read()
        render.append(float(response.getheader('Server-Timing').split('dur=')[1]))
        start = time.perf_counter()
        zlib.compress(body, 1)
        png.append((time.perf_counter() - start) * 1000)
    strokes = []
    for k in range(100):
        body = json.dumps({'axis': 'z', 'index': 100 + k, 'points': [[200 + k, 200], [260, 240 + k]], 'radius': 4,
                           'label': 1 + k % 5})
        start = time.perf_counter()
        connection.request('POST', '/api/stroke', body=body, headers=dict(headers, **{'Content-Type': 'application/json'}))
        connection.getresponse().read()
        strokes.append((time.perf_counter() - start) * 1000)
    readout = []
    for column in range(0, 512, 4):
        start = time.perf_counter()
        connection.request('GET', f'/api/voxel?axis=z&index=150&column={column}&row=256', headers=headers)
        connection.getresponse().read()
        readout.append((time.perf_counter() - start) * 1000)
    connection.close()
    return render, png, strokes, readout


def serve(quorvel, image, mask):
    """`quorvel view IMAGE` editing a fresh MASK: the process, its address, port and token."""
    for stale in (mask, mask + '.journal'):
        if os.path.exists(stale):
            os.remove(stale)
    server = subprocess.Popen([quorvel, 'view', image, '--mask', mask, '--port', '0'], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    url = server.stdout.readline().split(' ', 1)[1].strip()
    return server, url, int(url.split(':')[2].split('/')[0]), url.split('#token=')[1]


def chrome():
    """Headless Chromium with its page at 1600x1000."""
    options = webdriver.ChromeOptions()
    for flag in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', '--window-size=1600,1000']:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')
    driver = webdriver.Chrome(service=Service(shutil.which('chromedriver') or '/usr/bin/chromedriver'), options=options)
    driver.set_script_timeout(60)
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': 1600, 'height': 1000, 'deviceScaleFactor': 1, 'mobile': False})
    return driver


def main():
    quorvel = sys.argv[1]
    work = sys.argv[2] if len(sys.argv) > 2 else tempfile.mkdtemp()
    events = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, 'ct.nii.gz')
    if not os.path.exists(path):
        volume(path)
    server, url, port, token = serve(quorvel, path, os.path.join(work, 'mask.nii.gz'))
    driver = chrome()
    try:
        timings = browser_timings(driver, url, events)
    finally:
        driver.quit()
    render, png, strokes, readout = http_timings(port, token)
    server.terminate()
    server.wait(10)

    lesion = os.path.join(work, 'ct400.nii')
    if not os.path.exists(lesion):
        lesion_volume(lesion)
    server, url, port, token = serve(quorvel, lesion, os.path.join(work, 'lesion_mask.nii.gz'))
    driver = chrome()
    try:
        segment, grown = segment_timings(driver, url, max(10, events // 5), max(5, events // 10))
    finally:
        driver.quit()
    grow_http, fill_http, filled, runaway, stopped = segment_http(port, token, max(10, events // 10))
    server.terminate()
    server.wait(10)
    print('| what | samples | median ms | p95 ms | max ms |')
    print('|---|---:|---:|---:|---:|')
    print(summary('wheel event to pixels on the canvas (page clock)', timings['wheel']))
    print(summary('zoomed in 4x, a stroke\'s pointer move to its preview on the canvas', timings['stroke']))
    print(summary('a navigate click to all three views redrawn', timings['crosshair']))
    print(summary('server: compose and render one 512x512 slice', render))
    print(summary('zlib level 1 of those bytes alone (what PNG would add)', png))
    print(summary('a finished stroke, journalled and flushed to disk, answered (HTTP)', strokes))
    print(summary('cursor readout: one /api/voxel request on a kept-alive connection', readout))
    print(summary(f"512x512x400, a grow click in a 3 cm lesion ({grown and grown['voxels']} voxels) "
                  'to its preview in all three views', segment['grow']))
    print(summary('512x512x400, the fill key across a 20-slice gap to the filled mask in all three views',
                  segment['fill']))
    print(summary('server: POST /api/grow of the lesion, answered (HTTP)', grow_http))
    print(summary(f'server: POST /api/interpolate of the 20-slice gap ({filled} voxels filled), journalled and answered '
                  '(HTTP)', fill_http))
    print(summary(f"server: a grow clicked on the whole body, stopped at {stopped['voxels']} voxels "
                  f"(stopped: {stopped['stopped']}), answered (HTTP)", runaway))


if __name__ == '__main__':
    main()
