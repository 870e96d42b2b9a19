// The page's look: colour tokens, wide and narrow layout, focus rings, disabled looks, motion;
// and screenshots of both themes at both widths for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Korvane, launchBrowser, openPage, waitFor, api, getRaw, screenshotPath, expectStatus } from './harness.mjs';

let korvane;
let browser;

const TOKENS = {
  light: {
    '--bg': '#f5f5f7', '--surface': '#fff', '--surface-2': '#f0f0f2', '--text': '#1d1d1f',
    '--muted': '#6e6e73', '--line': '#d2d2d7', '--accent': '#0071e3', '--accent-soft': '#e8f2ff',
    '--success': '#248a3d', '--danger': '#d70015', '--terminal': '#1d1d1f',
    '--terminal-text': '#f5f5f7', '--terminal-muted': '#a1a1a6',
  },
  dark: {
    '--bg': '#101012', '--surface': '#1c1c1e', '--surface-2': '#2c2c2e', '--text': '#f5f5f7',
    '--muted': '#a1a1a6', '--line': '#3a3a3c', '--accent': '#2997ff', '--accent-soft': '#193a5c',
    '--success': '#30d158', '--danger': '#ff453a', '--terminal': '#09090a',
    '--terminal-text': '#f5f5f7', '--terminal-muted': '#8e8e93',
  },
};

before(async () => {
  korvane = new Korvane({ relayHost: 'relay.example.test' });
  korvane.devices.set([
    ['R5CT10ABCDE', 'device', 'usb:1-2', 'product:a54xnsxx', 'model:SM_A546B', 'device:a54x', 'transport_id:3'],
    ['emulator-5554', 'device', 'product:sdk_gphone64_x86_64', 'model:sdk_gphone64_x86_64', 'transport_id:1'],
    ['0123456789ABCDEF', 'device', 'usb:1-4', 'transport_id:4'],
    ['HT7A1B234567', 'unauthorized', 'usb:1-3', 'transport_id:2'],
  ]);
  await korvane.start();
  // Something in the log for the screenshots.
  await api(korvane.port, 'POST', '/api/refresh-devices', {});
  await api(korvane.port, 'POST', '/api/start-client', { token: '', port: 22000 });
  await api(korvane.port, 'POST', '/api/stop-client', {});
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await korvane?.dispose();
});

async function setTheme(page, theme) {
  if ((await page.getAttribute('html', 'data-theme')) !== theme) await page.click('#theme-toggle');
  assert.equal(await page.getAttribute('html', 'data-theme'), theme);
}

// Colours as the browser computes them, to compare with the hex values of the table.
function resolvedTokens(page, names) {
  return page.evaluate((list) => {
    const out = {};
    const canvas = document.createElement('canvas').getContext('2d');
    for (const name of list) {
      const raw = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
      canvas.fillStyle = '#000000';
      canvas.fillStyle = raw;
      out[name] = canvas.fillStyle;
    }
    return out;
  }, names);
}
const normalHex = (hex) => (hex.length === 4 ? '#' + [...hex.slice(1)].map((c) => c + c).join('') : hex);

test('colour tokens of both themes', async () => {
  const { context, page } = await openPage(browser, korvane.url);
  try {
    for (const theme of ['light', 'dark']) {
      await setTheme(page, theme);
      const want = Object.fromEntries(Object.entries(TOKENS[theme]).map(([k, v]) => [k, normalHex(v)]));
      assert.deepEqual(await resolvedTokens(page, Object.keys(want)), want, theme);
      assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), theme);
      const font = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--font').trim());
      assert.equal(font, '-apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif');
      const mono = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--mono').trim());
      assert.equal(mono, 'ui-monospace, SFMono-Regular, Consolas, monospace');
      // The page itself is drawn in the tokens.
      await waitFor(() => page.evaluate((bg) => {
        const probe = document.createElement('canvas').getContext('2d');
        probe.fillStyle = getComputedStyle(document.body).backgroundColor;
        return probe.fillStyle === bg;
      }, want['--bg']), { what: `${theme} page background` });
    }
  } finally {
    await context.close();
  }
});

test('wide and narrow layout, type and sizes', async () => {
  const { context, page } = await openPage(browser, korvane.url, { width: 1000, height: 720 });
  try {
    // The logo is served and drawn in the top bar.
    const logo = await getRaw(korvane.port, '/logo.svg');
    assert.equal(logo.status, 200);
    assert.match(logo.type, /^image\/svg\+xml/);
    assert.match(logo.body.toString('utf8'), /<svg[\s>]/);
    await waitFor(() => page.$eval('.brand img', (img) => img.complete && img.naturalWidth > 0), { what: 'the logo to load' });
    const brand = await page.$eval('.brand', (b) => {
      const img = b.querySelector('img').getBoundingClientRect();
      return { w: img.width, h: img.height, alt: b.querySelector('img').getAttribute('alt'), text: b.textContent.trim() };
    });
    assert.deepEqual(brand, { w: 30, h: 30, alt: '', text: 'Korvane' });

    const toggle = await page.$eval('#theme-toggle', (b) => {
      const r = b.getBoundingClientRect();
      return { w: r.width, h: r.height, radius: getComputedStyle(b).borderRadius, text: b.textContent, label: b.getAttribute('aria-label') };
    });
    assert.deepEqual(toggle, { w: 36, h: 36, radius: '50%', text: '◐', label: '切换深色模式' });

    const body = await page.evaluate(() => ({ size: getComputedStyle(document.body).fontSize, lh: getComputedStyle(document.body).lineHeight }));
    assert.deepEqual(body, { size: '15px', lh: '21.75px' });
    const h1 = parseFloat(await page.$eval('#start-screen h1', (h) => getComputedStyle(h).fontSize));
    assert.ok(h1 >= 28 && h1 <= 44, `start heading ${h1}px`);
    const indicator = await page.$eval('#relay-indicator .host', (e) => ({ size: getComputedStyle(e).fontSize, font: getComputedStyle(e).fontFamily }));
    assert.equal(indicator.size, '11px');
    assert.match(indicator.font, /^ui-monospace/);

    await page.click('#choose-server');
    await page.waitForSelector('#devices .device');
    const wide = await page.evaluate(() => {
      const rect = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
      return {
        main: rect('main'), form: rect('#server-panel'), aside: rect('aside'),
        indicator: getComputedStyle(document.getElementById('relay-indicator')).display,
        pad: getComputedStyle(document.getElementById('server-panel')).paddingLeft,
        border: getComputedStyle(document.getElementById('server-panel')).borderTopWidth,
        radius: getComputedStyle(document.getElementById('server-panel')).borderTopLeftRadius,
        h2: getComputedStyle(document.querySelector('#server-panel h2')).fontSize,
        devicesMax: getComputedStyle(document.getElementById('devices')).maxHeight,
        devicesOverflow: getComputedStyle(document.getElementById('devices')).overflowY,
      };
    });
    assert.ok(wide.main.width <= 1040 && wide.main.x >= 20, `column ${JSON.stringify(wide.main)}`);
    assert.ok(wide.aside.x >= wide.form.x + wide.form.width, 'relay panel beside the form');
    assert.ok(wide.aside.width >= 250, `side column ${wide.aside.width}`);
    const ratio = wide.aside.width / wide.form.width;
    assert.ok(ratio > 0.3 && ratio < 0.46, `proportions ${ratio}`);
    assert.equal(wide.indicator, 'flex');
    assert.deepEqual([wide.pad, wide.border, wide.radius, wide.h2], ['22px', '1px', '14px', '19px']);
    assert.deepEqual([wide.devicesMax, wide.devicesOverflow], ['250px', 'auto']);

    await page.setViewportSize({ width: 700, height: 720 });
    const narrow = await page.evaluate(() => {
      const rect = (sel) => document.querySelector(sel).getBoundingClientRect().toJSON();
      return {
        main: rect('main'), form: rect('#server-panel'), aside: rect('aside'),
        indicator: getComputedStyle(document.getElementById('relay-indicator')).display,
        pad: getComputedStyle(document.getElementById('server-panel')).paddingLeft,
      };
    });
    assert.ok(narrow.main.width <= 560, `narrow column ${narrow.main.width}`);
    assert.ok(narrow.aside.y >= narrow.form.y + narrow.form.height, 'relay panel below the form');
    assert.equal(narrow.aside.x, narrow.form.x);
    assert.equal(narrow.indicator, 'none');
    assert.equal(narrow.pad, '18px');
    // Narrower than the narrow column: 14 px on each side.
    await page.setViewportSize({ width: 400, height: 720 });
    const tiny = await page.$eval('main', (m) => m.getBoundingClientRect().toJSON());
    assert.equal(tiny.x, 14);
    assert.equal(tiny.width, 400 - 28);
    // The start screen's choices stack in one column too.
    await page.reload();
    const choices = await page.evaluate(() => [document.getElementById('choose-server'), document.getElementById('choose-client')]
      .map((b) => b.getBoundingClientRect().toJSON()));
    assert.equal(choices[0].x, choices[1].x);
    assert.ok(choices[1].y > choices[0].y);

    // The log block.
    await page.setViewportSize({ width: 1000, height: 720 });
    await page.click('#choose-client');
    await page.click('#logs-tab');
    const log = await page.$eval('#log', (l) => {
      const s = getComputedStyle(l);
      return { size: s.fontSize, lh: s.lineHeight, font: s.fontFamily, ws: s.whiteSpace, min: s.minHeight, max: s.maxHeight, overflow: s.overflowY };
    });
    assert.equal(log.size, '12px');
    assert.equal(log.lh, '21px');
    assert.match(log.font, /^ui-monospace/);
    assert.deepEqual([log.ws, log.min, log.max, log.overflow], ['pre-wrap', '280px', '560px', 'auto']);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('focus rings, disabled looks, hover lift and motion', async () => {
  const { context, page } = await openPage(browser, korvane.url, { reducedMotion: 'no-preference' });
  try {
    // Keyboard focus: a 3 px accent outline 2 px off the element.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      const probe = document.createElement('canvas').getContext('2d');
      probe.fillStyle = getComputedStyle(document.documentElement).getPropertyValue('--accent').trim();
      const accent = probe.fillStyle;
      probe.fillStyle = s.outlineColor;
      return { id: document.activeElement.id, style: s.outlineStyle, width: s.outlineWidth, offset: s.outlineOffset, accent: probe.fillStyle === accent };
    });
    assert.ok(ring.id, 'something has focus');
    assert.deepEqual({ ...ring, id: undefined }, { id: undefined, style: 'solid', width: '3px', offset: '2px', accent: true });

    // Colours fade over 0.2 s when the theme changes, along the page's easing curve.
    const fade = await page.$eval('.panel, .choice', (el) => {
      const s = getComputedStyle(el);
      const names = s.transitionProperty.split(',').map((x) => x.trim());
      const at = names.indexOf('background-color');
      return { at, duration: s.transitionDuration.split(',')[at].trim(), easing: s.transitionTimingFunction.split(/,(?![^(]*\))/)[at].trim() };
    });
    assert.ok(fade.at >= 0);
    assert.equal(fade.duration, '0.2s');
    assert.equal(fade.easing, 'cubic-bezier(0.2, 0.8, 0.2, 1)');

    // Buttons lift on hover and sink when pressed.
    await page.click('#choose-server');
    const lift = async () => page.$eval('#stop-server', (b) => new DOMMatrix(getComputedStyle(b).transform).m42);
    await page.hover('#stop-server');
    await waitFor(async () => (await lift()) <= -1 && (await lift()) >= -2, { what: 'hover lift' });
    await page.mouse.down();
    await waitFor(async () => (await lift()) === 1, { what: 'pressed sink' });
    await page.mouse.up();

    // Disabled buttons: 48 % opacity and a not-allowed cursor; they do not lift.
    await page.fill('#server-token', 'look');
    await page.click('#refresh');
    await page.waitForSelector('#devices .device');
    await page.check('#devices input >> nth=0');
    await page.click('#server-panel button[type=submit]');
    await expectStatus(page, 'server-status', '共享模式运行中', 'online', '--success');
    await page.waitForFunction(() => document.getElementById('refresh').disabled);
    await page.hover('#refresh', { force: true });
    await waitFor(() => page.$eval('#refresh', (b) => getComputedStyle(b).opacity === '0.48'), { what: 'disabled opacity' });
    const disabled = await page.$eval('#refresh', (b) => ({ cursor: getComputedStyle(b).cursor, y: new DOMMatrix(getComputedStyle(b).transform).m42 }));
    assert.deepEqual(disabled, { cursor: 'not-allowed', y: 0 });
    const stop = await page.$eval('#stop-server', (b) => ({ disabled: b.disabled, opacity: getComputedStyle(b).opacity }));
    assert.deepEqual(stop, { disabled: false, opacity: '1' });
    await page.click('#stop-server');
    await expectStatus(page, 'server-status', '共享模式已停止', 'plain', '--muted');

    // With reduced motion the same changes are practically instant.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const reduced = await page.$eval('.panel', (el) => getComputedStyle(el).transitionDuration.split(',').map((d) => parseFloat(d)));
    assert.ok(reduced.every((d) => d <= 0.001), `reduced: ${reduced}`);
    assert.deepEqual(page.errors, []);
  } finally {
    await context.close();
  }
});

test('screenshots of both themes, wide and narrow', async () => {
  for (const width of [1000, 700]) {
    for (const theme of ['light', 'dark']) {
      const { context, page } = await openPage(browser, korvane.url, { width, height: 720 });
      try {
        await setTheme(page, theme);
        await page.waitForFunction(() => document.getElementById('log-count').textContent !== '0');
        await page.screenshot({ path: screenshotPath(`start-${theme}-${width}.png`) });

        await page.click('#choose-server');
        await page.fill('#server-token', 'relay-token');
        await page.waitForSelector('#devices .device');
        await page.check('#devices input >> nth=0');
        await page.evaluate(() => document.activeElement.blur());
        await page.mouse.move(0, 0);
        await page.screenshot({ path: screenshotPath(`server-${theme}-${width}.png`), fullPage: true });

        // Sharing: the form locked, the status line online.
        await page.click('#server-panel button[type=submit]');
        await expectStatus(page, 'server-status', '共享模式运行中', 'online', '--success');
        await page.mouse.move(0, 0);
        await page.screenshot({ path: screenshotPath(`server-running-${theme}-${width}.png`), fullPage: true });
        await page.click('#stop-server');
        await expectStatus(page, 'server-status', '共享模式已停止', 'plain', '--muted');

        await page.click('#client-role-tab');
        await page.fill('#client-token', 'relay-token');
        await page.fill('#remote-port', '22000');
        await page.evaluate(() => document.activeElement.blur());
        await page.mouse.move(0, 0);
        await page.screenshot({ path: screenshotPath(`client-${theme}-${width}.png`), fullPage: true });

        await page.click('#logs-tab');
        await page.mouse.move(0, 0);
        await page.screenshot({ path: screenshotPath(`logs-${theme}-${width}.png`), fullPage: true });
        assert.deepEqual(page.errors, []);
      } finally {
        await context.close();
      }
    }
  }
});
