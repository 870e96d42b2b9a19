// Start screen, role choice, tabs and views; the status poll; losing and regaining the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Korvane, launchBrowser, openPage, waitFor, api, statusLine, tokenColor, expectStatus, expectDotColors } from './harness.mjs';

let korvane;
let browser;

before(async () => {
  korvane = new Korvane();
  korvane.devices.set([['emulator-5554', 'device', 'product:sdk', 'model:sdk_gphone64_x86_64']]);
  await korvane.start();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await korvane?.dispose();
});

const visible = (page, id) => page.isVisible(`#${id}`);
const selected = (page, id) => page.getAttribute(`#${id}`, 'aria-selected');

test('the document as served, before its first status arrives', async () => {
  const { context, page } = await openPage(browser, null);
  try {
    // Hold every status request: what shows is the document itself.
    await page.route('**/api/status', () => {});
    await page.goto(korvane.url);
    const shown = await page.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent.trim();
      return {
        devices: text('devices'), log: text('log'), count: text('log-count'), count2: text('log-count-2'),
        server: text('server-status'), client: text('client-status'),
        serverForm: document.getElementById('server-panel').textContent.replace(/\s+/g, ' ').trim(),
        clientForm: document.getElementById('client-panel').textContent.replace(/\s+/g, ' ').trim(),
        tabs: [...document.querySelectorAll('[role=tab]')].map((t) => t.textContent.trim()),
      };
    });
    assert.deepEqual(shown, {
      devices: '正在读取本地设备…', log: '等待操作', count: '0', count2: '0 条', server: '空闲', client: '空闲',
      serverForm: '共享本地设备 勾选设备后开始共享；运行时选择会锁定。 访问令牌 刷新设备 开始共享 停止 正在读取本地设备… 空闲',
      clientForm: '连接远程设备 远程设备将映射到本机 127.0.0.1:5038。 访问令牌 远程端口 连接 断开 空闲',
      tabs: ['功能', '日志0', '服务端', '客户端'],
    });
    await page.click('#choose-server');
    await page.click('#logs-tab');
    assert.equal(await page.$eval('#log', (l) => getComputedStyle(l).color), await tokenColor(page, '--terminal-muted'));
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('start screen, role choice, tabs and views', async () => {
  const { context, page } = await openPage(browser, korvane.url);
  try {
    assert.equal(await page.title(), 'Korvane Client');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
    assert.equal(await page.textContent('footer'), 'Korvane Client');

    // Only the start screen at first.
    assert.equal(await visible(page, 'start-screen'), true);
    assert.equal(await visible(page, 'app-screen'), false);
    assert.equal((await page.textContent('#start-screen h1')).trim(), '选择运行角色');
    assert.match(await page.textContent('#start-screen'), /服务端和客户端各可运行一个，之后可以在功能区切换。/);
    const server = (await page.textContent('#choose-server')).replace(/\s+/g, '');
    const client = (await page.textContent('#choose-client')).replace(/\s+/g, '');
    assert.equal(server, '↗服务端共享本机已授权的ADB设备');
    assert.equal(client, '↙客户端连接远程设备到本机5038');

    // The start screen is centred: its choices sit in the middle of the window.
    const box = await page.locator('.choices').boundingBox();
    assert.ok(Math.abs(box.x + box.width / 2 - 500) < 30, `choices centred: ${JSON.stringify(box)}`);

    // Choosing the client role opens the app screen on the client form.
    await page.click('#choose-client');
    assert.equal(await visible(page, 'start-screen'), false);
    assert.equal(await visible(page, 'app-screen'), true);
    assert.equal(await visible(page, 'functions-view'), true);
    assert.equal(await visible(page, 'logs-view'), false);
    assert.equal(await visible(page, 'client-panel'), true);
    assert.equal(await visible(page, 'server-panel'), false);
    assert.equal(await selected(page, 'client-role-tab'), 'true');
    assert.equal(await selected(page, 'server-role-tab'), 'false');
    assert.equal(await selected(page, 'functions-tab'), 'true');

    // Role tabs switch forms.
    await page.click('#server-role-tab');
    assert.equal(await visible(page, 'server-panel'), true);
    assert.equal(await visible(page, 'client-panel'), false);
    assert.equal(await selected(page, 'server-role-tab'), 'true');
    assert.equal(await selected(page, 'client-role-tab'), 'false');

    // Primary tabs switch views; the form chosen stays chosen.
    await page.click('#logs-tab');
    assert.equal(await visible(page, 'logs-view'), true);
    assert.equal(await visible(page, 'functions-view'), false);
    assert.equal(await selected(page, 'logs-tab'), 'true');
    assert.equal(await selected(page, 'functions-tab'), 'false');
    assert.equal(await page.textContent('#logs-view h2'), '连接日志');
    await page.click('#functions-tab');
    assert.equal(await visible(page, 'functions-view'), true);
    assert.equal(await visible(page, 'server-panel'), true);

    // Arrow keys move along a tab list like a segmented control.
    await page.focus('#server-role-tab');
    await page.keyboard.press('ArrowRight');
    assert.equal(await visible(page, 'client-panel'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'client-role-tab');

    // The relay panel shows the built-in relay host twice, as text.
    const rows = await page.$$eval('.relay-row', (els) => els.map((e) => [e.querySelector('dt').textContent, e.querySelector('dd').textContent]));
    assert.deepEqual(rows, [['服务器', korvane.relayHost], ['协议', 'WSS'], ['服务端入口', '设备 → 中继'], ['客户端入口', '中继 → 5038']]);
    assert.equal((await page.textContent('#relay-indicator')).trim(), korvane.relayHost);

    // Choosing the server role from a fresh load opens the server form.
    await page.reload();
    assert.equal(await visible(page, 'start-screen'), true);
    await page.click('#choose-server');
    assert.equal(await visible(page, 'server-panel'), true);
    assert.equal(await visible(page, 'client-panel'), false);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('polls the status at once, then every 1500 ms', async () => {
  // A page on a fake clock: exactly one poll per 1500 ms, the first at once.
  const { context, page } = await openPage(browser, null);
  try {
    const polls = [];
    page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/status') polls.push(r.method()); });
    // Time stands still unless the test moves it.
    await page.clock.install({ time: new Date('2030-01-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2030-01-01T00:00:05Z'));
    await page.goto(korvane.url);
    await waitFor(() => polls.length === 1, { what: 'the first poll' });
    await page.clock.runFor(1499);
    await page.waitForTimeout(300);
    assert.equal(polls.length, 1, 'no second poll before 1500 ms');
    await page.clock.runFor(1);
    await waitFor(() => polls.length === 2, { what: 'the second poll' });
    await page.clock.runFor(3000);
    await waitFor(() => polls.length === 4, { what: 'two more polls' });
    assert.deepEqual([...new Set(polls)], ['GET']);
  } finally {
    await context.close();
  }
});

test('status lines, log and counts follow the server; unreachable server and recovery', async () => {
  const { context, page } = await openPage(browser, korvane.url);
  try {
    // Polling runs on the start screen too: the log is current when the app screen opens.
    await api(korvane.port, 'POST', '/api/stop-client', {});
    await page.waitForFunction(() => document.getElementById('log-count').textContent === '1');
    await page.click('#choose-server');
    assert.equal(await page.textContent('#log-count-2'), '1 条');
    await expectStatus(page, 'client-status', '连接模式已停止', 'plain', '--muted');

    // A refused start shows the error in the error style with a red dot; nothing on the page
    // asked for it, the poll brought it.
    const reply = await api(korvane.port, 'POST', '/api/start-server', { token: '', selected: [] });
    assert.equal(reply.serverStatusText, '错误：请输入访问令牌');
    await expectStatus(page, 'server-status', '错误：请输入访问令牌', 'error', '--danger');
    await page.waitForFunction(() => document.getElementById('log-count').textContent === '2');
    assert.equal(await page.textContent('#log-count-2'), '2 条');
    const log = await page.textContent('#log');
    await waitFor(async () => (await page.$eval('#log', (l) => getComputedStyle(l).color)) === await tokenColor(page, '--terminal-text'),
      { what: 'log lines in the terminal text colour' });
    const lines = log.split('\n');
    assert.equal(lines.length, 2);
    assert.match(lines[0], /^\d\d:\d\d:\d\d 中国时间 \| 远程设备连接已停止$/);
    assert.match(lines[1], /^\d\d:\d\d:\d\d 中国时间 \| 请输入访问令牌$/);

    // A running mode: green dot on the status line and on its role tab.
    await page.fill('#server-token', 'secret');
    await page.click('#refresh');
    await page.waitForSelector('#devices input[type=checkbox]');
    await page.check('#devices input[type=checkbox]');
    await page.click('#server-panel button[type=submit]');
    await expectStatus(page, 'server-status', '共享模式运行中', 'online', '--success');
    await expectDotColors(page, '[role=tab] .dot', ['--success', '--muted']);

    // The server goes away: the server line says so, and nothing else is touched.
    const failed = [];
    page.on('requestfailed', (r) => failed.push(r.url()));
    await korvane.stop('SIGKILL');
    await expectStatus(page, 'server-status', '界面不可用', 'error', '--danger');
    const snapshot = () => page.evaluate(() => ({
      client: document.getElementById('client-status').textContent.trim(),
      log: document.getElementById('log').textContent,
      count: document.getElementById('log-count').textContent,
      rows: document.querySelectorAll('#devices .device').length,
      refreshDisabled: document.getElementById('refresh').disabled,
      roleDot: getComputedStyle(document.querySelector('#server-role-tab .dot')).backgroundColor,
    }));
    const during = await snapshot();
    assert.equal(during.client, '连接模式已停止');
    assert.ok(Number(during.count) >= 3 && during.log !== '等待操作', `log kept: ${during.count}`);
    assert.equal(during.rows, 1);
    assert.equal(during.refreshDisabled, true, 'still drawn as sharing');
    assert.equal(during.roleDot, await tokenColor(page, '--success'));
    const seen = failed.length;
    await waitFor(() => failed.length >= seen + 2, { what: 'two more failed polls' });
    assert.deepEqual(await snapshot(), during);
    assert.equal((await statusLine(page, 'server-status')).text, '界面不可用');

    // It comes back on the same port with a fresh state; the next poll shows it.
    await korvane.start();
    await expectStatus(page, 'server-status', '空闲', 'plain', '--muted');
    await page.waitForFunction(() => document.getElementById('log').textContent === '等待操作');
    await waitFor(async () => (await page.$eval('#log', (l) => getComputedStyle(l).color)) === await tokenColor(page, '--terminal-muted'),
      { what: 'the placeholder in the muted terminal colour' });
    assert.equal(await page.textContent('#log-count'), '0');
    assert.equal(await page.textContent('#log-count-2'), '0 条');
    assert.equal(await page.isDisabled('#refresh'), false);
    assert.equal((await page.textContent('#devices')).trim(), '未发现已授权设备');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
