// The Activity tab in chromium: backfill, level and text filter, following the tail, capacity,
// totals, copy, the help block's actions, and hostile lines, against the fixture program's
// activity history. Timers and animation frames run on the page's fake clock.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import {
  axeViolations,
  browserSuite,
  loadFixtures,
  openRailTab,
  saveScreenshot,
  settlePage,
} from './support/harness.mjs';

const suite = browserSuite();
const { withPage } = suite;
let fixtures;

before(() => {
  fixtures = loadFixtures();
});

const kActivityHostile = '<img src=x onerror="window.__pwned=1"> \'quoted\' & "double"';

const recordActivityToasts = () => {
  window.__toasts = [];
  document.addEventListener('nb:toast', (event) => window.__toasts.push(event.detail.message));
};

const ok = (value) => ({ ok: true, value });

const generated = (count, from = 1) =>
  Array.from({ length: count }, (_, i) => ({ id: from + i, ts_unix: 1767229200 + i, level: 'info', line: `line ${from + i}` }));

// Boots with a snapshot and an "activity.recent" reply given before the page loads.
const bootActivity = (history, snapshot = 'signed-in') => ({
  answers: { 'state.snapshot': ok(fixtures[snapshot]), 'activity.recent': history },
  after: recordActivityToasts,
});

const settleActivity = (page) => settlePage(page, 2);

// The shell shown on the Activity tab.
const openActivity = (page) => openRailTab(page, 'activity', 2);

const rowTexts = (page) => page.evaluate(() => [...document.querySelectorAll('nb-activity-log .nb-log__row')].map((row) => row.textContent));
const lineOf = (text) => text.replace(/^\[[^\]]*\] /, '');
const emitLog = (page, record) => page.evaluate((value) => window.__ostrel.emit('log', value), record);
// The browser delivers a scroll event on its next real frame, which the paused clock does not
// wait for; the event is sent at once so the list sees the scroll within the test's step.
const scrollLogTo = (page, top) =>
  page.evaluate((value) => {
    const box = document.querySelector('nb-activity-log [data-log]');
    box.scrollTop = value === 'bottom' ? box.scrollHeight : value;
    box.dispatchEvent(new Event('scroll'));
  }, top);
const logBox = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('nb-activity-log [data-log]');
    return { top: box.scrollTop, height: box.clientHeight, scroll: box.scrollHeight, rows: box.querySelectorAll('li').length };
  });

async function copied(page) {
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin });
  await page.locator('nb-activity-log').getByRole('button', { name: 'Copy', exact: true }).click();
  await settleActivity(page);
  return page.evaluate(() => navigator.clipboard.readText());
}

describe('activity log', () => {
  // [level, query, lines shown]
  const filterCases = [
    ['all', '', ['sync started', 'proxy slow: 2400 ms to gateway.example.com', 'Proxy forwarded 3 messages', 'sync failed: gateway answered 502', kActivityHostile, 'token expires in 4 minutes', 'profile install failed for Codex']],
    ['warn', '', ['proxy slow: 2400 ms to gateway.example.com', 'sync failed: gateway answered 502', 'token expires in 4 minutes', 'profile install failed for Codex']],
    ['error', '', ['sync failed: gateway answered 502', 'profile install failed for Codex']],
    ['all', '  PROXY  ', ['proxy slow: 2400 ms to gateway.example.com', 'Proxy forwarded 3 messages']],
    ['warn', ' proxy', ['proxy slow: 2400 ms to gateway.example.com']],
    ['error', 'nothing like this', []],
  ];
  it('filters the backfill by level and by the trimmed, case-blind query, and copies exactly what it shows', () =>
    withPage(bootActivity(ok(fixtures['activity-mixed'])), async (page) => {
      await openActivity(page);
      const view = page.locator('nb-activity-log');
      for (const [level, query, lines] of filterCases) {
        const name = { all: 'All', warn: 'Warnings', error: 'Errors' }[level];
        await view.getByRole('button', { name, exact: true }).click();
        await view.getByRole('searchbox').fill(query);
        await settleActivity(page);
        const where = `${level} "${query}"`;
        assert.deepEqual((await rowTexts(page)).map(lineOf), lines, where);
        const pressed = await page.evaluate(() =>
          [...document.querySelectorAll('nb-activity-log [data-level]')].map((b) => `${b.dataset.level}=${b.getAttribute('aria-pressed')}`),
        );
        assert.deepEqual(pressed, ['all', 'warn', 'error'].map((l) => `${l}=${l === level}`), where);
      }
      await view.getByRole('button', { name: 'Warnings', exact: true }).click();
      await view.getByRole('searchbox').fill(' Failed ');
      await settleActivity(page);
      const text = await copied(page);
      assert.deepEqual(text.split('\n').map(lineOf), ['sync failed: gateway answered 502', 'profile install failed for Codex']);
      assert.deepEqual(text.split('\n'), await rowTexts(page));
      assert.deepEqual(await page.evaluate(() => window.__toasts), ['Activity copied to the clipboard.']);
    }));

  it('renders a line holding markup as text, in its row and in the expanded detail', () =>
    withPage(bootActivity(ok(fixtures['activity-mixed'])), async (page) => {
      await openActivity(page);
      await emitLog(page, { id: 8, ts_unix: 1767229300, level: 'error', line: '<b class="x">bold</b><script>window.__pwned=2</script>' });
      await settleActivity(page);
      const texts = await rowTexts(page);
      assert.equal(lineOf(texts[4]), kActivityHostile);
      assert.equal(lineOf(texts[7]), '<b class="x">bold</b><script>window.__pwned=2</script>');
      assert.equal(await page.evaluate(() => document.querySelectorAll('nb-activity-log img, nb-activity-log b, nb-activity-log script').length), 0);
      await page.locator('nb-activity-log .nb-log__row[data-index="4"]').click();
      await settleActivity(page);
      const detail = page.locator('nb-activity-log .nb-log__detail');
      assert.equal(await detail.textContent(), kActivityHostile);
      assert.equal(await page.evaluate(() => document.querySelectorAll('nb-activity-log img').length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await detail.click();
      await settleActivity(page);
      assert.equal(await detail.count(), 0);
    }));

  it('shows "--:--:--" for a record without a time and takes a missing level as info', () =>
    withPage(bootActivity(ok({ entries: [] })), async (page) => {
      await openActivity(page);
      assert.equal(await page.locator('nb-activity-log .nb-log__empty').textContent(), 'No activity yet.');
      await emitLog(page, { id: 1, line: 'no time here' });
      await settleActivity(page);
      assert.deepEqual(await rowTexts(page), ['[--:--:--] no time here']);
      assert.equal(await page.locator('nb-activity-log .nb-log__row').getAttribute('class'), 'nb-log__row nb-log__line--info');
      assert.equal(await page.locator('nb-activity-log .nb-log__empty').count(), 0);
      // The polite announcer read the new line.
      assert.equal(await page.evaluate(() => document.querySelector('[role="status"][aria-live="polite"]').textContent), '[--:--:--] no time here');
    }));

  it('keeps a backfill of 1,000 followed by live lines in order, and drops the oldest past 20,000', () =>
    withPage(bootActivity(ok({ entries: generated(1000) })), async (page) => {
      await openActivity(page);
      for (const id of [1001, 1002, 1003]) await emitLog(page, { id, ts_unix: 1767230300, level: 'info', line: `line ${id}` });
      await settleActivity(page);
      const lines = (await copied(page)).split('\n').map(lineOf);
      assert.deepEqual(lines, Array.from({ length: 1003 }, (_, i) => `line ${i + 1}`));
      // Topped up to the capacity, then one more.
      await page.evaluate((extra) => {
        for (const record of extra) window.__ostrel.emit('log', record);
      }, generated(18997, 1004));
      await settleActivity(page);
      let all = (await copied(page)).split('\n');
      assert.equal(all.length, 20000);
      assert.equal(lineOf(all[0]), 'line 1');
      await emitLog(page, { id: 20001, ts_unix: 1767250000, level: 'info', line: 'line 20001' });
      await settleActivity(page);
      all = (await copied(page)).split('\n');
      assert.equal(all.length, 20000);
      assert.equal(lineOf(all[0]), 'line 2');
      assert.equal(lineOf(all[19999]), 'line 20001');
    }));

  it('stops following new lines when scrolled up and resumes at the bottom, never holding more rows than the view needs', () =>
    withPage(bootActivity(ok({ entries: generated(20000) })), async (page) => {
      await openActivity(page);
      const bound = (box) => Math.ceil(box.height / 18) + 20;
      const atBottom = (box) => box.scroll - box.top - box.height <= 4;
      let box = await logBox(page);
      assert.ok(box.height > 0);
      assert.ok(atBottom(box), 'a backfill lands on the tail');
      assert.ok(box.rows <= bound(box), `${box.rows} rows at the bottom`);
      assert.equal(box.scroll, 20000 * 18);

      await emitLog(page, { id: 20001, ts_unix: 1767250000, level: 'info', line: 'line 20001' });
      await settleActivity(page);
      box = await logBox(page);
      assert.ok(atBottom(box));
      assert.equal(lineOf((await rowTexts(page)).at(-1)), 'line 20001');

      // Scrolled to the middle: the rows there, and a new line does not pull the view away.
      await scrollLogTo(page, 10000 * 18);
      await settleActivity(page);
      box = await logBox(page);
      assert.ok(box.rows <= bound(box), `${box.rows} rows in the middle`);
      assert.equal(lineOf((await rowTexts(page))[0]), 'line 9992');
      await emitLog(page, { id: 20002, ts_unix: 1767250001, level: 'info', line: 'line 20002' });
      await settleActivity(page);
      assert.equal((await logBox(page)).top, 10000 * 18);

      // Back at the bottom: following again.
      await scrollLogTo(page, 'bottom');
      await settleActivity(page);
      await emitLog(page, { id: 20003, ts_unix: 1767250002, level: 'info', line: 'line 20003' });
      await settleActivity(page);
      box = await logBox(page);
      assert.ok(atBottom(box));
      assert.ok(box.rows <= bound(box));
      assert.equal(lineOf((await rowTexts(page)).at(-1)), 'line 20003');
    }));

  it('writes the proxy totals from the snapshot and from "proxy.stats" in compact form, and keeps them across renders', () =>
    withPage(bootActivity(ok({ entries: [] })), async (page) => {
      await openActivity(page);
      const totals = () => page.evaluate(() => [...document.querySelectorAll('nb-activity-log [data-stat]')].map((c) => c.textContent));
      await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures['signed-in']);
      await settleActivity(page);
      assert.deepEqual(await totals(), ['1.2k', '2.5M', '999']);
      await page.evaluate(() => window.__ostrel.emit('proxy.stats', { messages_total: 1000000, tokens_in_total: 1000, tokens_out_total: 0 }));
      await page.locator('nb-activity-log').getByRole('button', { name: 'Errors', exact: true }).click();
      await settleActivity(page);
      assert.deepEqual(await totals(), ['1.0M', '1.0k', '0']);
    }));

  it('opens the log folder and exports the bundle, toasting the path or the plain outcome', () =>
    withPage(bootActivity(ok({ entries: [] })), async (page) => {
      await openActivity(page);
      const view = page.locator('nb-activity-log');
      await page.evaluate(() => {
        window.__bridge.answer('openLogFolder', { ok: true, value: {} });
        window.__bridge.answer('diagnostics.exportBundle', { ok: true, value: { path: '/home/user/ostrel-diagnostics.zip' } });
      });
      await view.getByRole('button', { name: 'Open log folder' }).click();
      await view.getByRole('button', { name: 'Export diagnostic bundle' }).click();
      await settleActivity(page);
      await page.evaluate(() => window.__bridge.answer('diagnostics.exportBundle', { ok: true, value: {} }));
      await view.getByRole('button', { name: 'Export diagnostic bundle' }).click();
      await settleActivity(page);
      const cmds = await page.evaluate(() => window.__bridge.requests.map((r) => r.cmd));
      assert.deepEqual(cmds.filter((c) => c !== 'state.snapshot'), ['openLogFolder', 'diagnostics.exportBundle', 'diagnostics.exportBundle']);
      assert.deepEqual(await page.evaluate(() => window.__toasts), [
        'Log folder opened.',
        'Diagnostic bundle written to /home/user/ostrel-diagnostics.zip',
        'Diagnostic bundle exported.',
      ]);
    }));

  it('asks for 20,000 lines, and on a failed backfill logs it and shows the empty text', () =>
    withPage(
      {
        answers: { 'state.snapshot': ok(fixtures['signed-in']), 'activity.recent': { ok: false, error: { scope: 'internal', code: 'internal', message: 'ring gone' } } },
        // Records the boot's "activity.recent" arguments as the fake bridge is installed.
        before: () => {
          window.__sentRecent = [];
          let bridged;
          Object.defineProperty(window, 'ipc', {
            configurable: true,
            get: () => bridged,
            set: (given) => {
              bridged = {
                postMessage(text) {
                  const request = JSON.parse(text);
                  if (request.cmd === 'activity.recent') window.__sentRecent.push(request.args);
                  given.postMessage(text);
                },
              };
            },
          });
        },
      },
      async (page, consoleLines) => {
        await openActivity(page);
        assert.deepEqual(await page.evaluate(() => window.__sentRecent), [{ limit: 20000 }]);
        assert.equal(await page.locator('nb-activity-log .nb-log__empty').textContent(), 'No activity yet.');
        assert.ok(consoleLines.some((line) => line.includes('activity backfill failed')), consoleLines.join('\n'));
        const box = page.locator('nb-activity-log [data-log]');
        assert.equal(await box.getAttribute('role'), 'log');
        assert.equal(await box.getAttribute('aria-live'), 'off');
        assert.equal(await box.getAttribute('tabindex'), '0');
        assert.equal(await box.getAttribute('aria-label'), 'Activity log');
      },
    ));

  it('passes axe on the populated log, a filtered empty result and the open help block', () =>
    withPage(bootActivity(ok(fixtures['activity-mixed'])), async (page) => {
      await page.setViewportSize({ width: 1200, height: 900 });
      await openActivity(page);
      await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures['signed-in']);
      await page.locator('nb-activity-log .nb-log__row[data-index="3"]').click();
      await settleActivity(page);
      assert.deepEqual(await axeViolations(page), [], 'populated');
      await saveScreenshot(page, 'activity-populated');
      const view = page.locator('nb-activity-log');
      await view.getByRole('searchbox').fill('no such line');
      await settleActivity(page);
      assert.equal(await view.locator('.nb-log__row').count(), 0);
      assert.deepEqual(await axeViolations(page), [], 'filtered empty');
      await view.locator('.nb-log-help__shortcuts summary').click();
      await settleActivity(page);
      const shortcuts = await view.locator('.nb-log-help__shortcut').allTextContents();
      assert.equal(shortcuts.length, 8);
      assert.deepEqual(shortcuts.slice(6), ['Ctrl+F Search the marketplace', 'Esc Close a drawer, dialog or menu']);
      assert.deepEqual(await axeViolations(page), [], 'help');
      await view.locator('.nb-log-help__shortcut').last().scrollIntoViewIfNeeded();
      await page.clock.runFor(1000);
      await saveScreenshot(page, 'activity-help');
    }));
});
