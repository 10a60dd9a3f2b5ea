#!/usr/bin/python3
"""segment_view_test.py -- the viewer's segmentation tools in a real browser (headless Chromium
through Selenium), driven by real pointer and key events and read through window.quorvel and
the saved mask (nibabel), on a generated CT-like volume with anisotropic voxels that holds a
bright lesion and a small nodule of known voxels: a brush limited to a range marks only the
lesion's voxels under it; the 3-D brush marks a ball in mm across slices; a grow from a click
in the lesion previews and then gives the lesion's volume in the panel, and undo removes it;
the statistics shown equal numpy's; a click on a component moves the crosshair to it; filling
between two painted slices gives the slices expected. Screenshots go to WORK_DIR.

Usage: segment_view_test.py QUORVEL WORK_DIR"""
import os
import shutil
import signal
import subprocess
import sys
import time

import nibabel
import numpy
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from browser import Page, check, chrome, finish, wait_for

quorvel, work = sys.argv[1:3]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
# A CT-like volume of 128 x 128 x 48 voxels of 0.8 x 0.8 x 2 mm, stored as RAS: a body of
# 40 HU with noise in air, a lesion of 150 HU (a ball of 11 mm) and a nodule of 150 HU (4 mm).
SHAPE, VOXEL = (128, 128, 48), (0.8, 0.8, 2.0)
LESION, LESION_MM = (64, 60, 24), 11.0
NODULE, NODULE_MM = (30, 95, 12), 4.0
rng = numpy.random.default_rng(7)
grid = numpy.indices(SHAPE).astype(float)


def ball(centre, radius):
    return sum(((grid[a] - centre[a]) * VOXEL[a]) ** 2 for a in range(3)) <= radius ** 2


body = ((grid[0] - 64) ** 2 + (grid[1] - 64) ** 2) <= 58 ** 2
lesion, nodule = ball(LESION, LESION_MM), ball(NODULE, NODULE_MM)
hu = numpy.where(body, 40, -1000) + rng.integers(-10, 11, SHAPE)
hu[lesion | nodule] = 150 + rng.integers(-10, 11, SHAPE)[lesion | nodule]
ct = nibabel.Nifti1Image(hu.astype(numpy.int16), numpy.diag([*VOXEL, 1.0]))
ct.header.set_xyzt_units('mm')
ct_path, mask_path = os.path.join(work, 'ct.nii.gz'), os.path.join(work, 'ct_mask.nii.gz')
nibabel.save(ct, ct_path)

viewer = subprocess.Popen([quorvel, 'view', ct_path, '--mask', mask_path, '--port', '0'], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True)
url = viewer.stdout.readline().split(' ', 1)[1].strip()

driver = chrome(1600, 1000)
page = Page(driver)
page.viewport(1600, 1000)
state, idle, point, click, keys, chord, canvas_rgb = (page.state, page.idle, page.point, page.click, page.keys,
                                                      page.chord, page.canvas_rgb)


def js(script, *args):
    return driver.execute_script(script, *args)


def axial_pixel(voxel):
    """The axial view's pixel of a voxel: the volume is stored as RAS, and the view shows the
    patient's right on the left and anterior at the top."""
    return SHAPE[0] - 1 - voxel[0], SHAPE[1] - 1 - voxel[1]


def click_axial_voxel(voxel):
    js('window.quorvel.goTo({voxel: arguments[0]})', list(voxel))
    idle()
    click(*point('z', *axial_pixel(voxel)))


def clicked_centre(voxel):
    """The continuous voxel coordinates of the point a click on `voxel`'s axial pixel landed on."""
    x, y = point('z', *axial_pixel(voxel))
    px, py = js('return window.quorvel.imagePoint("z", arguments[0], arguments[1])', int(round(x)), int(round(y)))
    return SHAPE[0] - 1 - (px - 0.5), SHAPE[1] - 1 - (py - 0.5), voxel[2]


def field(element_id, text):
    element = driver.find_element(By.ID, element_id)
    element.click()
    element.send_keys(Keys.CONTROL, 'a')
    element.send_keys(text, Keys.ENTER)


def saved():
    chord(Keys.CONTROL, 's')
    wait_for(lambda: not state()['unsaved'])
    return numpy.asarray(nibabel.load(mask_path).dataobj)


def panel_total():
    return int(driver.find_element(By.ID, 'measure').get_attribute('data-total-voxels') or -1)


def settled(undo_steps):
    wait_for(lambda: state()['undo'] == undo_steps and
             driver.find_element(By.ID, 'measure').get_attribute('data-version') == str(state()['version']))
    idle()


try:
    driver.get(url)
    check('the page comes up', wait_for(lambda: js('return document.body.dataset.ready') == '1'))
    idle()
    keys('?')
    help_text = driver.find_element(By.ID, 'help').text
    check('the help lists the new keys', all(k in help_text for k in ('grow', 'fill the label', '3-D brush', 'range')),
          help_text[:300])
    keys(Keys.ESCAPE)

    # ---- the range field refuses what is out of range ---------------------------------------
    field('range-width', '-5')
    width = driver.find_element(By.ID, 'range-width')
    check('a negative width is refused where it is typed, and the old one kept',
          'invalid' in width.get_attribute('class') and state()['limit']['width'] != -5, str(state()['limit']))
    driver.find_element(By.ID, 'title').click()

    # ---- a brush limited to the range, over the lesion's edge --------------------------------
    field('range-lower', '100')
    field('range-upper', '300')
    limit = state()['limit']
    check('the range takes numbers', (limit['mode'], limit['lower'], limit['upper']) == ('numbers', 100, 300), str(limit))
    keys('l', 'b')
    js('window.quorvel.setLabel(2); window.quorvel.setRadius(6)')
    edge = (LESION[0] + 12, LESION[1], LESION[2])  # 9.6 mm from the centre: the brush reaches out of the lesion
    centre = clicked_centre(edge)
    click_axial_voxel(edge)
    settled(1)
    disc = numpy.zeros(SHAPE, bool)
    disc[:, :, edge[2]] = (((grid[0] - centre[0]) * VOXEL[0]) ** 2 + ((grid[1] - centre[1]) * VOXEL[1]) ** 2 <= 36)[:, :, edge[2]]
    data = saved()
    check('a limited stroke over the lesion\'s edge marks only the voxels under it in the range',
          numpy.array_equal(data == 2, disc & lesion) and (disc & ~lesion).any(),
          f'{int((data == 2).sum())} marked, {int((disc & lesion).sum())} expected of {int(disc.sum())} under the brush')
    chord(Keys.CONTROL, 'z')
    keys('l')
    check('L turns the limit off', not state()['limit']['brush'])

    # ---- the 3-D brush: a ball in mm across slices -------------------------------------------
    keys('k')
    js('window.quorvel.setLabel(3); window.quorvel.setRadius(5)')
    spot = (100, 40, 30)
    centre = clicked_centre(spot)
    click_axial_voxel(spot)
    settled(1)
    expected = sum(((grid[a] - centre[a]) * VOXEL[a]) ** 2 for a in range(3)) <= 25
    data = saved()
    slices = sorted({int(z) for z in numpy.argwhere(data == 3)[:, 2]})
    check('the 3-D brush marks the ball\'s voxels, on the slices within 5 mm',
          numpy.array_equal(data == 3, expected) and slices == [28, 29, 30, 31, 32],
          f'{int((data == 3).sum())} marked, {int(expected.sum())} expected, slices {slices}')
    chord(Keys.CONTROL, 'z')
    keys('k')

    # ---- growing from a click in the lesion ----------------------------------------------------
    js('window.quorvel.setLabel(1)')
    driver.find_element(By.ID, 'range-around').click()
    field('range-width', '60')
    keys('g')
    check('G chooses the grow tool', state()['tool'] == 'grow')
    js('window.quorvel.setRange({mode: "numbers", lower: 100, upper: 300})')
    click_axial_voxel((LESION[0] + 30, LESION[1], LESION[2]))  # the body, at 40 HU
    error = wait_for(lambda: driver.find_element(By.ID, 'error').text)
    check('a seed outside the range is refused on the page, naming its value, and nothing is previewed',
          error and 'outside the range' in error and state()['grow'] is None, str(error))
    js('window.quorvel.setRange({mode: "around"})')
    click_axial_voxel((LESION[0] + 3, LESION[1] - 2, LESION[2]))
    grow = wait_for(lambda: state()['grow'])
    check('a click previews the region: the lesion\'s voxels', grow and grow['voxels'] == int(lesion.sum()) and
          not grow['stopped'], f"{grow and grow['voxels']} against {int(lesion.sum())}")
    check('the preview changes no mask', state()['undo'] == 0 and panel_total() == 0)
    idle()
    # The seed's sagittal plane: columns run from anterior, rows from superior.
    spots = ((LESION[1], LESION[2]), (LESION[1] + 25, LESION[2] + 4))
    sagittal = [canvas_rgb('x', *point('x', SHAPE[1] - 1 - y, SHAPE[2] - 1 - z)) for y, z in spots]
    check('the preview is drawn in the other views: the lesion tinted, the body beside it grey',
          max(sagittal[0]) - min(sagittal[0]) > 40 and max(sagittal[1]) - min(sagittal[1]) < 5, str(sagittal))
    preview = driver.find_element(By.ID, 'grow-result').text
    check('and the panel shows its volume', f"{grow['ml']:.3f} mL" in preview, preview)
    idle()
    driver.save_screenshot(os.path.join(work, 'grow_preview.png'))
    keys(Keys.ENTER)
    settled(1)
    row = wait_for(lambda: driver.find_element(By.CSS_SELECTOR, '#label-list tr[data-label="1"]').text)
    check('Enter accepts it: the panel gives the lesion\'s voxels and the previewed volume',
          panel_total() == int(lesion.sum()) and f"{grow['ml']:.3f}" in row, f'{panel_total()} voxels; row {row}')
    chord(Keys.CONTROL, 'z')
    check('undo removes it as one step', wait_for(lambda: panel_total() == 0) and state()['undo'] == 0)
    chord(Keys.CONTROL, 'y')
    check('and redo brings it back', wait_for(lambda: panel_total() == int(lesion.sum())))
    data = saved()
    check('the saved mask holds the lesion exactly', numpy.array_equal(data == 1, lesion))

    # ---- statistics under the label equal numpy's ----------------------------------------------
    rows = driver.execute_async_script('const done = arguments[0]; window.quorvel.statistics().then(s => done(s.rows));')
    mine = [r for r in rows if r['label'] == 1]
    values = hu[data == 1].astype(float)
    expected = {'finite': values.size, 'mean': values.mean(), 'sd': values.std(), 'min': values.min(),
                'median': numpy.median(values), 'max': values.max()}
    check('the statistics of label 1 equal numpy\'s (mean and SD to 1e-9 relative)', len(mine) == 1 and
          all(abs(mine[0][k] - v) <= 1e-9 * max(1, abs(v)) for k, v in expected.items()), f'{mine} against {expected}')
    shown = wait_for(lambda: driver.find_element(By.CSS_SELECTOR, '#statistics-list tr[data-label="1"]').text)
    cells = [float(c) for c in (shown or '').split()]
    check('and the panel shows them to 0.1', len(cells) == 7 and int(cells[1]) == values.size and
          all(abs(c - expected[k]) <= 0.05 + 1e-9 for c, k in zip(cells[2:], ('mean', 'sd', 'min', 'median', 'max'))),
          f'{shown} against {expected}')

    # ---- components: grow the nodule too, and go to it by its row ------------------------------
    click_axial_voxel(NODULE)
    wait_for(lambda: state()['grow'] and state()['grow']['voxels'] == int(nodule.sum()))
    keys(Keys.ENTER)
    settled(2)
    rows = wait_for(lambda: len(driver.find_elements(By.CSS_SELECTOR, '#component-list tr')) == 2 and
                    driver.find_elements(By.CSS_SELECTOR, '#component-list tr'))
    count = driver.find_element(By.ID, 'component-count').text
    check('the component list gives two components, the lesion first', rows and '2 components' in count and
          rows[0].text.split()[1] == str(int(lesion.sum())) and rows[1].text.split()[1] == str(int(nodule.sum())),
          f"{count}: {[r.text for r in rows or []]}")
    js('window.quorvel.goTo({voxel: [5, 5, 5]})')
    idle()
    rows[1].click()
    idle()
    want = [int(round(v)) for v in numpy.argwhere(nodule).mean(axis=0)]
    check('a click on the nodule\'s row moves the crosshair to its centroid', state()['crosshair']['voxel'] == want,
          f"{state()['crosshair']['voxel']} against {want}")
    check('and every view draws its slice', wait_for(lambda: [state()['views'][a]['slice'] for a in 'xyz'] ==
                                                     js('return ["x", "y", "z"].map(a => +document.querySelector('
                                                        '`.view[data-axis=${a}] canvas`).dataset.slice)')))

    # ---- filling between two painted slices -------------------------------------------------------
    keys('b')
    js('window.quorvel.setLabel(4); window.quorvel.setRadius(4)')
    spot = (95, 70, 6)
    centre = clicked_centre(spot)
    click_axial_voxel(spot)
    click_axial_voxel((spot[0], spot[1], spot[2] + 4))
    settled(4)
    keys('i')
    settled(5)
    data = saved()
    disc = (((grid[0] - centre[0]) * VOXEL[0]) ** 2 + ((grid[1] - centre[1]) * VOXEL[1]) ** 2 <= 16)[:, :, 0]
    filled = [int(z) for z in sorted({z for z in numpy.argwhere(data == 4)[:, 2]})]
    check('I fills between two painted slices: the same disc on each slice between, nothing outside',
          filled == list(range(spot[2], spot[2] + 5)) and
          all(numpy.array_equal(data[:, :, z] == 4, disc) for z in filled), f'slices {filled}')
    chord(Keys.CONTROL, 'z')
    check('and undo removes the fill alone', wait_for(lambda: state()['undo'] == 4))
    chord(Keys.CONTROL, 'z')
    chord(Keys.CONTROL, 'z')
    settled(2)

    # ---- screenshots for the README: the grown lesion with its figures ---------------------------
    js('window.quorvel.setLabel(1); window.quorvel.goTo({voxel: arguments[0]}); window.quorvel.setTool("navigate")',
       list(LESION))
    js('window.quorvel.setWindow(40, 400); document.getElementById("mask-box").scrollIntoView()')
    idle()
    time.sleep(0.5)
    idle()
    driver.save_screenshot(os.path.join(work, 'grown_1600x1000.png'))
    driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                           {'width': 1280, 'height': 720, 'deviceScaleFactor': 1, 'mobile': False})
    time.sleep(0.5)
    idle()
    driver.save_screenshot(os.path.join(work, 'grown_1280x720.png'))

    # The refused seed's 400 is the one failed request expected.
    errors = [e for e in driver.get_log('browser') if e['level'] == 'SEVERE' and
              not ('/api/grow - Failed to load resource' in e['message'] and '400' in e['message'])]
    check('no console errors', not errors, str(errors[:3]))
finally:
    driver.quit()
    viewer.send_signal(signal.SIGTERM)
    try:
        viewer.wait(20)
    except subprocess.TimeoutExpired:
        viewer.kill()
finish()
