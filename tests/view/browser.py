"""browser.py -- what the viewer's browser tests share: checks counted and summed up, bounded
waits, `quorvel view` run on loopback, and a headless Chromium (through Selenium) driven by
real input events and read through the page's API (window.quorvel)."""
import os
import shutil
import signal
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.actions.mouse_button import MouseButton

counts = {'passed': 0, 'failed': 0}


def check(what, ok, detail=''):
    counts['passed' if ok else 'failed'] += 1
    print(f'ok: {what}' if ok else f'FAILED: {what} {detail}', flush=True)


def finish():
    """Says how the checks went and exits with 1 if any failed."""
    print(f"{counts['passed']} passed, {counts['failed']} failed")
    sys.exit(1 if counts['failed'] else 0)


def wait_for(condition, seconds=10):
    """The condition's first true value within the time, else its last."""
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


class Viewer:
    """`quorvel view` on loopback; stopped (or killed) by the test."""

    def __init__(self, quorvel, *args, env=None):
        self.process = subprocess.Popen([quorvel, 'view', *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env)
        line = self.process.stdout.readline().strip()
        assert line.startswith('open http://127.0.0.1:') and '#token=' in line, line
        self.url = line.split(' ', 1)[1]
        self.port = int(self.url.split(':')[2].split('/')[0])
        self.token = self.url.split('#token=')[1]

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode, self.process.stderr.read()


def chrome(width, height):
    """Headless Chromium with the browser's log kept, its page at width x height."""
    options = webdriver.ChromeOptions()
    for flag in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                 '--disable-component-update', '--disable-sync', f'--window-size={width},{height}']:
        options.add_argument(flag)
    if hasattr(os, 'geteuid') and os.geteuid() == 0:
        options.add_argument('--no-sandbox')  # Chromium refuses to start as root without it
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    driver = webdriver.Chrome(service=Service(shutil.which('chromedriver') or '/usr/bin/chromedriver'),
                              options=options)
    driver.set_script_timeout(20)
    return driver


class Page:
    """The viewer's page in `driver`: its state through window.quorvel, and real pointer and
    key events at viewport points."""

    def __init__(self, driver):
        self.driver = driver

    def viewport(self, width, height, ratio=1):
        self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride',
                                    {'width': width, 'height': height, 'deviceScaleFactor': ratio, 'mobile': False})

    def state(self):
        return self.driver.execute_script('return window.quorvel.state()')

    def idle(self):
        """Until no request is in flight."""
        self.driver.execute_async_script('const done = arguments[0]; window.quorvel.idle().then(done, done);')
        time.sleep(0.05)

    def point(self, axis, column, row):
        """The viewport point of a view's slice pixel."""
        p = self.driver.execute_script('return window.quorvel.screenPoint(arguments[0], arguments[1], arguments[2])',
                                       axis, column, row)
        return p['x'], p['y']

    def pointer(self, steps, button=MouseButton.LEFT):
        """Moves and presses of the mouse at viewport points: ('move', x, y), ('down',), ('up',)."""
        actions = ActionBuilder(self.driver)
        for step in steps:
            if step[0] == 'move':
                actions.pointer_action.move_to_location(int(round(step[1])), int(round(step[2])))
            elif step[0] == 'down':
                actions.pointer_action.pointer_down(button)
            else:
                actions.pointer_action.pointer_up(button)
        actions.perform()

    def click(self, x, y, button=MouseButton.LEFT):
        self.pointer([('move', x, y), ('down',), ('up',)], button)

    def keys(self, *sequence):
        chain = ActionChains(self.driver)
        for k in sequence:
            chain.send_keys(k)
        chain.perform()

    def chord(self, *held):
        """Modifiers held down while the last key is pressed: chord(Keys.CONTROL, 'z')."""
        chain = ActionChains(self.driver)
        for k in held[:-1]:
            chain.key_down(k)
        chain.send_keys(held[-1])
        for k in reversed(held[:-1]):
            chain.key_up(k)
        chain.perform()

    def canvas_rgb(self, axis, x, y):
        """The drawn colour at a viewport point of a view's canvas."""
        return self.driver.execute_script('''
            const c = document.querySelector(`.view[data-axis=${arguments[0]}] canvas`), box = c.getBoundingClientRect();
            const r = c.width / box.width;
            return Array.from(c.getContext('2d').getImageData(Math.floor((arguments[1] - box.left) * r),
                                                              Math.floor((arguments[2] - box.top) * r), 1, 1).data);''',
                                          axis, x, y)[:3]
