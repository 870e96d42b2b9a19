// The server form: the device list, ticking, the start request, hydration from the server's
// selected flags, locking while sharing; and texts from the server shown as text, never markup.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Korvane, launchBrowser, openPage, waitFor, api, recordPosts, expectStatus, tokenColor, nextPolls } from './harness.mjs';

const A = ['emulator-5554', 'device', 'product:sdk_gphone64_x86_64', 'model:sdk_gphone64_x86_64', 'transport_id:1'];
const B = ['0123456789', 'device'];
const C = ['R5CT10ABCDE', 'device', 'usb:1-2', 'model:', 'transport_id:3'];
const OFFLINE = ['HT7A1B234567', 'offline'];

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

// What the rows show, as the user sees and hears them.
function rows(page) {
  return page.$$eval('#devices .device', (els) => els.map((row) => {
    const box = row.querySelector('input[type=checkbox]');
    return {
      serial: box.value,
      label: box.getAttribute('aria-label'),
      checked: box.checked,
      disabled: box.disabled,
      model: row.querySelector('strong').textContent,
      modelWeight: Number(getComputedStyle(row.querySelector('strong')).fontWeight),
      text: row.textContent,
    };
  }));
}

async function rowLook(page, serial) {
  return page.evaluate((s) => {
    const box = [...document.querySelectorAll('#devices input[type=checkbox]')].find((b) => b.value === s);
    const row = box.closest('.device');
    const state = row.lastElementChild;
    return {
      border: getComputedStyle(row).borderTopColor,
      background: getComputedStyle(row).backgroundColor,
      state: state.textContent,
      stateColor: getComputedStyle(state).color,
      stateWeight: Number(getComputedStyle(state).fontWeight),
    };
  }, serial);
}

const checkbox = (serial) => `#devices input[type=checkbox][value="${serial}"]`;

test('device list, ticking, the start request and locking while sharing', async () => {
  korvane.devices.set([A, B, OFFLINE, C]);
  await api(korvane.port, 'POST', '/api/stop-server', {});
  const { context, page } = await openPage(browser, korvane.url);
  try {
    const posts = recordPosts(page);
    await page.click('#choose-server');
    // Nothing refreshed the list yet.
    await page.waitForFunction(() => document.getElementById('devices').textContent.trim() === '未发现已授权设备');

    await page.click('#refresh');
    await page.waitForSelector('#devices .device');
    assert.deepEqual(posts.shift(), { path: '/api/refresh-devices', body: {}, contentType: 'application/json' });
    const listed = await rows(page);
    assert.deepEqual(listed.map((r) => [r.serial, r.model, r.label, r.checked]), [
      ['emulator-5554', 'sdk_gphone64_x86_64', '选择 sdk_gphone64_x86_64 共享', false],
      ['0123456789', 'ADB Device', '选择 ADB Device 共享', false],
      // An empty model: "ADB Device" in bold, labelled by the serial.
      ['R5CT10ABCDE', 'ADB Device', '选择 R5CT10ABCDE 共享', false],
    ]);
    assert.ok(listed.every((r) => r.modelWeight >= 600 && r.text.includes(r.serial) && r.text.endsWith('未勾选')));

    // Ticking takes effect at once, and the row shows it.
    await page.check(checkbox('R5CT10ABCDE'));
    await page.check(checkbox('emulator-5554'));
    await page.check(checkbox('0123456789'));
    await page.uncheck(checkbox('0123456789'));
    await waitFor(async () => {
      const look = await rowLook(page, 'R5CT10ABCDE');
      return look.state === '已勾选' && look.border === await tokenColor(page, '--accent') &&
        look.background === await tokenColor(page, '--accent-soft') &&
        look.stateColor === await tokenColor(page, '--success') && look.stateWeight >= 600;
    }, { what: 'the selected look' });
    const plain = await rowLook(page, '0123456789');
    assert.equal(plain.state, '未勾选');
    assert.equal(plain.background, await tokenColor(page, '--bg'));
    // A poll rebuilds the rows from the page's own selection.
    await nextPolls(page);
    assert.deepEqual((await rows(page)).map((r) => r.checked), [true, false, true]);

    // The start request: trimmed token, ticked serials in the order ticked. Between the
    // command and the state it led to, the page never falls back to an empty look.
    await page.fill('#server-token', '  s3cret  ');
    await page.evaluate(() => {
      window.seenStatus = [];
      window.seenEmptyList = false;
      new MutationObserver(() => {
        window.seenStatus.push(document.querySelector('#server-status').textContent.trim());
        if (!document.querySelector('#devices .device')) window.seenEmptyList = true;
      }).observe(document.getElementById('app-screen'), { subtree: true, childList: true, characterData: true });
    });
    await page.click('#server-panel button[type=submit]');
    await expectStatus(page, 'server-status', '共享模式运行中', 'online', '--success');
    assert.deepEqual(posts.shift(), {
      path: '/api/start-server',
      body: { token: 's3cret', selected: ['R5CT10ABCDE', 'emulator-5554'] },
      contentType: 'application/json',
    });
    const seen = await page.evaluate(() => ({ status: window.seenStatus, emptyList: window.seenEmptyList }));
    assert.ok(!seen.status.includes('空闲'), `status went through: ${seen.status}`);
    assert.equal(seen.emptyList, false);

    // Locked while sharing; stop stays usable.
    const locked = await page.evaluate(() => ({
      refresh: document.getElementById('refresh').disabled,
      token: document.getElementById('server-token').disabled,
      submit: document.querySelector('#server-panel button[type=submit]').disabled,
      stop: document.getElementById('stop-server').disabled,
      boxes: [...document.querySelectorAll('#devices input')].map((b) => b.disabled),
      clientToken: document.getElementById('client-token').disabled,
    }));
    assert.deepEqual(locked, { refresh: true, token: true, submit: true, stop: false, boxes: [true, true, true], clientToken: false });
    const status = await api(korvane.port, 'GET', '/api/status');
    assert.deepEqual(status.devices.map((d) => [d.serial, d.selected]),
      [['emulator-5554', true], ['0123456789', false], ['R5CT10ABCDE', true]]);

    await page.click('#stop-server');
    assert.deepEqual(posts.shift(), { path: '/api/stop-server', body: {}, contentType: 'application/json' });
    await expectStatus(page, 'server-status', '共享模式已停止', 'plain', '--muted');
    await page.waitForFunction(() => !document.getElementById('refresh').disabled &&
      ![...document.querySelectorAll('#devices input')].some((b) => b.disabled));
    assert.equal(await page.isDisabled('#server-token'), false);

    // A ticked device that has gone stays ticked and is sent with the next start.
    korvane.devices.set([A, B]);
    await page.click('#refresh');
    await page.waitForFunction(() => document.querySelectorAll('#devices .device').length === 2);
    posts.length = 0;
    await page.click('#server-panel button[type=submit]');
    await expectStatus(page, 'server-status', '共享模式运行中', 'online', '--success');
    assert.deepEqual(posts.shift().body, { token: 's3cret', selected: ['R5CT10ABCDE', 'emulator-5554'] });
    await page.click('#stop-server');
    await expectStatus(page, 'server-status', '共享模式已停止', 'plain', '--muted');

    // A refused start shows the server's error at once.
    await page.uncheck(checkbox('emulator-5554'));
    await page.click('#server-panel button[type=submit]');
    await expectStatus(page, 'server-status', '错误：勾选的设备当前不可用，请刷新设备', 'error', '--danger');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('the selection is taken once from the server, then only from the user', async () => {
  // A server of its own, which knows no devices until something refreshes.
  const restart = new Korvane();
  restart.devices.set([A, B, C]);
  await restart.start();
  const { context, page } = await openPage(browser, restart.url);
  try {
    await page.click('#choose-server');
    await page.waitForFunction(() => document.getElementById('devices').textContent.trim() === '未发现已授权设备');

    // Sharing started elsewhere (another window) with B ticked: the first list that arrives
    // fills the page's selection.
    const started = await api(restart.port, 'POST', '/api/start-server', { token: 't', selected: ['0123456789'] });
    assert.deepEqual(started, { ok: true });
    await page.waitForFunction(() => document.querySelectorAll('#devices .device').length === 3);
    assert.deepEqual((await rows(page)).map((r) => [r.serial, r.checked, r.disabled]),
      [['emulator-5554', false, true], ['0123456789', true, true], ['R5CT10ABCDE', false, true]]);
    await api(restart.port, 'POST', '/api/stop-server', {});
    await page.waitForFunction(() => !document.querySelector('#devices input').disabled);

    // The user's own ticks win from now on, even when the server's flags change.
    await page.uncheck(checkbox('0123456789'));
    await page.check(checkbox('emulator-5554'));
    await api(restart.port, 'POST', '/api/start-server', { token: 't', selected: ['R5CT10ABCDE'] });
    await api(restart.port, 'POST', '/api/stop-server', {});
    const status = await api(restart.port, 'GET', '/api/status');
    assert.deepEqual(status.devices.map((d) => d.selected), [false, false, true]);
    await nextPolls(page);
    assert.deepEqual((await rows(page)).map((r) => r.checked), [true, false, false]);

    // A reload starts over: the server's flags once more.
    await page.reload();
    await page.click('#choose-server');
    await page.waitForFunction(() => document.querySelectorAll('#devices .device').length === 3);
    assert.deepEqual((await rows(page)).map((r) => r.checked), [false, false, true]);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
    await restart.dispose();
  }
});

test('serials, models and log lines holding markup are shown literally', async () => {
  const serial = '<img/src=x/onerror=window.pwned=1>&amp;';
  const model = '<b>Pixel"\'7</b>&lt;';
  korvane.devices.set([[serial, 'device', `model:${model}`], ['plain-1', 'device', 'model:<i>']]);
  await api(korvane.port, 'POST', '/api/stop-server', {});
  await api(korvane.port, 'POST', '/api/refresh-devices', {});
  const { context, page } = await openPage(browser, korvane.url);
  try {
    await page.click('#choose-server');
    await page.click('#refresh');
    await page.waitForFunction(() => document.querySelectorAll('#devices .device').length === 2);
    const [first, second] = await rows(page);
    assert.equal(first.serial, serial);
    assert.equal(first.model, model);
    assert.equal(first.label, `选择 ${model} 共享`);
    assert.ok(first.text.includes(serial));
    assert.equal(second.model, '<i>');
    assert.equal(await page.$$eval('#devices img, #devices b, #devices i', (els) => els.length), 0);

    // Ticked and shared: the serial goes back to the server as it came.
    const posts = recordPosts(page);
    await page.check(`#devices .device >> nth=0 >> input`);
    await page.fill('#server-token', 'tok');
    await page.click('#server-panel button[type=submit]');
    await expectStatus(page, 'server-status', '共享模式运行中', 'online', '--success');
    assert.deepEqual(posts[0].body.selected, [serial]);

    // The relay cannot be reached, so the device's agent logs failures that begin with its
    // serial; the log shows them as text.
    await page.click('#logs-tab');
    await page.waitForFunction((s) => document.getElementById('log').textContent.includes(s + ': '), serial, { timeout: 30000 });
    const log = await page.$eval('#log', (l) => ({ children: l.children.length, text: l.textContent }));
    assert.equal(log.children, 0);
    assert.ok(log.text.split('\n').some((line) => line.includes(`| ${serial}: `)), log.text);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    await page.click('#functions-tab');
    await page.click('#stop-server');
    await expectStatus(page, 'server-status', '共享模式已停止', 'plain', '--muted');
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});
