#!/usr/bin/python3
"""server_test.py -- `quorvel view`'s server against hostile clients, by raw sockets on
loopback: the limits on a request's line, headers, body and time as one table of cases with
the answer expected; a header flood on eight connections and the server's memory after it;
the page answered while 200 slow clients trickle their headers and 100 more sit silent; the
token kept out of every process's arguments and environment by `--open`; the undo history
bounded by bytes and a stroke's work bounded. Every wait is bounded; the server is stopped
on exit.

Usage: server_test.py QUORVEL WORK_DIR"""
import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time

import nibabel
import numpy

quorvel, work = sys.argv[1:3]
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
failed = 0


def check(what, ok, detail=''):
    global failed
    print(f'ok: {what}' if ok else f'FAILED: {what} {detail}', flush=True)
    failed += 0 if ok else 1


def save(data, path, zooms=(1.0, 1.0, 1.0)):
    image = nibabel.Nifti1Image(data, numpy.diag(list(zooms) + [1.0]))
    image.header.set_xyzt_units('mm')
    nibabel.save(image, path)


class Viewer:
    """`quorvel view` on loopback, stopped on exit."""

    def __init__(self, *args, env=None):
        self.process = subprocess.Popen([quorvel, 'view', *args, '--port', '0'], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, env=env)
        line = self.process.stdout.readline().strip()
        assert line.startswith('open http://'), line + self.process.stderr.read()
        url = line.split(' ', 1)[1]
        self.port = int(url.split(':')[2].split('/')[0])
        self.token = url.split('#token=')[1]
        self.host = f'127.0.0.1:{self.port}'

    def rss_mb(self):
        with open(f'/proc/{self.process.pid}/status') as status:
            for line in status:
                if line.startswith('VmRSS:'):
                    return int(line.split()[1]) / 1024
        return 0

    def request(self, method, path, body=b'', timeout=10):
        head = f'{method} {path} HTTP/1.1\r\nHost: {self.host}\r\nX-Quorvel-Token: {self.token}\r\n'
        if method == 'POST':
            head += f'Content-Type: application/json\r\nContent-Length: {len(body)}\r\n'
        return exchange(self.port, head.encode() + b'\r\n' + body, timeout=timeout)

    def json(self, path, method='GET', body=b''):
        responses = self.request(method, path, body)
        assert responses and responses[0][0] == 200, (path, responses)
        return json.loads(responses[0][1])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.stderr.read()

    def __enter__(self):
        return self

    def __exit__(self, *error):
        self.stop()


def parse_responses(data):
    """(status, body) of each whole response in data, interim 100s left out."""
    out = []
    while True:
        end = data.find(b'\r\n\r\n')
        if end < 0:
            return out
        lines = data[:end].decode('latin-1').split('\r\n')
        status = int(lines[0].split(' ')[1])
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(':')
            if name.strip().lower() == 'content-length':
                length = int(value.strip())
        if len(data) < end + 4 + length:
            return out
        if status != 100:
            out.append((status, data[end + 4:end + 4 + length]))
        data = data[end + 4 + length:]


def exchange(port, data, timeout=10, want=1, chunks=None):
    """Sends data (then each of `chunks`, a generator of bytes, until an answer comes) and
    reads until `want` responses have come, the server closes, or the time is up."""
    sock = socket.create_connection(('127.0.0.1', port), timeout=timeout)
    received = b''
    end = time.time() + timeout
    try:
        sock.sendall(data)
        if chunks is not None:
            sock.setblocking(False)
            for chunk in chunks:
                if time.time() > end:
                    break
                view = memoryview(chunk)
                while view and time.time() < end:
                    try:
                        sent = sock.send(view)
                        view = view[sent:]
                    except BlockingIOError:
                        time.sleep(0.001)
                    try:
                        more = sock.recv(65536)
                        if not more:
                            return parse_responses(received)
                        received += more
                    except BlockingIOError:
                        pass
                if parse_responses(received):
                    break
            sock.setblocking(True)
        while len(parse_responses(received)) < want and time.time() < end:
            sock.settimeout(max(0.01, end - time.time()))
            more = sock.recv(65536)
            if not more:
                break
            received += more
    except (ConnectionError, socket.timeout, OSError):
        pass
    finally:
        sock.close()
    return parse_responses(received)


# ---- a small image and a mask to paint -------------------------------------------------
grey = (numpy.arange(64 * 48 * 6, dtype=numpy.int16).reshape(64, 48, 6) % 200)
save(grey, f'{work}/small.nii.gz', (0.8, 0.8, 2.0))
viewer = Viewer(f'{work}/small.nii.gz', '--mask', f'{work}/small_mask.nii.gz')
host, token, port = viewer.host, viewer.token, viewer.port
stroke = json.dumps({'axis': 'z', 'index': 2, 'points': [[20, 20]], 'radius': 3, 'label': 2}).encode()


def head(method, path, *headers, body=None, length=True):
    lines = [f'{method} {path} HTTP/1.1'] + list(headers)
    if body is not None and length:
        lines.append(f'Content-Length: {len(body)}')
    return ('\r\n'.join(lines) + '\r\n\r\n').encode('latin-1') + (body or b'')


H, T, J = f'Host: {host}', f'X-Quorvel-Token: {token}', 'Content-Type: application/json'


def chunked(body):
    return f'{len(body):x}\r\n'.encode() + body + b'\r\n0\r\n\r\n'


def endless_chunks(total, size=1 << 20):
    piece = f'{size:x}\r\n'.encode() + b'x' * size + b'\r\n'
    for _ in range(total // size):
        yield piece


# name, bytes sent, the statuses expected in order (and how many answers to wait for, if more)
cases = [
    ('a request line of 9000 bytes: 414', head('GET', '/' + 'a' * 9000, H), [414]),
    ('a header line of 9000 bytes: 431', head('GET', '/', H, 'X-Long: ' + 'b' * 9000), [431]),
    ('101 headers: 431', head('GET', '/', H, *[f'X-{i}: y' for i in range(100)]), [431]),
    ('90 headers of 900 bytes (81 KB in all): 431', head('GET', '/', H, *[f'X-{i}: ' + 'z' * 900 for i in range(90)]),
     [431]),
    ('a header line ended by LF alone: 400', b'GET / HTTP/1.1\r\n' + H.encode() + b'\nX-A: 1\r\n\r\n', [400]),
    ('a NUL in a header value: 400', head('GET', '/', H, 'X-A: 1\x002'), [400]),
    ('a space before the colon: 400', head('GET', '/', H, 'X-A : 1'), [400]),
    ('a folded header line: 400', head('GET', '/', H, 'X-A: 1', ' 2'), [400]),
    ('an unknown HTTP version: 505', b'GET / HTTP/2.0\r\n' + H.encode() + b'\r\n\r\n', [505]),
    ('two Host headers, the first right: 400', head('GET', '/api/state', H, 'Host: evil.example', T), [400]),
    ('a Host with a NUL after the right value: 400', head('GET', '/api/state', H + '\x00evil', T), [400]),
    ('a Host longer than the right value: 403', head('GET', '/api/state', H + '0', T), [403]),
    ('no Host: 400', head('GET', '/api/state', T), [400]),
    ('two differing Content-Length headers: 400',
     head('POST', '/api/stroke', H, T, J, f'Content-Length: {len(stroke)}', 'Content-Length: 2', body=stroke,
          length=False), [400]),
    ('two equal Content-Length headers: 400',
     head('POST', '/api/stroke', H, T, J, f'Content-Length: {len(stroke)}', f'Content-Length: {len(stroke)}',
          body=stroke, length=False), [400]),
    ('a Content-Length that is not a number: 400',
     head('POST', '/api/stroke', H, T, J, 'Content-Length: 1e3', body=stroke, length=False), [400]),
    ('Content-Length with chunked: 400',
     head('POST', '/api/stroke', H, T, J, 'Transfer-Encoding: chunked', body=chunked(stroke)), [400]),
    ('a transfer coding other than chunked: 501',
     head('POST', '/api/stroke', H, T, J, 'Transfer-Encoding: gzip', body=stroke, length=False), [501]),
    ('a bad chunk size: 400', head('POST', '/api/stroke', H, T, J, 'Transfer-Encoding: chunked',
                                   body=b'zz\r\n' + stroke, length=False), [400]),
    ('a body claimed longer than the limit: 413 before it is sent',
     head('POST', '/api/stroke', H, T, J, 'Content-Length: 2000000'), [413]),
    ('no token, a body claimed longer than the limit: 413 before it is sent',
     head('POST', '/api/stroke', H, J, 'Content-Length: 2000000'), [413]),
    ('a POST without Content-Length has an empty body, answered at once',
     head('POST', '/api/undo', H, T), [200]),
    ('two requests in one packet are answered in order',
     head('GET', '/api/state', H, T) + head('GET', '/api/info', H, T), [200, 200]),
    ('a request after "Connection: close" is not answered',
     head('GET', '/api/state', H, T, 'Connection: close') + head('GET', '/api/info', H, T), [200], 2),
    ('a chunked stroke is taken', head('POST', '/api/stroke', H, T, J, 'Transfer-Encoding: chunked',
                                       body=chunked(stroke), length=False), [200]),
    ('Expect: 100-continue is answered, then the request',
     head('POST', '/api/stroke', H, T, J, 'Expect: 100-continue', body=stroke.replace(b'"label": 2', b'"label": 3')),
     [200]),
]
version = viewer.json('/api/state')['version']
for what, data, statuses, *want in cases:
    start = time.time()
    got = exchange(port, data, timeout=4, want=want[0] if want else len(statuses))
    took = time.time() - start
    check(what, [s for s, _ in got] == statuses and took < 3, f'got {[s for s, _ in got]} in {took:.1f} s')
    if what.startswith('two requests'):
        check('  the first answer is the state, the second the info',
              len(got) == 2 and b'"version"' in got[0][1] and b'"dims"' in got[1][1], str(got)[:200])
after = viewer.json('/api/state')['version']
check('only the two strokes taken changed the mask', after == version + 2, f'{version} -> {after}')

# A chunked body is bounded as it arrives: 64 MiB offered, 413 long before the end.
sent = [0]


def counted(source):
    for piece in source:
        sent[0] += len(piece)
        yield piece


got = exchange(port, head('POST', '/api/stroke', H, T, J, 'Transfer-Encoding: chunked'), timeout=10,
               chunks=counted(endless_chunks(64 << 20)))
check('a chunked body of 64 MiB: 413 before a tenth of it is sent',
      [s for s, _ in got] == [413] and sent[0] < (8 << 20), f'got {[s for s, _ in got]} after {sent[0] >> 20} MiB')

# ---- a header flood on eight connections -----------------------------------------------
rss_before = viewer.rss_mb()
line = b'X-Flood: ' + b'f' * 89 + b'\r\n'  # 100 bytes


def flood(results, i):
    lines = (line * 1000 for _ in range(1000))  # 1,000,000 lines in blocks of 100 KB
    results[i] = exchange(port, f'GET / HTTP/1.1\r\n{H}\r\n'.encode(), timeout=20, chunks=lines)


results = [None] * 8
threads = [threading.Thread(target=flood, args=(results, i)) for i in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join(30)
rss_after = viewer.rss_mb()
check('a header flood on eight connections: each answered 431', all(r and r[0][0] == 431 for r in results),
      str([r and r[0][0] for r in results]))
check('and the server keeps its memory (less than 20 MB more)', rss_after - rss_before < 20,
      f'{rss_before:.1f} MB before, {rss_after:.1f} MB after')
print(f'measure: server memory {rss_before:.1f} MB before the header flood, {rss_after:.1f} MB after')

# ---- slow clients: 200 trickle their headers a byte every 3 s, 100 more send nothing -----
slow, silent = [], []
for i in range(200):
    s = socket.create_connection(('127.0.0.1', port), timeout=5)
    s.sendall(b'G')
    slow.append(s)
for i in range(100):
    silent.append(socket.create_connection(('127.0.0.1', port), timeout=5))
stop = threading.Event()


def trickle():
    for b in b'ET / HTTP/1.1\r\nHost: 127.0.0.1\r\n':
        if stop.wait(3):
            return
        for s in slow:
            try:
                s.send(bytes([b]))
            except OSError:
                pass


trickler = threading.Thread(target=trickle)
trickler.start()
times = []
for attempt in range(6):
    for method, path in (('GET', '/'), ('GET', '/api/state')):
        start = time.time()
        got = exchange(port, head(method, path, H, T), timeout=5)
        times.append((time.time() - start, got[0][0] if got else None))
    time.sleep(0.4)
check('the page and its state are answered while 300 slow connections are open',
      all(status == 200 for _, status in times), str(times))
print('measure: answer times during 200 slow and 100 silent connections: ' +
      ', '.join(f'{t * 1000:.1f} ms' for t, _ in times))
# Their heads do not arrive in time: each is answered 408 and closed, but for those closed
# at once to make room for newer connections past the 256 the server keeps.
timed_out = ended = 0
deadline = time.time() + 10
for s in slow:
    s.settimeout(max(0.01, deadline - time.time()))
    try:
        data = s.recv(4096)
        timed_out += data.startswith(b'HTTP/1.1 408')
        ended += 1
    except ConnectionError:
        ended += 1
    except OSError:
        pass
stop.set()
trickler.join(10)
for s in slow + silent:
    s.close()
check('a head not received in time is answered 408 and closed', ended == len(slow) and timed_out > len(slow) // 2,
      f'{timed_out} answered 408, {ended} of {len(slow)} closed')
viewer.stop()

# ---- the token never on a command line or in an environment ------------------------------
bin_dir = os.path.join(work, 'bin')
os.makedirs(bin_dir)
with open(os.path.join(bin_dir, 'xdg-open'), 'w') as fake:
    fake.write('#!/bin/sh\nprintf "%s\\n" "$@" > "$RECORD.args"\nenv > "$RECORD.env"\n'
               'cat "$1" > "$RECORD.file" 2>/dev/null || cat "${1#file://}" > "$RECORD.file"\n'
               'stat -c %a "${1#file://}" > "$RECORD.mode"\nstat -c %a "$(dirname "${1#file://}")" > "$RECORD.dirmode"\n')
os.chmod(os.path.join(bin_dir, 'xdg-open'), 0o755)
record = os.path.join(work, 'opened')
env = dict(os.environ, PATH=bin_dir + ':' + os.environ['PATH'], RECORD=record)
with Viewer(f'{work}/small.nii.gz', '--mask', f'{work}/small_mask.nii.gz', '--open', env=env) as opened:
    deadline = time.time() + 10
    while not os.path.exists(record + '.dirmode') and time.time() < deadline:
        time.sleep(0.05)
    read = lambda suffix: open(record + suffix).read() if os.path.exists(record + suffix) else ''
    args, environment, launch = read('.args'), read('.env'), read('.file')
    check('--open gives the browser no token in its arguments', args and opened.token not in args, args)
    check('nor in its environment', environment and opened.token not in environment)
    check('the file it opens hands the token to the page', f'127.0.0.1:{opened.port}/#token={opened.token}' in launch,
          launch[:300])
    check('and only its owner may read it', read('.mode').strip() == '600' and read('.dirmode').strip() == '700',
          f"{read('.mode')} {read('.dirmode')}")
    launch_path = args.strip().replace('file://', '')
check('the file is removed when the server stops', launch_path and not os.path.exists(launch_path), launch_path)

# ---- work bounded by size: the undo history by bytes, a stroke by points and work --------
save(numpy.zeros((1024, 1024, 4), numpy.int16), f'{work}/large.nii.gz')
# Under AddressSanitizer freed blocks wait in its quarantine (256 MB by default), which would
# count as the server's: none is kept here, so the resident memory is the history's.
unquarantined = dict(os.environ, ASAN_OPTIONS=os.environ.get('ASAN_OPTIONS', '') + ':quarantine_size_mb=0')
with Viewer(f'{work}/large.nii.gz', '--mask', f'{work}/large_mask.nii.gz', '--undo-memory', '64',
            env=unquarantined) as large:
    whole = lambda label: json.dumps({'axis': 'z', 'index': 1, 'points': [[0, 512], [1024, 512]], 'radius': 500,
                                      'label': label}).encode()
    for n in range(24):
        state = large.json('/api/stroke', 'POST', whole(1 + n % 2))
    rss = large.rss_mb()
    check('24 strokes of a million voxels each keep the history within 64 MB',
          0 < state['undo'] < 24 and rss < 64 + 200, f"{state['undo']} strokes kept, {rss:.0f} MB")
    print(f'measure: after 24 whole-plane strokes on 1024x1024x4 with --undo-memory 64: '
          f"{state['undo']} undoable, {rss:.0f} MB resident")
    kept = state['undo']
    for n in range(kept):
        state = large.json('/api/undo', 'POST')
    check('each kept stroke undoes', state['undo'] == 0 and state['redo'] == kept, str(state))
    too_many = json.dumps({'axis': 'z', 'index': 1, 'points': [[i % 1024, 0] for i in range(5000)], 'radius': 1,
                           'label': 1}).encode()
    got = large.request('POST', '/api/stroke', too_many)
    check('a stroke of 5000 points: 413', [s for s, _ in got] == [413], str(got)[:200])
    zigzag = [[0 if i % 2 else 1023, i * 1023 / 4095] for i in range(4096)]
    heavy = json.dumps({'axis': 'z', 'index': 2, 'points': zigzag, 'radius': 500, 'label': 3}).encode()
    answered = []

    def poll():
        for _ in range(20):
            start = time.time()
            got = large.request('GET', '/api/state', timeout=5)
            answered.append((time.time() - start, got[0][0] if got else None))
            time.sleep(0.02)

    poller = threading.Thread(target=poll)
    poller.start()
    start = time.time()
    got = large.request('POST', '/api/stroke', heavy, timeout=30)
    heavy_took = time.time() - start
    poller.join(30)
    check('the heaviest stroke allowed (4096 points at 500 mm) is carried out', got and got[0][0] == 200,
          str(got)[:200])
    check('and the state is answered meanwhile', all(s == 200 for _, s in answered), str(answered))
    print(f'measure: the heaviest stroke took {heavy_took * 1000:.0f} ms; state answers meanwhile: '
          f'{max(t for t, _ in answered) * 1000:.1f} ms at most')

print('server test:', 'FAILED' if failed else 'passed')
sys.exit(1 if failed else 0)
