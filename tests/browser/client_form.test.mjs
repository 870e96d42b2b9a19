// The client form: the browser's own checks on its fields, the start request, locking while
// connected.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Korvane, launchBrowser, openPage, api, recordPosts, expectStatus, expectDotColors, nextPolls } from './harness.mjs';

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

const submit = '#client-panel button[type=submit]';

test('the browser blocks what its field rules forbid', async () => {
  const { context, page } = await openPage(browser, korvane.url);
  try {
    const posts = recordPosts(page);
    await page.click('#choose-client');
    const port = await page.$eval('#remote-port', (i) => ({
      type: i.type, min: i.min, max: i.max, required: i.required, inputMode: i.inputMode, placeholder: i.placeholder,
    }));
    assert.deepEqual(port, { type: 'number', min: '1', max: '65535', required: true, inputMode: 'numeric', placeholder: '例如 22000' });
    const token = await page.$eval('#client-token', (i) => ({ type: i.type, required: i.required, autocomplete: i.autocomplete, placeholder: i.placeholder }));
    assert.deepEqual(token, { type: 'password', required: true, autocomplete: 'off', placeholder: '输入远程服务器令牌' });

    const cases = [
      { token: '', port: '22000', field: '#client-token', why: 'valueMissing' },
      { token: 'tok', port: '', field: '#remote-port', why: 'valueMissing' },
      { token: 'tok', port: '0', field: '#remote-port', why: 'rangeUnderflow' },
      { token: 'tok', port: '70000', field: '#remote-port', why: 'rangeOverflow' },
      { token: 'tok', port: '1.5', field: '#remote-port', why: 'stepMismatch' },
      { token: 'tok', port: '-3', field: '#remote-port', why: 'rangeUnderflow' },
    ];
    for (const c of cases) {
      await page.fill('#client-token', c.token);
      await page.fill('#remote-port', c.port);
      await page.click(submit);
      const validity = await page.$eval(c.field, (i, why) => ({ valid: i.validity.valid, reason: i.validity[why] }), c.why);
      assert.deepEqual(validity, { valid: false, reason: true }, JSON.stringify(c));
    }
    // Give a request that slipped through every chance to show up.
    await nextPolls(page);
    assert.deepEqual(posts, []);

    // The edges pass; a token of blanks passes the browser but is sent empty, and the
    // server refuses it.
    for (const value of ['1', '65535']) {
      await page.fill('#client-token', '   ');
      await page.fill('#remote-port', value);
      await page.click(submit);
      await expectStatus(page, 'client-status', '错误：请输入访问令牌', 'error', '--danger');
      assert.deepEqual(posts.shift(), { path: '/api/start-client', body: { token: '', port: Number(value) }, contentType: 'application/json' });
      await api(korvane.port, 'POST', '/api/stop-client', {});
      await expectStatus(page, 'client-status', '连接模式已停止', 'plain', '--muted');
    }
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('connect and disconnect', async () => {
  const { context, page } = await openPage(browser, korvane.url);
  try {
    const posts = recordPosts(page);
    await page.click('#choose-client');
    assert.equal((await page.textContent('#client-panel h2')), '连接远程设备');
    assert.equal((await page.textContent('#client-panel .note')), '远程设备将映射到本机 127.0.0.1:5038。');

    await page.fill('#client-token', '\t tok-9 ');
    await page.fill('#remote-port', '22000');
    await page.click(submit);
    await expectStatus(page, 'client-status', '连接模式运行中', 'online', '--success');
    assert.deepEqual(posts.shift(), { path: '/api/start-client', body: { token: 'tok-9', port: 22000 }, contentType: 'application/json' });
    // The program maps to its entry port, the test's own here.
    await page.waitForFunction((entry) => document.getElementById('log').textContent.endsWith(`| 远程端口 22000 已映射到本机 ${entry}`), korvane.entryPort);

    const locked = await page.evaluate(() => ({
      token: document.getElementById('client-token').disabled,
      port: document.getElementById('remote-port').disabled,
      submit: document.querySelector('#client-panel button[type=submit]').disabled,
      stop: document.getElementById('stop-client').disabled,
      serverToken: document.getElementById('server-token').disabled,
      refresh: document.getElementById('refresh').disabled,
    }));
    assert.deepEqual(locked, { token: true, port: true, submit: true, stop: false, serverToken: false, refresh: false });
    await expectDotColors(page, '#role-tabs .dot', ['--muted', '--success']);
    const status = await api(korvane.port, 'GET', '/api/status');
    assert.equal(status.clientRunning, true);

    await page.click('#stop-client');
    assert.deepEqual(posts.shift(), { path: '/api/stop-client', body: {}, contentType: 'application/json' });
    await expectStatus(page, 'client-status', '连接模式已停止', 'plain', '--muted');
    await page.waitForFunction(() => !document.getElementById('client-token').disabled && !document.getElementById('remote-port').disabled);
    assert.equal(await page.isDisabled(submit), false);
    await expectDotColors(page, '#role-tabs .dot', ['--muted', '--muted']);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
