// What the page keeps in the browser: the port across windows, the token for the life of the
// window only, and the theme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Korvane, launchBrowser, openPage, expectStatus, api } from './harness.mjs';

let korvane;
let browser;

before(async () => {
  korvane = new Korvane();
  await korvane.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await korvane?.dispose();
});

const stored = (page) => page.evaluate(() => ({
  local: Object.fromEntries(Object.entries(localStorage)),
  session: Object.fromEntries(Object.entries(sessionStorage)),
}));

const fields = (page) => page.evaluate(() => ({
  server: document.getElementById('server-token').value,
  client: document.getElementById('client-token').value,
  port: document.getElementById('remote-port').value,
}));

test('port and token come back after a reload; the token never reaches local storage', async () => {
  const { context, page } = await openPage(browser, korvane.url);
  try {
    assert.deepEqual(await fields(page), { server: '', client: '', port: '' });

    // The client form keeps the port as a number.
    await page.click('#choose-client');
    await page.fill('#client-token', ' tok-client ');
    await page.fill('#remote-port', '22000');
    await page.click('#client-panel button[type=submit]');
    await expectStatus(page, 'client-status', '连接模式运行中', 'online', '--success');
    let saved = await stored(page);
    assert.deepEqual(JSON.parse(saved.local['korvane-config']), { port: 22000 });
    assert.equal(saved.session['korvane-token'], 'tok-client');
    assert.ok(!JSON.stringify(saved.local).includes('tok-client'), JSON.stringify(saved.local));
    await page.click('#stop-client');
    await expectStatus(page, 'client-status', '连接模式已停止', 'plain', '--muted');

    // After a reload: the start screen again, both token fields and the port filled.
    await page.reload();
    assert.equal(await page.isVisible('#start-screen'), true);
    assert.equal(await page.isVisible('#app-screen'), false);
    assert.deepEqual(await fields(page), { server: 'tok-client', client: 'tok-client', port: '22000' });

    // The server form keeps the port field's text as it is; the last submit decides the token.
    await page.click('#choose-server');
    await page.fill('#server-token', 'tok-server');
    await page.evaluate(() => { document.getElementById('remote-port').value = '31337'; });
    await page.click('#server-panel button[type=submit]');
    await expectStatus(page, 'server-status', '错误：请先勾选要共享的设备', 'error', '--danger');
    saved = await stored(page);
    assert.deepEqual(JSON.parse(saved.local['korvane-config']), { port: '31337' });
    assert.equal(saved.session['korvane-token'], 'tok-server');
    assert.ok(!JSON.stringify(saved.local).includes('tok-'), JSON.stringify(saved.local));
    await page.reload();
    assert.deepEqual(await fields(page), { server: 'tok-server', client: 'tok-server', port: '31337' });

    // A new window has the port but not the token.
    const carried = await context.storageState();
    const other = await browser.newContext({ storageState: carried });
    try {
      const second = await other.newPage();
      await second.goto(korvane.url);
      assert.deepEqual(await fields(second), { server: '', client: '', port: '31337' });
    } finally {
      await other.close();
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('a token that an older page left in local storage moves to the window', async () => {
  const { context, page } = await openPage(browser, korvane.url);
  try {
    await page.evaluate(() => localStorage.setItem('korvane-config', JSON.stringify({ token: 'old-token', port: 5555 })));
    await page.reload();
    assert.deepEqual(await fields(page), { server: 'old-token', client: 'old-token', port: '5555' });
    const saved = await stored(page);
    assert.deepEqual(JSON.parse(saved.local['korvane-config']), { port: 5555 });
    assert.equal(saved.session['korvane-token'], 'old-token');

    // Broken or foreign entries are ignored, not fatal. The server has log lines by now.
    await api(korvane.port, 'POST', '/api/stop-client', {});
    for (const junk of ['{not json', '[1,2]', 'null', '{"port":{"x":1},"token":7}']) {
      await page.evaluate((v) => { localStorage.setItem('korvane-config', v); sessionStorage.clear(); }, junk);
      await page.reload();
      assert.deepEqual(await fields(page), { server: '', client: '', port: '' }, junk);
      // The page still runs: the poll draws the server's log.
      await page.waitForFunction(() => document.getElementById('log-count').textContent !== '0');
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('the theme is toggled, stored and restored', async () => {
  const { context, page } = await openPage(browser, korvane.url);
  try {
    const theme = () => page.evaluate(() => ({
      attr: document.documentElement.getAttribute('data-theme'),
      stored: localStorage.getItem('korvane-theme'),
      pressed: document.getElementById('theme-toggle').getAttribute('aria-pressed'),
    }));
    assert.deepEqual(await theme(), { attr: 'light', stored: null, pressed: 'false' });
    await page.click('#theme-toggle');
    assert.deepEqual(await theme(), { attr: 'dark', stored: 'dark', pressed: 'true' });
    await page.reload();
    assert.deepEqual(await theme(), { attr: 'dark', stored: 'dark', pressed: 'true' });
    await page.click('#theme-toggle');
    assert.deepEqual(await theme(), { attr: 'light', stored: 'light', pressed: 'false' });
    await page.reload();
    assert.deepEqual(await theme(), { attr: 'light', stored: 'light', pressed: 'false' });

    // Anything but "dark" means light.
    await page.evaluate(() => localStorage.setItem('korvane-theme', 'DARK'));
    await page.reload();
    assert.equal((await theme()).attr, 'light');

    // A stored dark theme is in place before the first paint: no light flash.
    await page.evaluate(() => localStorage.setItem('korvane-theme', 'dark'));
    await page.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (document.body) {
          window.firstBodyTheme = document.documentElement.getAttribute('data-theme');
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.reload();
    assert.equal(await page.evaluate(() => window.firstBodyTheme), 'dark');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
