#!/usr/bin/env python3
"""Drives the hub console's page in a headless Chromium (selenium) against a
simulated hub that hubsim brought up with --console, step by step as a person
would: the sensor table, a reading set from the page, a delete through the form,
the signed update to the reboot, a sensor named with markup, a broker restart.

    browser_check.py URL SHOTS_DIR

Prints one "ok ..." line per step; exit 0 when every step held, 1 otherwise
(with the page's log and a screenshot of the moment it failed)."""
import os
import shutil
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

MARKUP = '<img src=x onerror=alert(1)>'
SENSOR_MODEL = 'ZK_BT_SNR_QRN-BD307E-XNA_NA'


def find_program(env, names):
    value = os.environ.get(env)
    if value:
        return value
    for n in names:
        p = shutil.which(n)
        if p:
            return p
    sys.exit('browser_check: no %s on PATH (set %s)' % (names[0], env))


def browser(profile):
    opts = webdriver.ChromeOptions()
    opts.binary_location = find_program('HUBCONSOLE_CHROMIUM', ['chromium', 'chromium-browser'])
    for a in ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', '--window-size=1500,1900',
              '--user-data-dir=' + profile]:
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument('--no-sandbox')  # Chromium refuses to run as root with its sandbox
    service = Service(executable_path=find_program('HUBCONSOLE_CHROMEDRIVER', ['chromedriver']))
    return webdriver.Chrome(service=service, options=opts)


class Check:
    def __init__(self, driver, shots):
        self.d = driver
        self.shots = shots
        self.step = ''

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def until(self, what, test, seconds):
        end = time.time() + seconds
        last = None
        while time.time() < end:
            try:
                last = test()
                if last:
                    return last
            except WebDriverException as e:
                last = e
            time.sleep(0.2)
        self.fail('%s (not within %d s; last: %r)' % (what, seconds, last))

    def fail(self, why):
        self.shot('failed')
        print('FAILED at %s: %s' % (self.step, why))
        print('---- the last rows of the page\'s log:')
        for line in self.js("return Array.from(document.querySelectorAll('#log tbody tr')).slice(0, 40)"
                            ".map(r => r.textContent)"):
            print('  ' + line[:300])
        sys.exit(1)

    def shot(self, name):
        self.js('window.scrollTo(0, 0)')
        self.d.save_screenshot(os.path.join(self.shots, name + '.png'))

    def ok(self, text):
        print('ok  ' + text, flush=True)

    def no_alert(self):
        try:
            text = self.d.switch_to.alert.text
            self.fail('a script from the bus ran: alert %r' % text)
        except NoAlertPresentException:
            pass

    def send(self, control, **fields):
        form = self.d.find_element(By.CSS_SELECTOR, 'form[data-control="%s"]' % control)
        for name, value in fields.items():
            box = form.find_element(By.NAME, name)
            box.clear()
            box.send_keys(str(value))
        self.js("arguments[0].querySelector('button').click()", form)
        sent = self.until('the console sent %s' % control,
                          lambda: form.find_element(By.CSS_SELECTOR, '.result .sent').text, 10)
        return form, sent

    def sensor(self, sensor_id, cell):
        return self.js("const r = document.querySelector(`#sensors tr[data-sensor=\"${arguments[0]}\"]`);"
                       "return r ? r.querySelector(`td[data-name=\"${arguments[1]}\"]`).textContent : null;",
                       sensor_id, cell)


def main():
    url, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    profile = tempfile.mkdtemp(prefix='hubconsole-chromium-')
    d = browser(profile)
    c = Check(d, shots)
    try:
        d.get(url)
        c.step = 'page'
        c.until('the live stream', lambda: c.js('return window.hubConsole && window.hubConsole.stream') == 'live', 30)
        c.ok('page up, stream live')

        c.step = 'sensor table'
        for i in (1, 2, 3):
            c.send('add', deviceId='zb-sensor-0%d' % i, configModel=SENSOR_MODEL, zigbeeMac='00158d000000000%d' % i,
                   deviceName=MARKUP if i == 3 else 'Room %d' % i)
        for i in (1, 2, 3):
            c.until('zb-sensor-0%d online in the hub\'s table' % i, lambda: c.sensor('zb-sensor-0%d' % i, 'state') == 'online', 60)
        c.ok('sensor table: three sensors online, as the hub reports them')
        c.shot('sensors')

        c.step = 'markup name'
        name = c.until('the markup-named sensor', lambda: c.sensor('zb-sensor-03', 'name'), 20)
        if name != MARKUP:
            c.fail('the name shows as %r' % name)
        if c.js("return document.querySelectorAll('img').length") != 0:
            c.fail('an img element came from the bus')
        c.no_alert()
        c.ok('a sensor named %s shows as text, no script ran' % MARKUP)

        c.step = 'reading'
        points = c.js("const d = window.hubConsole.chart.data.datasets.find(x => x.label === 'zb-sensor-01');"
                      "return d ? d.data.length : 0;")
        c.send('reading', mac='00158d0000000001', tempInF='77.5')
        c.until('77.5 in the table', lambda: c.sensor('zb-sensor-01', 'temp') == '77.5', 30)
        last = c.until('77.5 as a new point of the chart', lambda: c.js(
            "const d = window.hubConsole.chart.data.datasets.find(x => x.label === 'zb-sensor-01');"
            "return d && d.data.length > arguments[0] && d.data[d.data.length - 1].y === 77.5 ? d.data.length : 0;",
            points), 30)
        c.ok('reading 77.5 set from the page: in the table and point %d of the chart' % last)
        c.shot('reading')

        c.step = 'delete'
        form, sent = c.send('delete', deviceId='zb-sensor-02')
        c.until('zb-sensor-02 gone from the table', lambda: c.sensor('zb-sensor-02', 'state') is None, 30)
        answer = c.until('the answer next to the form',
                         lambda: form.find_element(By.CSS_SELECTOR, '.result .answer').get_attribute('data-answered'), 30)
        pair = c.js("const r = document.querySelector(`#log tr[data-n=\"${arguments[0]}\"]`);"
                    "return r ? [r.dataset.method, r.dataset.trace, r.querySelector('td[data-name=pair]').textContent] : null;",
                    answer)
        if not pair or pair[0] != 'deleteSensorNotify' or 'answers #' not in pair[2]:
            c.fail('the log does not pair the delete: %r' % pair)
        request = c.js("return window.hubConsole.byN.get(Number(arguments[0])).p", answer)
        req = c.until('the request row names its answer', lambda: c.js(
            "const r = document.querySelector(`#log tr[data-n=\"${arguments[0]}\"]`);"
            "return r ? [r.dataset.method, r.querySelector('td[data-name=pair]').textContent] : null;", request), 10)
        if req[0] != 'deleteSensorNotify' or ('answered by #%s' % answer) not in req[1]:
            c.fail('the request row does not name its answer: %r' % req)
        c.ok('delete through the form: gone from the table; the log pairs #%s (%s) with #%s (%s)' % (request, req[1], answer, pair[2]))
        c.shot('delete')

        c.step = 'broker restart'
        c.send('broker-restart')
        c.until('the page shows the restart', lambda: int(c.js(
            "return document.querySelector('#broker-bus').dataset.losses || 0")) >= 1, 60)
        c.until('the bus back', lambda: 'broker up' in c.js("return document.querySelector('#broker-bus').textContent"), 60)
        c.send('reading', mac='00158d0000000001', tempInF='79')
        c.until('a reading after the restart', lambda: c.sensor('zb-sensor-01', 'temp') == '79.0', 60)
        c.shot('broker')
        c.ok('broker restart shown (%s) and the page goes on' % c.js("return document.querySelector('#broker-bus').textContent"))
        c.step = 'update'
        head = "return [document.querySelector('#update-head').dataset.started, document.querySelector('#update-head').dataset.result]"
        before = c.js(head)[0]
        c.send('update')
        c.until('the update done', lambda: c.js(head)[0] != before and c.js(head)[1] == 'done', 120)
        images = c.js("return Array.from(document.querySelectorAll('#images tbody tr'))"
                      ".map(r => [r.dataset.image, Number(r.lastChild.dataset.percent)])")
        if not images or any(p != 100 for _, p in images):
            c.fail('image progress: %r' % images)
        c.ok('signed update: every image at 100 %%: %s' % ', '.join(n for n, _ in images))
        c.shot('update')
        slots = c.until('the reboot into the other slots', lambda: c.js(
            "const s = Array.from(document.querySelectorAll('#slots tbody tr')).map(r => [r.dataset.slot,"
            " r.querySelector('[data-name=selected]').textContent, r.querySelector('[data-name=booted]').textContent,"
            " r.querySelector('[data-name=b]').textContent]);"
            "return s.length === 3 && s.every(x => x[1] === 'b' && x[2] === 'b' && x[3]) ? s : null;"), 120)
        reported = c.until('the versions the hub reports after the reboot', lambda: c.js(
            "const t = document.querySelector('#reported').textContent;"
            "return !/; 0 reboots seen/.test(t) && /the hub reports: .*socVersion 1[.]2[.]83/.test(t)"
            " && /default_soc_kernel_version 1[.]1[.]06/.test(t) ? t : null;"), 90)
        c.ok('slots after the reboot: %s; %s' % (slots, reported))
        c.shot('slots')

        c.no_alert()
        c.shot('console')
        d.set_window_size(1280, 1000)  # the README's picture: the top of the page
        time.sleep(0.5)
        c.shot('readme')
        print('every step held')
    finally:
        d.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == '__main__':
    main()
