#!/usr/bin/env python3
"""browse_pages.py JOBS_FILE PROFILE_DIR OUT_DIR

Loads pages one after the other in one headless Chromium, driven over its DevTools pipe, so that a test with
several pages pays for one browser start. JOBS_FILE holds one page a line: "BUDGET_MS URL [SCREENSHOT_PNG]
[WIDTHxHEIGHT]" (the window, 1280x900 unless given). Each page gets a tab of its own, runs for BUDGET_MS of virtual
time (paused while a fetch is pending, as --virtual-time-budget does), then leaves OUT_DIR/<n>.html (the DOM),
OUT_DIR/<n>.console (one line per console message or uncaught exception, as Chromium logs them with "CONSOLE"),
OUT_DIR/<n>.layout ("<document's scroll width> <window's inner width>") and the screenshot when named.
"""
import base64
import json
import os
import re
import select
import signal
import subprocess
import sys
import time

CALL_LIMIT = 60  # seconds for one DevTools call or event


class Browser:
    def __init__(self, profile):
        to_browser, self.commands = os.pipe()
        self.replies, from_browser = os.pipe()

        def pipes():
            os.dup2(to_browser, 3)
            os.dup2(from_browser, 4)

        self.process = subprocess.Popen(
            # No updates or sync: the browser talks to the test's server alone.
            ['chromium', '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--hide-scrollbars',
             '--disable-background-networking', '--disable-component-update', '--disable-sync',
             '--user-data-dir=' + profile, '--window-size=1280,900', '--remote-debugging-pipe', 'about:blank'],
            pass_fds=(3, 4), preexec_fn=pipes, start_new_session=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(to_browser)
        os.close(from_browser)
        self.buffer = b''
        self.last_id = 0
        self.events = []

    def _read(self, deadline):
        while b'\0' not in self.buffer:
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError('no answer from the browser')
            ready, _, _ = select.select([self.replies], [], [], left)
            if ready:
                chunk = os.read(self.replies, 1 << 20)
                if not chunk:
                    raise EOFError('the browser ended')
                self.buffer += chunk
        message, self.buffer = self.buffer.split(b'\0', 1)
        return json.loads(message)

    def call(self, method, params=None, session=None, limit=CALL_LIMIT):
        self.last_id += 1
        message = {'id': self.last_id, 'method': method, 'params': params or {}}
        if session:
            message['sessionId'] = session
        os.write(self.commands, json.dumps(message).encode() + b'\0')
        deadline = time.time() + limit
        while True:
            m = self._read(deadline)
            if m.get('id') == self.last_id:
                if 'error' in m:
                    raise RuntimeError('%s: %s' % (method, m['error']))
                return m.get('result', {})
            self.events.append(m)

    def wait_event(self, name, session):
        deadline = time.time() + CALL_LIMIT
        while True:
            for k, m in enumerate(self.events):
                if m.get('method') == name and m.get('sessionId') == session:
                    return self.events.pop(k)
            self.events.append(self._read(deadline))

    def take_events(self, session):
        mine = [m for m in self.events if m.get('sessionId') == session]
        self.events = [m for m in self.events if m.get('sessionId') != session]
        return mine

    def close(self):
        try:
            self.call('Browser.close', limit=10)
            self.process.wait(10)
        except Exception:
            pass
        # Its helper processes end with it: the browser runs in a process group of its own.
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except OSError:
            pass
        self.process.wait()
        for fd in (self.commands, self.replies):
            os.close(fd)


def console_lines(events):
    lines = []
    for m in events:
        p = m.get('params', {})
        if m.get('method') == 'Runtime.consoleAPICalled':
            text = ' '.join(str(a.get('value', a.get('description', ''))) for a in p.get('args', []))
            frames = p.get('stackTrace', {}).get('callFrames', [])
            source = frames[0]['url'] if frames else ''
            lines.append('CONSOLE(%s) "%s", source: %s' % (p.get('type'), text, source))
        elif m.get('method') == 'Runtime.exceptionThrown':
            d = p.get('exceptionDetails', {})
            text = d.get('exception', {}).get('description') or d.get('text', '')
            lines.append('CONSOLE "Uncaught %s", source: %s (%s)' % (text.split('\n')[0], d.get('url', ''),
                                                                      d.get('lineNumber', 0) + 1))
    return lines


def load(browser, budget, url, screenshot, size=(1280, 900)):
    """The page's DOM, console lines and layout widths after its budget; its screenshot written when named."""
    target = browser.call('Target.createTarget', {'url': 'about:blank'})['targetId']
    session = browser.call('Target.attachToTarget', {'targetId': target, 'flatten': True})['sessionId']
    for domain in ('Runtime.enable', 'Page.enable'):
        browser.call(domain, session=session)
    browser.call('Emulation.setDeviceMetricsOverride',
                 {'width': size[0], 'height': size[1], 'deviceScaleFactor': 1, 'mobile': False}, session)
    # Virtual time stands still until the page is asked for, then runs the budget as the page's timers see
    # it, held while a fetch is pending.
    browser.call('Emulation.setVirtualTimePolicy', {'policy': 'pause'}, session)
    browser.call('Page.navigate', {'url': url}, session)
    browser.call('Emulation.setVirtualTimePolicy', {'policy': 'pauseIfNetworkFetchesPending', 'budget': budget},
                 session)
    browser.wait_event('Emulation.virtualTimeBudgetExpired', session)
    dom = browser.call('Runtime.evaluate', {'expression': 'document.documentElement.outerHTML',
                                            'returnByValue': True}, session)['result'].get('value', '')
    layout = browser.call('Runtime.evaluate', {
        'expression': 'document.documentElement.scrollWidth + " " + window.innerWidth',
        'returnByValue': True}, session)['result'].get('value', '')
    lines = console_lines(browser.take_events(session))
    if screenshot:
        # A paused page draws no frame: time runs again for the picture.
        browser.call('Emulation.setVirtualTimePolicy', {'policy': 'advance'}, session)
        browser.call('Page.bringToFront', session=session)
        png = browser.call('Page.captureScreenshot', {'format': 'png'}, session)['data']
        with open(screenshot, 'wb') as f:
            f.write(base64.b64decode(png))
    browser.call('Target.closeTarget', {'targetId': target})
    return dom, lines, layout


def main():
    jobs_file, profile, out = sys.argv[1:4]
    jobs = []
    for line in open(jobs_file):
        parts = line.split()
        if parts:
            size = (1280, 900)
            screenshot = None
            for extra in parts[2:]:
                if re.fullmatch(r'\d+x\d+', extra):
                    size = tuple(int(v) for v in extra.split('x'))
                else:
                    screenshot = extra
            jobs.append((int(parts[0]), parts[1], screenshot, size))
    browser = Browser(profile)
    try:
        for n, (budget, url, screenshot, size) in enumerate(jobs):
            try:
                dom, lines, layout = load(browser, budget, url, screenshot, size)
            except (OSError, EOFError, RuntimeError) as e:
                # A browser that stopped answering is started again for one more try of the page.
                print('%s: %s; the browser starts again' % (url, e), file=sys.stderr)
                browser.close()
                browser = Browser(profile)
                dom, lines, layout = load(browser, budget, url, screenshot, size)
            with open(os.path.join(out, '%d.html' % n), 'w') as f:
                f.write(dom)
            with open(os.path.join(out, '%d.console' % n), 'w') as f:
                f.write(''.join(l.replace('\n', ' ') + '\n' for l in lines))
            with open(os.path.join(out, '%d.layout' % n), 'w') as f:
                f.write(layout + '\n')
    finally:
        browser.close()


if __name__ == '__main__':
    main()
