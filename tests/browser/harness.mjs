// Shared pieces of the browser tests: the real korvane program on an ephemeral control port with
// a fake adb on its PATH, and a headless Chromium driven by playwright-core.
//
// Environment (set by CTest, see CMakeLists.txt):
//   KORVANE_BIN          the korvane program
//   KORVANE_FAKE_ADB     folder holding the fake `adb` script
//   KORVANE_SCREENSHOTS  folder for screenshots
//   KORVANE_CHROMIUM     browser executable (default /usr/bin/chromium)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const korvaneBin = process.env.KORVANE_BIN;
export const fakeAdbDir = process.env.KORVANE_FAKE_ADB || path.join(here, 'fake-adb');
export const screenshotDir = process.env.KORVANE_SCREENSHOTS || path.join(os.tmpdir(), 'korvane-screenshots');

if (!korvaneBin) throw new Error('KORVANE_BIN must name the korvane program');

// Bind 127.0.0.1:0, note the port, let it go.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` until it returns a truthy value or `timeoutMs` passes; returns that value.
export async function waitFor(check, { timeoutMs = 20000, intervalMs = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(intervalMs);
  }
}

// One request to the control server as a same-origin page would make it. Resolves with the
// parsed JSON reply, or rejects when the server cannot be reached.
export function api(port, method, apiPath, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    const req = http.request({
      host: '127.0.0.1', port, method, path: apiPath,
      headers: {
        host: `127.0.0.1:${port}`,
        ...(data ? { 'content-type': 'application/json', 'content-length': data.length } : {}),
      },
      agent: false,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        try { resolve(JSON.parse(text)); } catch (e) { reject(new Error(`not JSON: ${text.slice(0, 200)}`)); }
      });
    });
    req.on('error', reject);
    req.end(data);
  });
}

// Raw GET: status, content type and body bytes.
export function getRaw(port, target) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: target, headers: { host: `127.0.0.1:${port}` }, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
  });
}

// The attached devices the fake adb reports: rows of [serial, state, ...fields].
export class FakeDevices {
  constructor(dir) {
    this.file = path.join(dir, 'devices.txt');
    this.set([]);
  }
  set(rows) {
    const text = rows.map((fields) => fields.join('   ')).join('\n');
    fs.writeFileSync(this.file + '.tmp', text ? text + '\n' : '');
    fs.renameSync(this.file + '.tmp', this.file);
  }
}

// One korvane process serving the control page on its own port. A stopped program can be
// started again on the same port.
export class Korvane {
  constructor({ relayHost = '127.0.0.1:1' } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-page-'));
    this.devices = new FakeDevices(this.dir);
    this.relayHost = relayHost;
    this.proc = null;
    this.output = '';
  }

  get url() { return `http://127.0.0.1:${this.port}/`; }

  async start() {
    if (!this.port) this.port = await freePort();
    if (!this.entryPort) this.entryPort = await freePort();
    const env = {
      ...process.env,
      PATH: `${fakeAdbDir}${path.delimiter}${process.env.PATH || '/usr/bin:/bin'}`,
      KORVANE_FAKE_ADB_DEVICES: this.devices.file,
    };
    const args = ['--no-window', '--control-port', String(this.port),
      '--relay-host', this.relayHost, '--entry-port', String(this.entryPort)];
    const proc = spawn(korvaneBin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc = proc;
    proc.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    proc.stdout.on('data', (c) => { this.output += c; });
    proc.stderr.on('data', (c) => { this.output += c; });
    await waitFor(async () => {
      if (proc.exitCode !== null || proc.signalCode !== null) {
        throw new Error(`korvane ended early: ${this.output}`);
      }
      return this.output.includes(`Korvane control page: http://127.0.0.1:${this.port}`);
    }, { what: 'korvane to announce its control page' });
    // The announcement can come before the server listens.
    await waitFor(() => api(this.port, 'GET', '/api/status').then((d) => d.ok === true),
      { what: 'the control server to answer' });
  }

  async stop(signal = 'SIGTERM') {
    const proc = this.proc;
    if (!proc) return;
    this.proc = null;
    if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
    const timer = setTimeout(() => proc.kill('SIGKILL'), 15000);
    await proc.exited;
    clearTimeout(timer);
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KORVANE_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A fresh browser context (own storage) and page at the given size.
export async function openPage(browser, url, { width = 1000, height = 720, reducedMotion = 'reduce' } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, reducedMotion });
  // Generous: the machine may be busy building.
  context.setDefaultTimeout(60000);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.errors = errors;
  if (url) await page.goto(url);
  return { context, page };
}

// Every POST the page sends, with its parsed body.
export function recordPosts(page) {
  const posts = [];
  page.on('request', (req) => {
    if (req.method() !== 'POST') return;
    let body;
    try { body = JSON.parse(req.postData() ?? ''); } catch { body = req.postData(); }
    posts.push({ path: new URL(req.url()).pathname, body, contentType: req.headers()['content-type'] });
  });
  return posts;
}

export function screenshotPath(name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  return path.join(screenshotDir, name);
}

// Text of one status line and its state (plain, online, error).
export async function statusLine(page, id) {
  return page.$eval(`#${id}`, (el) => ({
    text: el.querySelector('.status-text').textContent,
    state: el.dataset.state,
    dot: getComputedStyle(el.querySelector('.dot')).backgroundColor,
  }));
}

// The computed colour of a colour token of the page's current theme, as rgb()/rgba() text.
export function tokenColor(page, token) {
  return page.evaluate((name) => {
    const probe = document.createElement('span');
    probe.style.color = `var(${name})`;
    probe.style.transition = 'none';
    document.body.append(probe);
    const value = getComputedStyle(probe).color;
    probe.remove();
    return value;
  }, token);
}

// Waits until status line `id` shows `text` in `state` with its dot in colour `token`.
export async function expectStatus(page, id, text, state, token) {
  let last;
  try {
    await waitFor(async () => {
      last = await statusLine(page, id);
      return last.text === text && last.state === state && last.dot === await tokenColor(page, token);
    }, { timeoutMs: 20000, what: `${id} to read ${text} (${state})` });
  } catch (e) {
    throw new Error(`${e.message}; last seen ${JSON.stringify(last)}`);
  }
}

// Waits until every element matching `selector` has the background colour of `tokens`, in order.
export async function expectDotColors(page, selector, tokens) {
  let last;
  await waitFor(async () => {
    const want = [];
    for (const t of tokens) want.push(await tokenColor(page, t));
    last = await page.$$eval(selector, (ds) => ds.map((d) => getComputedStyle(d).backgroundColor));
    return JSON.stringify(last) === JSON.stringify(want);
  }, { timeoutMs: 20000, what: `${selector} in ${tokens.join(', ')} (last ${last})` });
}

// Resolves once the page has had `count` more status replies. Every reply but the last has
// surely been drawn by then: the next one comes a whole poll period later.
export function nextPolls(page, count = 2) {
  return new Promise((resolve) => {
    let seen = 0;
    const onResponse = (r) => {
      if (new URL(r.url()).pathname !== '/api/status') return;
      if (++seen < count) return;
      page.off('response', onResponse);
      resolve();
    };
    page.on('response', onResponse);
  });
}
