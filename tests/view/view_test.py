#!/usr/bin/python3
"""view_test.py -- `quorvel view` in a real browser (headless Chromium through Selenium), driven
by real input events (pointer, wheel, keys) and read through the page's API (window.quorvel):
on ch2 with the aal atlas at 1280x720 and 1920x1080, the views fill the window at the device's
resolution, zoom and pan move the pixels, a navigate click moves the other views and changes
no mask, a stroke marks the voxels expected (counted in the saved mask with nibabel), keys go
to slices whatever has focus, an invalid radius is refused, undo and redo by keys, the mask in
its own colours, two tabs in step, no stroke lost to SIGINT or SIGKILL, a page that sees its
server go and come back; on a generated CT series, its own window and CT's presets; then the
server's defences by plain HTTP. Screenshots go to WORK_DIR.

Usage: view_test.py QUORVEL TEMPLATES_DIR WORK_DIR"""
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import sys
import time

import nibabel
import numpy
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.mouse_button import MouseButton
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from browser import Page, Viewer, check, chrome, finish, wait_for

quorvel, templates, work = sys.argv[1:4]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


driver = chrome(1280, 720)
page = Page(driver)
viewport, state, idle, point = page.viewport, page.state, page.idle, page.point
pointer, click, keys, chord, canvas_rgb = page.pointer, page.click, page.keys, page.chord, page.canvas_rgb


def open_page(url):
    driver.get('about:blank')  # a new document, even where only the fragment would differ
    driver.get(url)
    check('the page comes up', wait_for(lambda: driver.execute_script('return document.body.dataset.ready') == '1'))
    idle()


def brush_voxels(axis, x, y, radius, to_voxel):
    """The voxels a click at screen point (x, y) paints with a brush of `radius` mm on ch2's 1 mm
    grid: every pixel whose centre is within the radius of the point under the click."""
    px, py = driver.execute_script('return window.quorvel.imagePoint(arguments[0], arguments[1], arguments[2])',
                                   axis, int(round(x)), int(round(y)))
    return {to_voxel(c, r) for c in range(int(px - radius) - 1, int(px + radius) + 2)
            for r in range(int(py - radius) - 1, int(py + radius) + 2)
            if (c + 0.5 - px) ** 2 + (r + 0.5 - py) ** 2 <= radius * radius}


def measure_total():
    return int(driver.find_element(By.ID, 'measure').get_attribute('data-total-voxels') or -1)


def settled_total(undo_steps):
    """The panel's total once the server holds `undo_steps` strokes and the panel shows them."""
    wait_for(lambda: state()['undo'] == undo_steps and
             driver.find_element(By.ID, 'measure').get_attribute('data-version') == str(state()['version']))
    idle()
    return measure_total()


def saved_mask(path):
    return numpy.asarray(nibabel.load(path).dataobj)


def disc(radius):
    r = int(radius) + 1
    return sum(1 for dx in range(-r, r + 1) for dy in range(-r, r + 1) if dx * dx + dy * dy <= radius * radius)


def make_ct_series(out, slices=12, size=96):
    """A CT series written with pydicom: a body of 40 HU in air with a lesion of 90 HU, stored
    as HU + 1024, with Window Center/Width 50/350 in every file."""
    import pydicom
    from pydicom.dataset import FileDataset, FileMetaDataset
    from pydicom.uid import CTImageStorage, ExplicitVRLittleEndian, generate_uid
    os.makedirs(out, exist_ok=True)
    study, series, frame = generate_uid(), generate_uid(), generate_uid()
    y, x = numpy.mgrid[:size, :size]
    for z in range(slices):
        hu = numpy.where((x - size / 2) ** 2 + (y - size / 2) ** 2 < (size * 0.4) ** 2, 40, -1000)
        hu[(x - 40) ** 2 + (y - 50) ** 2 < 36] = 90
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = CTImageStorage
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        path = os.path.join(out, f'slice{z:02d}.dcm')
        ds = FileDataset(path, {}, file_meta=meta, preamble=b'\0' * 128)
        ds.SOPClassUID, ds.SOPInstanceUID = CTImageStorage, meta.MediaStorageSOPInstanceUID
        ds.Modality, ds.StudyInstanceUID, ds.SeriesInstanceUID, ds.FrameOfReferenceUID = 'CT', study, series, frame
        ds.PatientName, ds.PatientID, ds.SeriesNumber, ds.InstanceNumber = 'Test^CT', 'T1', 3, z + 1
        ds.ImagePositionPatient = [-48.0, -48.0, 2.5 * z]
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing, ds.SliceThickness = [1.0, 1.0], 2.5
        ds.Rows = ds.Columns = size
        ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, 'MONOCHROME2'
        ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
        ds.RescaleIntercept, ds.RescaleSlope, ds.RescaleType = -1024, 1, 'HU'
        ds.WindowCenter, ds.WindowWidth = 50, 350
        ds.PixelData = (hu + 1024).astype(numpy.int16).tobytes()
        ds.is_little_endian, ds.is_implicit_VR = True, False
        ds.save_as(path, write_like_original=False)


ch2 = f'{templates}/ch2.nii.gz'
atlas = ['--labels', f'{templates}/aal.nii.gz', '--lut', f'{templates}/aal.nii.lut']
mask_path = os.path.join(work, 'edit.nii.gz')
port = free_port()  # kept across restarts, so that the open page sees the server come back
viewer = Viewer(quorvel, ch2, *atlas, '--mask', mask_path, '--port', str(port))
try:
    # ---- layout at two sizes, at the device's resolution -----------------------------------
    for width, height, ratio in ((1280, 720, 1), (1920, 1080, 2)):
        viewport(width, height, ratio)
        open_page(viewer.url)
        sizes = [driver.execute_script('return window.quorvel.canvasSize(arguments[0])', a) for a in 'zyx']
        area = sum(s['cssWidth'] * s['cssHeight'] for s in sizes)
        check(f'{width}x{height}: the three views cover most of the window', area > 0.6 * width * height,
              f'{area / (width * height):.2f} of it')
        check(f'{width}x{height} at ratio {ratio}: each canvas has a device pixel per screen pixel',
              all(abs(s['width'] - s['cssWidth'] * ratio) <= 1 and abs(s['height'] - s['cssHeight'] * ratio) <= 1
                  for s in sizes), str(sizes))
        z = sizes[0]
        check(f'{width}x{height}: a 181-voxel axial slice is drawn across more than 181 device pixels',
              min(z['width'], z['height']) > 2 * 181, str(z))
        driver.save_screenshot(os.path.join(work, f'view_{width}x{height}.png'))
    viewport(1280, 720)
    open_page(viewer.url)
    check('the token leaves the address bar', '#token' not in driver.current_url, driver.current_url)
    start = state()
    check('the views open on the middle slices, counted from 0',
          start['views']['z']['slice'] == 90 and start['views']['y']['slice'] == 108, str(start['views']))
    check('the crosshair is labelled with its frame, RAS', start['crosshair']['frame'] == 'RAS')
    keys('?')
    help_text = driver.find_element(By.ID, 'help').text
    check('? shows the keyboard map', driver.find_element(By.ID, 'help').is_displayed() and 'Ctrl+Shift+Z' in help_text and
          'Page Up' in help_text, help_text[:200])
    keys(Keys.ESCAPE)
    check('Esc closes it', not driver.find_element(By.ID, 'help').is_displayed())
    sagittal = driver.find_element(By.CSS_SELECTOR, '.view[data-axis=x] canvas')
    ActionChains(driver).double_click(sagittal).perform()
    alone = driver.execute_script('return window.quorvel.canvasSize("x")')
    check('a double-click shows the view alone, at most of the window', state()['views']['x']['maximised'] and
          alone['cssWidth'] * alone['cssHeight'] > 0.5 * 1280 * 720 and
          not driver.find_element(By.CSS_SELECTOR, '.view[data-axis=z]').is_displayed(), str(alone))
    keys('m')
    check('M brings the three views back', not state()['views']['x']['maximised'] and
          driver.find_element(By.CSS_SELECTOR, '.view[data-axis=z]').is_displayed())

    # ---- zoom about the pointer, and pan ---------------------------------------------------
    x0, y0 = point('z', 60, 80)
    x1, _ = point('z', 70, 80)
    before = canvas_rgb('z', x0, y0)
    ActionChains(driver).key_down(Keys.CONTROL).scroll_from_origin(ScrollOrigin.from_viewport(int(x0), int(y0)), 0,
                                                                   -208).key_up(Keys.CONTROL).perform()
    zoomed = wait_for(lambda: state()['views']['z']['zoom'] > 1.5 and state())
    x0b, y0b = point('z', 60, 80)
    x1b, _ = point('z', 70, 80)
    check('Ctrl+wheel doubles the drawn size of a voxel', abs((x1b - x0b) / (x1 - x0) - 2) < 0.02,
          f"zoom {zoomed and zoomed['views']['z']['zoom']}, {x1 - x0:.2f} -> {x1b - x0b:.2f} px per 10 voxels")
    check('about the pointer: the voxel under it stays there',
          abs(x0b - x0) < 1 and abs(y0b - y0) < 1 and canvas_rgb('z', x0, y0) == before, f'{x0},{y0} -> {x0b},{y0b}')
    ActionChains(driver).key_down(' ').perform()
    pointer([('move', x0, y0), ('down',), ('move', x0 + 40, y0 + 25), ('up',)])
    ActionChains(driver).key_up(' ').perform()
    x0c, y0c = point('z', 60, 80)
    check('space and drag pans by the drag', abs(x0c - x0 - 40) < 1 and abs(y0c - y0 - 25) < 1,
          f'moved {x0c - x0:.1f}, {y0c - y0:.1f}')
    pointer([('move', x0c, y0c), ('down',), ('move', x0c - 40, y0c - 25), ('up',)], MouseButton.MIDDLE)
    x0d, y0d = point('z', 60, 80)
    check('a middle drag pans back', abs(x0d - x0) < 1 and abs(y0d - y0) < 1, f'at {x0d:.1f}, {y0d:.1f}')
    check('the zoom is kept per view', state()['views']['y']['zoom'] == 1)

    # ---- navigate: the crosshair, and no mask change -----------------------------------------
    version = state()['version']
    click(*point('z', 60, 80))
    idle()
    s = state()
    check('a navigate click moves the other views to the clicked point',
          s['views']['x']['slice'] == 180 - 60 and s['views']['y']['slice'] == 216 - 80 and s['views']['z']['slice'] == 90,
          str(s['crosshair']))
    def drawn():
        return [driver.find_element(By.CSS_SELECTOR, f'.view[data-axis={a}] canvas').get_attribute('data-slice')
                for a in 'xy']
    check('and they draw those slices', wait_for(lambda: drawn() == [str(120), str(136)]), str(drawn()))
    check('and changes no mask', s['version'] == version and measure_total() == 0, f"{s['version']} {measure_total()}")
    check('the crosshair is the voxel clicked, in the file\'s voxels', s['crosshair']['voxel'] == [120, 136, 90],
          str(s['crosshair']))

    # ---- a stroke at a known point and zoom ---------------------------------------------------
    radius = driver.find_element(By.ID, 'radius')
    radius.click()
    radius.send_keys(Keys.CONTROL, 'a')
    radius.send_keys('5', Keys.ENTER)
    check('the radius field takes 5 mm', state()['radius'] == 5)
    keys('b')
    check('B chooses the paint tool', state()['tool'] == 'paint')
    # ch2 is stored with x and y running against the axial view's columns and rows: pixel
    # (c, r) of axial slice k is voxel (180 - c, 216 - r, k).
    x, y = point('z', 90, 100)
    expected = brush_voxels('z', x, y, 5, lambda c, r: (180 - c, 216 - r, 90))
    click(x, y)
    check('a click paints a 5 mm disc', wait_for(lambda: measure_total() == len(expected)),
          f'{measure_total()} voxels, {len(expected)} expected')
    chord(Keys.CONTROL, 's')
    check('Ctrl+S saves', wait_for(lambda: not state()['unsaved']))
    data = saved_mask(mask_path)
    painted = {tuple(v) for v in numpy.argwhere(data != 0)}
    check('the saved mask holds exactly the voxels under the brush, zoomed in',
          painted == expected and all(data[v] == 1 for v in painted),
          f'{len(painted)} painted, {len(expected)} expected, {len(painted ^ expected)} differ')
    pointer([('move', *point('z', 90, 100))])
    keys('0')
    check('0 resets the zoom of the view under the pointer', state()['views']['z']['zoom'] == 1)
    image = nibabel.load(ch2)
    check('on the image\'s grid', data.shape == image.shape and numpy.allclose(nibabel.load(mask_path).affine,
                                                                              image.affine))

    # ---- keys go to slices whatever has focus --------------------------------------------------
    label = driver.find_element(By.ID, 'label')
    slice_before = state()['views']['z']['slice']
    label.click()
    label.send_keys(Keys.CONTROL, 'a')
    label.send_keys('7', Keys.ARROW_UP, Keys.ARROW_UP, Keys.ARROW_UP)
    s = state()
    check('with the label field focused, Up three times moves three slices and the label is what was typed',
          s['label'] == 7 and s['views']['z']['slice'] == slice_before + 3, f"label {s['label']}, slice {s['views']['z']['slice']}")
    keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN, Keys.ARROW_DOWN)
    check('and Down brings it back', state()['views']['z']['slice'] == slice_before)
    driver.find_element(By.CSS_SELECTOR, 'button[data-tool=erase]').click()
    keys(Keys.ARROW_UP)
    check('after choosing erase, Up moves the slice and the tool stays erase', state()['tool'] == 'erase' and
          state()['views']['z']['slice'] == slice_before + 1)
    keys(Keys.ARROW_DOWN, 'b')

    # ---- an invalid radius is refused, and painting keeps the old one ---------------------------
    radius.click()
    radius.send_keys(Keys.CONTROL, 'a')
    radius.send_keys('200')
    message = driver.execute_script('return document.getElementById("radius").nextElementSibling.textContent')
    check('a radius of 200 is marked with the range', 'invalid' in radius.get_attribute('class') and
          '0.1' in message and '100' in message, message)
    radius.send_keys(Keys.ENTER)
    check('and refused: the brush keeps 5 mm', state()['radius'] == 5)
    driver.find_element(By.ID, 'title').click()  # focus leaves the field
    check('the field shows 5 again on blur', radius.get_attribute('value') == '5' and
          'invalid' not in radius.get_attribute('class'), radius.get_attribute('value'))
    keys('.')
    check('. moves the label up', state()['label'] == 8)
    x, y = point('z', 120, 120)
    second = brush_voxels('z', x, y, 5, lambda c, r: (180 - c, 216 - r, 90))
    click(x, y)
    two = len(expected) + len(second)
    check('painting goes on with 5 mm', wait_for(lambda: measure_total() == two), f'{measure_total()} against {two}')

    # ---- undo and redo by keys -------------------------------------------------------------------
    chord(Keys.CONTROL, 'z')
    check('Ctrl+Z undoes', wait_for(lambda: measure_total() == len(expected)))
    chord(Keys.CONTROL, Keys.SHIFT, 'z')
    check('Ctrl+Shift+Z redoes', wait_for(lambda: measure_total() == two))
    chord(Keys.CONTROL, 'z')
    wait_for(lambda: measure_total() == len(expected))
    chord(Keys.CONTROL, 'y')
    check('Ctrl+Y redoes', wait_for(lambda: measure_total() == two))

    # ---- the mask in its own colours: a label grey in aal's table is not drawn grey --------------
    driver.execute_script('window.quorvel.setLabel(2)')
    keys(']')
    check('] makes the brush larger', state()['radius'] > 5)
    driver.execute_script('window.quorvel.setRadius(4)')
    x, y = point('z', 60, 150)
    click(x, y)
    wait_for(lambda: measure_total() > two)
    idle()
    filled = canvas_rgb('z', x, y)
    check('label 2, grey (204, 204, 204) in aal\'s table, is drawn in a colour far from grey',
          max(filled) - min(filled) > 60, str(filled))
    keys('o')
    idle()
    outlined = canvas_rgb('z', x, y)
    keys('o')
    driver.find_element(By.CSS_SELECTOR, '#label-list tr[data-label="2"] input').click()
    idle()
    hidden = canvas_rgb('z', x, y)
    check('O draws the mask as outlines: inside the disc, the slice as if label 2 were hidden',
          outlined == hidden != filled, f'{filled} {outlined} {hidden}')
    driver.find_element(By.CSS_SELECTOR, '#label-list tr[data-label="2"] input').click()
    idle()
    check('and shown again, label 2 is back', canvas_rgb('z', x, y) == filled)

    # ---- a second tab sees the same mask -------------------------------------------------------
    total = measure_total()
    driver.switch_to.new_window('tab')
    viewport(1280, 720)
    open_page(viewer.url)
    check('a second tab sees the same mask', wait_for(lambda: measure_total() == total), f'{measure_total()}')
    driver.close()
    driver.switch_to.window(driver.window_handles[0])

    # ---- no stroke lost: SIGINT -------------------------------------------------------------------
    chord(Keys.CONTROL, 's')
    wait_for(lambda: not state()['unsaved'])
    saved_digest = hashlib.sha256(open(mask_path, 'rb').read()).hexdigest()
    driver.execute_script('window.quorvel.setLabel(5)')
    steps = state()['undo']
    for c, r in [(40, 60), (130, 60), (100, 170)]:
        click(*point('z', c, r))
    total_before = settled_total(steps + 3)
    code, err = viewer.stop(signal.SIGINT)
    journal = mask_path + '.journal'
    check('Ctrl-C with unsaved strokes says what it keeps and where',
          code == 0 and '3 unsaved changes' in err and journal in err and '--recover' in err, f'{code} {err}')
    check('and leaves the mask as saved', hashlib.sha256(open(mask_path, 'rb').read()).hexdigest() == saved_digest)
    check('the page notices the server has gone, and stops painting', wait_for(
        lambda: 'not answering' in driver.find_element(By.ID, 'banner').text and not state()['online']),
          driver.find_element(By.ID, 'banner').text)
    viewer = Viewer(quorvel, ch2, *atlas, '--mask', mask_path, '--recover', '--port', str(port))
    check('the restarted page sees a new session', wait_for(
        lambda: 'started again' in driver.find_element(By.ID, 'banner').text, 15),
          driver.find_element(By.ID, 'banner').text)
    open_page(viewer.url)
    keys('b')
    check('--recover applies the journal: nothing lost', wait_for(lambda: measure_total() == total_before),
          f'{measure_total()} against {total_before}')
    chord(Keys.CONTROL, 's')
    wait_for(lambda: not state()['unsaved'])
    check('and saved, the mask holds every stroke', int((saved_mask(mask_path) != 0).sum()) == total_before)
    check('saving ends the journal', not os.path.exists(journal))

    # ---- no stroke lost: SIGKILL, recovered from the page -------------------------------------------
    steps = state()['undo']
    for c, r in [(45, 65), (125, 65)]:
        click(*point('z', c, r))
    total_killed = settled_total(steps + 2)
    check('two more strokes are painted', total_killed > total_before, f'{total_killed} {total_before}')
    viewer.process.kill()
    viewer.stop()
    check('a killed server is noticed', wait_for(lambda: not state()['online']))
    viewer = Viewer(quorvel, ch2, *atlas, '--mask', mask_path, '--port', str(port))
    open_page(viewer.url)
    check('after SIGKILL the page offers the unsaved work',
          wait_for(lambda: state()['recovery'] and state()['recovery']['changes'] == 2) and
          'recover' in driver.find_element(By.ID, 'banner').text, driver.find_element(By.ID, 'banner').text)
    keys('b')
    click(*point('z', 150, 150))
    idle()
    check('and paints nothing until it is answered', measure_total() == total_before, f'{measure_total()}')
    driver.find_element(By.ID, 'recover').click()
    check('recovering it loses no stroke', wait_for(lambda: measure_total() == total_killed),
          f'{measure_total()} against {total_killed}')
    chord(Keys.CONTROL, 's')
    wait_for(lambda: not state()['unsaved'])
    check('the saved mask holds them', int((saved_mask(mask_path) != 0).sum()) == total_killed)
    viewer.process.send_signal(signal.SIGSTOP)
    check('a server that stops answering is noticed', wait_for(lambda: not state()['online'], 10))
    viewer.process.send_signal(signal.SIGCONT)
    check('and when it answers again, the page says so and paints again', wait_for(
        lambda: state()['online'] and 'back' in driver.find_element(By.ID, 'banner').text, 10),
          driver.find_element(By.ID, 'banner').text)

    # ---- screenshots for the README, with a stroke and the crosshair on it ---------------------
    driver.execute_script('window.quorvel.goTo({voxel: [100, 120, 90]})')
    for width, height in ((1280, 720), (1920, 1080), (2560, 1440)):
        viewport(width, height)
        time.sleep(0.3)
        idle()
        driver.save_screenshot(os.path.join(work, f'painted_{width}x{height}.png'))
    viewport(1280, 720)

    def console_errors():
        # A page polling a server that was stopped on purpose fails to load: not an error of the page.
        return [entry for entry in driver.get_log('browser') if entry['level'] == 'SEVERE' and
                'Failed to load resource' not in entry['message'] and 'ERR_CONNECTION_REFUSED' not in entry['message']]
    errors = console_errors()
    check('no console errors', not errors, str(errors[:3]))

    # ---- a CT series with its own Window Center/Width ------------------------------------------
    series = os.path.join(work, 'ct')
    make_ct_series(series)
    viewer.stop()
    viewer = Viewer(quorvel, series, '--mask', os.path.join(work, 'ct_mask.nii.gz'), '--port', str(port))
    open_page(viewer.url)
    w = state()['window']
    check('a DICOM series opens on its own window (50/350)', abs(w['center'] - 50) < 1e-6 and abs(w['width'] - 350) < 1e-6,
          str(w))
    presets = [b.text for b in driver.find_elements(By.CSS_SELECTOR, '#presets button')]
    check('with CT\'s presets and its 1-99% window', 'soft-tissue' in presets and 'lung' in presets and
          '1-99%' in presets and 'file' in presets, str(presets))
    click(*point('z', 48, 48))
    check('the readout gives the value in HU', wait_for(lambda: 'HU' in driver.find_element(By.ID, 'crosshair').text),
          driver.find_element(By.ID, 'crosshair').text)
    mr = nibabel.Nifti1Image(numpy.arange(20 * 20 * 4, dtype=numpy.int16).reshape(20, 20, 4), numpy.eye(4))
    mr.header.set_xyzt_units('mm')
    nibabel.save(mr, os.path.join(work, 'mr.nii.gz'))
    viewer.stop()
    viewer = Viewer(quorvel, os.path.join(work, 'mr.nii.gz'), '--mask', os.path.join(work, 'mr_mask.nii.gz'), '--port',
                    str(port))
    open_page(viewer.url)
    presets = [b.text for b in driver.find_elements(By.CSS_SELECTOR, '#presets button')]
    check('an image that is not CT is offered no CT preset', '1-99%' in presets and 'lung' not in presets,
          str(presets))
    check('and no atlas controls without an atlas', not driver.find_element(By.ID, 'atlas-box').is_displayed())
    errors += console_errors()
    check('no console errors on these either', not errors, str(errors[:3]))
finally:
    driver.quit()
    viewer.stop()

# ---- the server's defences, by plain HTTP ------------------------------------------------
viewer = Viewer(quorvel, ch2, *atlas, '--mask', mask_path)
digest = lambda: hashlib.sha256(open(mask_path, 'rb').read()).hexdigest()
saved_digest = digest()


def request(method, path, body=None, headers=None, host=None):
    connection = http.client.HTTPConnection('127.0.0.1', viewer.port, timeout=10)
    connection.putrequest(method, path, skip_host=True)
    connection.putheader('Host', host or f'127.0.0.1:{viewer.port}')
    for key, value in (headers or {}).items():
        connection.putheader(key, value)
    data = body.encode() if isinstance(body, str) else body
    if data is not None:
        connection.putheader('Content-Length', str(len(data)))
    connection.endheaders(data)
    response = connection.getresponse()
    connection.close()
    return response.status


good = {'X-Quorvel-Token': viewer.token, 'Content-Type': 'application/json'}
stroke = json.dumps({'axis': 'z', 'index': 90, 'points': [[50, 50]], 'radius': 4, 'label': 2})
cases = [
    ('no token: 401', 401, 'POST', '/api/stroke', stroke, {'Content-Type': 'application/json'}, None),
    ('a wrong token: 401', 401, 'POST', '/api/save', '{}', {'X-Quorvel-Token': '0' * 32}, None),
    ('a token in the URL is not a token: 401', 401, 'GET', f'/api/info?token={viewer.token}', None, {}, None),
    ('a wrong Host: 403', 403, 'POST', '/api/save', '{}', good, f'evil.example:{viewer.port}'),
    ('a wrong Host for the page itself: 403', 403, 'GET', '/', None, {}, 'attacker.test'),
    ('an oversized body: 413', 413, 'POST', '/api/stroke', 'x' * (4 << 20), good, None),
    ('a malformed body: 400', 400, 'POST', '/api/stroke', '{"axis": "z", "points": [[1, 2]', good, None),
    ('a slice out of range: 400', 400, 'POST', '/api/stroke',
     json.dumps({'axis': 'z', 'index': 181, 'points': [[5, 5]]}), good, None),
    ('a bad axis: 400', 400, 'GET', '/api/slice?axis=w&index=1', None, good, None),
    ('a non-finite point: 400', 400, 'POST', '/api/stroke', '{"axis": "z", "index": 3, "points": [[1e999, 2]]}', good,
     None),
    ('a hidden label out of range: 400', 400, 'GET', '/api/slice?axis=z&index=3&hide=0,300', None, good, None),
    ('nothing to recover: 409', 409, 'POST', '/api/recover', '{}', good, None),
]
for what, status, method, path, body, headers, host in cases:
    got = request(method, path, body, headers, host)
    check(what, got == status, f'got {got}')
check('the mask file is unchanged by all of them', digest() == saved_digest)
check('the same stroke with the token is taken', request('POST', '/api/stroke', stroke, good) == 200)
connection = http.client.HTTPConnection('127.0.0.1', viewer.port, timeout=10)
connection.request('GET', '/api/state', headers={'X-Quorvel-Token': viewer.token, 'Origin': 'http://evil.example'})
response = connection.getresponse()
headers = {k.lower() for k, _ in response.getheaders()}
check('no CORS header is sent, even to a page of another origin', not any(h.startswith('access-control') for h in headers))
viewer.stop()
finish()
