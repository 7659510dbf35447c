// The window's frame in chromium: the rail and its account control with the update calls, the
// sync pill, the top bar's menu, the footer and the device-action dialog, against the snapshots
// gui-fixtures writes through the program's own encoders. Timers run on the page's fake clock.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { answerLate, axeViolations, browserSuite, catalogReady, loadFixtures, saveScreenshot } from './support/harness.mjs';

const suite = browserSuite();
const { withPage } = suite;
let fixtures;

before(() => {
  fixtures = loadFixtures();
});

const kSixHours = 21600000;
const kHostile = '<img src=x onerror="window.__pwned=1"> \'quoted\' & "double"';

// Toast requests, recorded once the fake clock is in.
const recordToasts = () => {
  window.__toasts = [];
  document.addEventListener('nb:toast', (event) => window.__toasts.push(event.detail.message));
};

// Toasts, and every text the live region is given (the Document is observed: the page's body does
// not exist yet).
const recordToastsAndSpeech = () => {
  window.__toasts = [];
  document.addEventListener('nb:toast', (event) => window.__toasts.push(event.detail.message));
  window.__spoken = [];
  new MutationObserver((records) => {
    for (const record of records)
      if (record.target instanceof Element && record.target.matches('.nb-visually-hidden[aria-live]'))
        for (const node of record.addedNodes) if (node.nodeType === Node.TEXT_NODE) window.__spoken.push(node.data);
  }).observe(document, { subtree: true, childList: true });
};
const bootOn = (name) => ({ answers: { 'state.snapshot': { ok: true, value: fixtures[name] } }, after: recordToastsAndSpeech });

// The shell on screen instead of the setup overlay, the catalog in, and a snapshot published.
async function showShell(page, snapshot) {
  await catalogReady(page);
  await page.evaluate((value) => {
    document.body.classList.remove('is-setup-mode');
    if (value) window.__ostrel.emit('state.changed', value);
  }, snapshot ?? null);
  await settle(page);
}

// Lets queued renders, replies and one animation frame run (the paused clock fires no timer by
// itself).
async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
  await page.clock.runFor(20);
  await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
}

const sent = (page) => page.evaluate(() => window.__bridge.requests.map((r) => r.cmd));
const sentArgs = (page, cmd) => page.evaluate((name) => window.__bridge.requests.filter((r) => r.cmd === name).map((r) => r.args), cmd);

const answer = (page, table) =>
  page.evaluate((rows) => {
    for (const [cmd, payload] of Object.entries(rows)) window.__bridge.answer(cmd, payload);
  }, table);

const pressDialogButton = (page, name) => page.locator('nb-device-action').getByRole('button', { name, exact: true }).click();

const fail = (message) => ({ ok: false, error: { scope: 'internal', code: 'internal', message } });

describe('update check', () => {
  it('runs once after sign-in, never signed out, during an update or with a restart pending, and again every six hours', () =>
    withPage({ after: recordToasts }, async (page) => {
      const checks = async () => (await sent(page)).filter((cmd) => cmd === 'update.check').length;
      const emit = (name) => page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures[name]);
      for (const name of ['signed-out', 'signed-out', 'update-downloading', 'update-ready', 'signed-out']) await emit(name);
      assert.equal(await checks(), 0);
      await emit('signed-in');
      assert.equal(await checks(), 1);
      // 01:00 to 05:50 of the fake day: many snapshots, no second check.
      for (let step = 0; step < 29; step += 1) {
        await page.clock.runFor(10 * 60 * 1000);
        await emit(step % 3 ? 'signed-in' : 'many');
      }
      assert.equal(await checks(), 1);
      // The profile forgets its last check on its six-hourly timer (started as the page loaded,
      // just after 00:00) and checks.
      await page.clock.runFor(11 * 60 * 1000);
      assert.equal(await checks(), 2);
      // Signed out when the timer next fires: nothing.
      await emit('signed-out');
      await page.clock.runFor(kSixHours);
      assert.equal(await checks(), 2);
    }));

  // [ms since the previous call, scenario, checks]
  const checkerCases = [
    [0, 'signed-out', false],
    [0, 'update-downloading', false],
    [0, 'update-ready', false],
    [0, 'signed-in', true],
    [0, 'many', false],
    [kSixHours - 1, 'signed-in', false],
    [1, 'update-downloading', false],
    [0, 'signed-in', true],
    [60000, 'signed-in', false],
  ];
  it('lets each checker check at most once in six hours, by the table', () =>
    withPage({ after: recordToasts }, async (page) => {
      await page.evaluate(async () => {
        const { createUpdateCheck } = await import('/assets/js/utils/update-check.js');
        window.__checker = createUpdateCheck();
        window.__other = createUpdateCheck();
      });
      const got = [];
      for (const [wait, name] of checkerCases) {
        if (wait) await page.clock.runFor(wait);
        got.push(await page.evaluate((value) => window.__checker.onSnapshot(value), fixtures[name]));
      }
      assert.deepEqual(got, checkerCases.map((row) => row[2]));
      // Another component's checker keeps its own time.
      assert.equal(await page.evaluate((value) => window.__other.onSnapshot(value), fixtures['signed-in']), true);
      assert.equal((await sent(page)).filter((cmd) => cmd === 'update.check').length, 3);
      // A failed check is only logged.
      assert.deepEqual(await page.evaluate(() => window.__toasts), []);
    }));

  it('installs unless an update is under way, restarts after its toast, and toasts each rejection with its context', () =>
    withPage({ after: recordToasts }, async (page) => {
      await catalogReady(page);
      await answer(page, { 'update.install': fail('disk full'), 'update.restart': fail('busy') });
      const outcome = await page.evaluate(async () => {
        const { installUpdate, restartForUpdate } = await import('/assets/js/utils/update-check.js');
        const underWay = installUpdate({ in_progress: true });
        const started = installUpdate({ in_progress: false, can_install: true });
        await restartForUpdate();
        return { underWay, started, cmds: window.__bridge.requests.map((r) => r.cmd), toasts: window.__toasts };
      });
      assert.deepEqual(outcome, {
        underWay: false,
        started: true,
        cmds: ['update.install', 'update.restart'],
        toasts: ['Restarting to finish the update…', 'Click here to update: disk full', 'Restart to finish updating: busy'],
      });
    }));
});

describe('rail', () => {
  it('renders the tabs in order with their ids, panels, counts, shortcuts and the one focusable tab', () =>
    withPage(bootOn('signed-in'), async (page) => {
      await showShell(page, { ...fixtures['signed-in'], agent_fleet: { set_up: { total: 3 } } });
      await page.evaluate(() => document.dispatchEvent(new CustomEvent('mkt:count', { detail: { total: 12 } })));
      await settle(page);
      const rail = await page.evaluate(() => ({
        label: document.querySelector('nb-rail .nb-rail__section-label').textContent,
        tablist: [document.querySelector('[role="tablist"]').getAttribute('aria-label'), document.querySelector('[role="tablist"]').getAttribute('aria-orientation')],
        tabs: Array.from(document.querySelectorAll('nb-rail [role="tab"]')).map((tab) => [
          tab.id,
          tab.getAttribute('aria-controls'),
          tab.getAttribute('aria-selected'),
          tab.getAttribute('tabindex'),
          tab.querySelector('.nb-rail__label').textContent,
          tab.querySelector('.nb-rail__count')?.textContent ?? null,
          tab.querySelector('.nb-rail__shortcut').textContent,
          tab.querySelector('svg.nb-rail__glyph') !== null,
        ]),
        profile: document.querySelector('nb-rail > nb-rail-profile') !== null,
      }));
      assert.deepEqual(rail, {
        label: 'Navigate',
        tablist: ['Sections', 'vertical'],
        tabs: [
          ['nb-tab-account', 'nb-panel-account', 'true', '0', 'Account', null, 'Ctrl+1', true],
          ['nb-tab-marketplace', 'nb-panel-marketplace', 'false', '-1', 'Marketplace', '12', 'Ctrl+2', true],
          ['nb-tab-agents', 'nb-panel-agents', 'false', '-1', 'Agents', '3', 'Ctrl+3', true],
          ['nb-tab-settings', 'nb-panel-settings', 'false', '-1', 'Settings', null, 'Ctrl+4', true],
          ['nb-tab-status', 'nb-panel-status', 'false', '-1', 'Status', null, 'Ctrl+5', true],
          ['nb-tab-activity', 'nb-panel-activity', 'false', '-1', 'Activity', null, 'Ctrl+6', true],
        ],
        profile: true,
      });
      // A fleet without a set-up part hides the count again.
      await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures['signed-in']);
      await settle(page);
      assert.equal(await page.evaluate(() => document.querySelector('#nb-tab-agents .nb-rail__count')), null);
    }));

  it('moves and selects with the arrow keys, wrapping at both ends', () =>
    withPage(bootOn('signed-in'), async (page) => {
      await showShell(page);
      await page.focus('#nb-tab-account');
      const state = () =>
        page.evaluate(() => ({
          focused: document.activeElement.id,
          selected: document.querySelector('[role="tab"][aria-selected="true"]').id,
          focusable: Array.from(document.querySelectorAll('nb-rail [role="tab"][tabindex="0"]')).map((tab) => tab.id),
          visible: Array.from(document.querySelectorAll('.nb-tab__panel:not([hidden])')).map((p) => p.id),
        }));
      const expect = (tab) => ({ focused: `nb-tab-${tab}`, selected: `nb-tab-${tab}`, focusable: [`nb-tab-${tab}`], visible: [`nb-panel-${tab}`] });
      for (const [key, tab] of [['ArrowUp', 'activity'], ['ArrowDown', 'account'], ['ArrowDown', 'marketplace'], ['End', 'activity'], ['ArrowDown', 'account'], ['Home', 'account']]) {
        await page.keyboard.press(key);
        await settle(page);
        assert.deepEqual(await state(), expect(tab), `${key} → ${tab}`);
      }
    }));

  it('activates on click without moving focus, on request with focus to the panel, and places the indicator', () =>
    withPage(bootOn('signed-in'), async (page) => {
      await page.setViewportSize({ width: 1200, height: 360 });
      await showShell(page);
      await page.click('#nb-tab-settings');
      await settle(page);
      const indicator = () =>
        page.evaluate(() => {
          const rail = document.querySelector('nb-rail');
          const tab = rail.querySelector('[aria-selected="true"]');
          return {
            ready: rail.getAttribute('data-active-ready'),
            y: rail.style.getPropertyValue('--nb-rail-active-y'),
            h: rail.style.getPropertyValue('--nb-rail-active-h'),
            expectedY: `${Math.round(tab.getBoundingClientRect().top - rail.getBoundingClientRect().top + rail.scrollTop)}px`,
            expectedH: `${tab.offsetHeight}px`,
            focused: document.activeElement.id,
          };
        });
      const clicked = await indicator();
      assert.equal(clicked.ready, 'true');
      assert.equal(clicked.y, clicked.expectedY);
      assert.equal(clicked.h, clicked.expectedH);
      assert.equal(clicked.focused, 'nb-tab-settings');
      // Scrolled, the indicator still sits on the tab: its offset counts the rail's scroll.
      await page.evaluate(async () => {
        const rail = document.querySelector('nb-rail');
        rail.scrollTop = rail.scrollHeight;
        const { activateRailTab } = await import('/assets/js/utils/rail-tabs.js');
        activateRailTab('activity', { focus: true });
      });
      await settle(page);
      const scrolled = await indicator();
      assert.ok((await page.evaluate(() => document.querySelector('nb-rail').scrollTop)) > 0, 'the short rail scrolls');
      assert.equal(scrolled.y, scrolled.expectedY);
      assert.equal(scrolled.focused, 'nb-panel-activity');
    }));
});

describe('rail profile', () => {
  // [scenario, initials, name, subtitle (version filled in), label, call to action, menu items]
  const profileCases = [
    ['signed-out', 'OS', 'ostrel workspace', '{v}', 'Account', null, null],
    ['signed-in', 'AD', 'ada@example.com', 't-1 · {v}', 'Account — ada@example.com', null, ['Sign out']],
    [
      'update-available',
      'AD',
      'ada@example.com',
      't-1 · {v}',
      'Account — ada@example.com',
      'Click here to update v2.4.0',
      ['Update to v2.4.0', 'Release notes', 'Sign out'],
    ],
    ['update-downloading', 'AD', 'ada@example.com', 'Downloading v2.4.0… 40%', 'Account — ada@example.com', null, ['Sign out']],
    ['update-ready', 'AD', 'ada@example.com', 't-1 · {v}', 'Account — ada@example.com', 'Restart to finish updating', ['Restart to finish updating', 'Sign out']],
    ['update-failed', 'AD', 'ada@example.com', 'Update failed: signature mismatch', 'Account — ada@example.com', null, ['Sign out']],
  ];
  it('shows initials, identity, subtitle, label, call to action and menu items by the table', () =>
    withPage(bootOn('signed-out'), async (page) => {
      await showShell(page);
      const version = await page.evaluate(() => document.querySelector('nb-rail').getAttribute('data-version'));
      assert.ok(version && !version.startsWith('__'), version);
      for (const [name, initials, identity, subtitle, label, cta, items] of profileCases) {
        await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures[name]);
        await settle(page);
        await page.click('.nb-rail-profile__trigger');
        await settle(page);
        const shown = await page.evaluate(() => {
          const el = document.querySelector('nb-rail-profile');
          const trigger = el.querySelector('.nb-rail-profile__trigger');
          const menu = el.querySelector('[role="menu"]');
          return {
            initials: el.querySelector('.nb-rail-profile__avatar').textContent,
            identity: el.querySelector('.nb-rail-profile__name').textContent,
            subtitle: el.querySelector('.nb-rail-profile__subtitle').textContent,
            label: trigger.querySelector('.nb-visually-hidden').textContent,
            cta: el.querySelector('.nb-rail-profile__cta')?.textContent ?? null,
            items: menu ? Array.from(menu.querySelectorAll('[role="menuitem"]')).map((item) => item.textContent) : null,
            expanded: trigger.getAttribute('aria-expanded'),
            focused: document.activeElement.textContent,
          };
        });
        assert.deepEqual(
          shown,
          {
            initials,
            identity,
            subtitle: subtitle.replace('{v}', version),
            label,
            cta,
            items,
            expanded: String(items !== null),
            focused: items ? items[0] : shown.focused,
          },
          name,
        );
        if (items) {
          await page.keyboard.press('Escape');
          await settle(page);
        }
      }
    }));

  it('opens with the first item focused, wraps with the arrow keys, and closes by Escape, toggle or a press outside', () =>
    withPage(bootOn('update-available'), async (page) => {
      await showShell(page);
      const state = () =>
        page.evaluate(() => ({
          open: document.querySelector('nb-rail-profile [role="menu"]') !== null,
          focused: document.activeElement.textContent,
        }));
      await page.click('.nb-rail-profile__trigger');
      await settle(page);
      assert.deepEqual(await state(), { open: true, focused: 'Update to v2.4.0' });
      for (const [key, item] of [['ArrowUp', 'Sign out'], ['ArrowDown', 'Update to v2.4.0'], ['ArrowDown', 'Release notes']]) {
        await page.keyboard.press(key);
        assert.equal((await state()).focused, item, key);
      }
      await page.keyboard.press('Escape');
      await settle(page);
      assert.deepEqual(
        await page.evaluate(() => [document.querySelector('nb-rail-profile [role="menu"]'), document.activeElement.matches('.nb-rail-profile__trigger')]),
        [null, true],
      );
      await page.click('.nb-rail-profile__trigger');
      await settle(page);
      await page.click('.nb-rail-profile__trigger');
      await settle(page);
      assert.equal((await state()).open, false, 'toggled shut');
      await page.click('.nb-rail-profile__trigger');
      await settle(page);
      await page.mouse.click(900, 300);
      await settle(page);
      assert.equal((await state()).open, false, 'pressed outside');
    }));

  it('runs its items: install closes the menu, release notes open outside, sign-out shows its error under the menu', () =>
    withPage(bootOn('update-available'), async (page) => {
      await showShell(page);
      await answer(page, { 'update.install': { ok: true, value: null }, openExternalUrl: { ok: true, value: null }, logout: fail('keyring locked') });
      const open = async () => {
        await page.click('.nb-rail-profile__trigger');
        await settle(page);
      };
      const menuOpen = () => page.evaluate(() => document.querySelector('nb-rail-profile [role="menu"]') !== null);
      await open();
      await page.click('text=Update to v2.4.0');
      await settle(page);
      assert.equal(await menuOpen(), false);
      await open();
      await page.click('text=Release notes');
      await settle(page);
      assert.deepEqual(await sentArgs(page, 'openExternalUrl'), [{ url: 'https://example.com/notes/2.4.0' }]);
      await open();
      await page.click('text=Sign out');
      await settle(page);
      assert.equal(await menuOpen(), true);
      assert.equal(await page.evaluate(() => document.querySelector('.nb-rail-profile__error[role="alert"]').textContent), 'keyring locked');
      await answer(page, { logout: { ok: true, value: null } });
      await page.click('text=Sign out');
      await settle(page);
      assert.equal(await menuOpen(), false);
      assert.deepEqual(await sent(page), ['update.install', 'openExternalUrl', 'logout', 'logout']);
      // The call to action installs too; while the update runs it sends nothing.
      await page.click('.nb-rail-profile__cta');
      await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures['update-downloading']);
      await settle(page);
      assert.equal((await sent(page)).filter((cmd) => cmd === 'update.install').length, 2);
      assert.equal(await page.evaluate(() => document.querySelector('.nb-rail-profile__cta')), null);
    }));

  it('places the menu by the four formulas', () =>
    withPage({}, async (page) => {
      // [trigger rect, window height, placement]
      const rows = [
        [{ left: 0, top: 700, width: 100 }, 800, { left: 4, bottom: 104, minWidth: 140, maxHeight: 688 }],
        [{ left: 12, top: 50, width: 180 }, 800, { left: 12, bottom: 754, minWidth: 180, maxHeight: 120 }],
        [{ left: -30, top: 900, width: 64 }, 600, { left: 4, bottom: 4, minWidth: 140, maxHeight: 888 }],
      ];
      const got = await page.evaluate(async (cases) => {
        const { menuPlacement } = await import('/assets/js/utils/rail-profile-menu.js');
        return cases.map(([rect, height]) => menuPlacement(rect, height));
      }, rows);
      assert.deepEqual(got, rows.map((row) => row[2]));
    }));

  for (const width of [1200, 880]) {
    it(`keeps the account menu inside a short ${width} px window with the rail scrolled, and follows scroll and resize`, () =>
      withPage(bootOn('update-available'), async (page) => {
        await page.setViewportSize({ width, height: 300 });
        await showShell(page);
        await page.evaluate(() => {
          const rail = document.querySelector('nb-rail');
          rail.scrollTop = rail.scrollHeight;
        });
        await page.click('.nb-rail-profile__trigger');
        await settle(page);
        const geometry = () =>
          page.evaluate(() => {
            const trigger = document.querySelector('.nb-rail-profile__trigger').getBoundingClientRect();
            const popup = document.querySelector('.nb-rail-profile__popup');
            const box = popup.getBoundingClientRect();
            const style = getComputedStyle(popup);
            return {
              scrolled: document.querySelector('nb-rail').scrollTop,
              inside: box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth,
              left: box.left,
              bottom: innerHeight - box.bottom,
              minWidth: parseFloat(style.minWidth),
              maxHeight: parseFloat(style.maxHeight),
              expected: {
                left: Math.max(4, trigger.left),
                bottom: Math.max(4, innerHeight - trigger.top + 4),
                minWidth: Math.max(140, trigger.width),
                maxHeight: Math.max(120, trigger.top - 12),
              },
            };
          });
        const check = (g, when) => {
          assert.ok(g.scrolled > 0, `${when}: the rail is scrolled`);
          assert.ok(g.inside, `${when}: inside the viewport`);
          assert.deepEqual({ left: g.left, bottom: g.bottom, minWidth: g.minWidth, maxHeight: g.maxHeight }, g.expected, when);
        };
        check(await geometry(), 'opened');
        await saveScreenshot(page, `rail-profile-menu-short-${width}`);
        await page.evaluate(() => {
          const rail = document.querySelector('nb-rail');
          rail.scrollTop -= 20;
          rail.dispatchEvent(new Event('scroll'));
        });
        check(await geometry(), 'rail scrolled');
        await page.setViewportSize({ width, height: 340 });
        // The resize, and the scroll of the rail it clamps, arrive with the browser's next frames.
        for (let frame = 0; frame < 10; frame += 1) {
          await settle(page);
          const g = await geometry();
          if (g.bottom === g.expected.bottom && g.maxHeight === g.expected.maxHeight) break;
          await page.waitForTimeout(50);
        }
        check(await geometry(), 'resized');
      }));
  }

  it('renders hostile identity and update texts as text', () =>
    withPage(bootOn('hostile'), async (page) => {
      await showShell(page);
      const shown = await page.evaluate(() => ({
        images: document.querySelectorAll('img').length,
        name: document.querySelector('.nb-rail-profile__name').textContent,
        subtitle: document.querySelector('.nb-rail-profile__subtitle').textContent,
        label: document.querySelector('.nb-rail-profile__trigger .nb-visually-hidden').textContent,
        config: document.querySelector('.nb-footer__config').textContent,
        pwned: window.__pwned,
      }));
      assert.deepEqual(shown, {
        images: 0,
        name: kHostile,
        subtitle: `Update failed: ${kHostile}`,
        label: `Account — ${kHostile}`,
        config: kHostile,
        pwned: undefined,
      });
    }));
});

describe('sync pill', () => {
  const pill = (page) =>
    page.evaluate(() => {
      const el = document.querySelector('nb-sync-pill');
      const label = el.querySelector('.nb-sync-pill__label');
      return {
        state: el.getAttribute('data-state'),
        label: label.textContent,
        button: label.tagName === 'BUTTON',
        detail: el.querySelector('.nb-sync-pill__detail')?.textContent ?? null,
        cancel: el.querySelector('.nb-sync-pill__cancel')?.textContent ?? null,
        title: el.title,
        // Whether the label was among what the live region said since the last look.
        announced: window.__spoken.splice(0).includes(label.textContent),
      };
    });

  it('shows the overall state, its pane link, the last sync and the step while a sync runs', () =>
    withPage(bootOn('signed-out'), async (page) => {
      await showShell(page);
      assert.deepEqual(await pill(page), {
        state: 'warn',
        label: 'Not signed in',
        button: true,
        detail: null,
        cancel: null,
        title: 'Last sync: never',
        announced: true,
      });
      await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures['first-use']);
      await page.evaluate(() =>
        window.__ostrel.emit('sync.progress', { phase: 'plugins', item: 'plugins', current: 2, total: 5, detail: 'plugins (2/5)', plugins: { done: 2, total: 5 } }),
      );
      await settle(page);
      assert.deepEqual(await pill(page), {
        state: 'probing',
        label: 'Syncing…',
        button: false,
        detail: 'plugins (2/5)',
        cancel: 'Cancel',
        title: 'Last sync: 2025-12-31T23:55:00Z (manifest 12)',
        announced: true,
      });
      await page.evaluate(() =>
        window.__ostrel.emit('sync.progress', { phase: 'completed', summary: 'done', failed: false, terminal: true, plugins: null }),
      );
      await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures.degraded);
      await settle(page);
      assert.deepEqual(await pill(page), {
        state: 'err',
        label: 'Needs attention',
        button: true,
        detail: null,
        cancel: null,
        title: 'Last sync: 2025-12-31T23:55:00Z (manifest 12)',
        announced: true,
      });
      await page.click('.nb-sync-pill__label');
      await settle(page);
      assert.deepEqual(
        await page.evaluate(() => [document.querySelector('[role="tab"][aria-selected="true"]').id, document.activeElement.id]),
        ['nb-tab-agents', 'nb-panel-agents'],
      );
    }));

  it('cancels the sync through the action contract without opening the label\'s pane', () =>
    withPage(bootOn('signed-out'), async (page) => {
      await showShell(page, { ...fixtures.degraded, sync_in_flight: true });
      await answer(page, { cancel: { ok: true, value: null } });
      await page.click('.nb-sync-pill__cancel');
      await settle(page);
      const after = await page.evaluate(() => ({
        selected: document.querySelector('[role="tab"][aria-selected="true"]').id,
        visible: Array.from(document.querySelectorAll('.nb-tab__panel:not([hidden])')).map((p) => p.id),
        toasts: window.__toasts,
      }));
      assert.deepEqual(after, { selected: 'nb-tab-account', visible: ['nb-panel-account'], toasts: ['Sync cancelled.'] });
      assert.deepEqual(await sentArgs(page, 'cancel'), [{ scope: 'sync' }]);
      // The signed-in snapshot has the marketplace fetch its listing and the account its profile;
      // nothing else is sent.
      const fetches = new Set(['update.check', 'marketplace.list', 'profile.fetch']);
      assert.deepEqual((await sent(page)).filter((cmd) => !fetches.has(cmd)), ['cancel']);
    }));
});

describe('top-bar menu', () => {
  // [item, command, toast]
  const menuCases = [
    ['Open log folder', 'openLogFolder', 'Log folder opened.'],
    ['Export diagnostic bundle', 'diagnostics.exportBundle', 'Diagnostic bundle exported.'],
    ['Open config folder', 'openConfigFolder', 'Config folder opened.'],
  ];
  it('closes first, then runs each item with its toast, or its error with the item as context', () =>
    withPage(bootOn('signed-in'), async (page) => {
      await showShell(page);
      const open = async () => {
        await page.click('.nb-topbar-menu__button');
        await settle(page);
      };
      const isOpen = () => page.evaluate(() => document.querySelector('nb-topbar-menu [role="menu"]') !== null);
      await open();
      assert.deepEqual(
        await page.evaluate(() => [
          document.querySelector('.nb-topbar-menu__button').getAttribute('aria-label'),
          Array.from(document.querySelectorAll('nb-topbar-menu [role="menuitem"]')).map((item) => item.textContent),
          document.activeElement.textContent,
        ]),
        ['More', ['Settings', 'Open log folder', 'Export diagnostic bundle', 'Open config folder'], 'Settings'],
      );
      await page.keyboard.press('Escape');
      await settle(page);
      assert.equal(await isOpen(), false);
      for (const [item, cmd, toast] of menuCases) {
        await answer(page, { [cmd]: { ok: true, value: null } });
        await open();
        await page.click(`nb-topbar-menu [role="menuitem"]:text-is("${item}")`);
        assert.equal(await isOpen(), false, `${item}: closed`);
        await settle(page);
        await answer(page, { [cmd]: fail('no file manager') });
        await open();
        await page.click(`nb-topbar-menu [role="menuitem"]:text-is("${item}")`);
        await settle(page);
        const toasts = await page.evaluate(() => window.__toasts.splice(0));
        assert.deepEqual(toasts, [toast, `${item}: no file manager`], item);
      }
      assert.deepEqual(await sent(page), menuCases.flatMap((row) => [row[1], row[1]]));
      await open();
      await page.click('nb-topbar-menu [role="menuitem"]:text-is("Settings")');
      await settle(page);
      assert.equal(await page.evaluate(() => document.querySelector('[role="tab"][aria-selected="true"]').id), 'nb-tab-settings');
      await open();
      await page.mouse.click(600, 400);
      await settle(page);
      assert.equal(await isOpen(), false, 'pressed outside');
    }));
});

describe('footer', () => {
  // [git sha, build date, build text]
  const buildCases = [
    ['abc1234', '2026-01-01', 'v{v} (abc1234, 2026-01-01)'],
    ['abc1234', '__BUILD_DATE__', 'v{v}'],
    ['__GIT_SHA__', '2026-01-01', 'v{v}'],
    ['unknown', '2026-01-01', 'v{v}'],
    ['abc1234', '', 'v{v}'],
    [null, '2026-01-01', 'v{v}'],
  ];
  it('shows the host state, the configuration file, the build by the table, the links and the shortcut hint', () =>
    withPage(bootOn('signed-in'), async (page) => {
      await showShell(page);
      const fixed = await page.evaluate(() => {
        const el = document.querySelector('nb-footer');
        return {
          role: el.getAttribute('role'),
          host: [el.querySelector('.nb-footer__host').textContent, el.querySelector('.nb-footer__host').title, el.querySelector('.nb-footer__host .nb-dot').className],
          config: el.querySelector('.nb-footer__config').textContent,
          links: Array.from(el.querySelectorAll('a')).map((a) => [a.textContent, a.getAttribute('href')]),
          hint: Array.from(el.querySelectorAll('.nb-footer__right > *')).map((k) => k.textContent),
          version: document.getElementById('setup').dataset.version,
        };
      });
      const { version } = fixed;
      delete fixed.version;
      assert.deepEqual(fixed, {
        role: 'contentinfo',
        host: ['Linux', 'Host status', 'nb-dot nb-dot--ok'],
        config: '/home/user/.config/ostrel/config.toml',
        links: [
          ['docs', 'https://docs.nimbrel.example/ostrel'],
          ['licensing', 'https://docs.nimbrel.example/ostrel/licensing'],
        ],
        hint: ['Ctrl', '1', '…', '6', 'tabs'],
      });
      for (const [sha, date, text] of buildCases) {
        const shown = await page.evaluate(
          async ([gitSha, buildDate]) => {
            const setup = document.getElementById('setup');
            if (gitSha === null) delete setup.dataset.gitSha;
            else setup.dataset.gitSha = gitSha;
            setup.dataset.buildDate = buildDate;
            document.querySelector('nb-footer').invalidate();
            await Promise.resolve();
            return document.querySelector('.nb-footer__build').textContent;
          },
          [sha, date],
        );
        assert.equal(shown, text.replace('{v}', version), `${sha} ${date}`);
      }
      await answer(page, { openExternalUrl: { ok: true, value: null } });
      await page.click('nb-footer a:text-is("docs")');
      await page.click('nb-footer a:text-is("licensing")');
      assert.deepEqual(await sentArgs(page, 'openExternalUrl'), [
        { url: 'https://docs.nimbrel.example/ostrel' },
        { url: 'https://docs.nimbrel.example/ostrel/licensing' },
      ]);
      assert.equal(await page.evaluate(() => location.pathname), '/index.html');
      await page.evaluate((value) => window.__ostrel.emit('state.changed', value), {
        ...fixtures['signed-in'],
        config_file: '',
        docs_url: 'javascript:window.__pwned=1',
      });
      await settle(page);
      assert.deepEqual(
        await page.evaluate(() => [document.querySelector('.nb-footer__config').textContent, document.querySelector('nb-footer a').getAttribute('href')]),
        ['—', 'https://docs.nimbrel.example/ostrel'],
      );
    }));
});

describe('device-action dialog', () => {
  const dialogState = () => {
    const dialog = document.querySelector('nb-device-action [role="dialog"]');
    if (!dialog) return { open: false, bodyClass: document.body.classList.contains('is-device-action-open'), shellInert: document.querySelector('main.nb-shell').inert };
    return {
      open: true,
      modal: dialog.getAttribute('aria-modal'),
      title: dialog.querySelector('h2').textContent,
      buttons: Array.from(dialog.querySelectorAll('button')).map((b) => b.textContent),
      error: dialog.querySelector('[role="alert"]').textContent,
      focused: dialog.contains(document.activeElement) ? document.activeElement.textContent : null,
      bodyClass: document.body.classList.contains('is-device-action-open'),
      inert: ['.nb-topbar', 'main.nb-shell', 'nb-footer'].map((s) => document.querySelector(s).inert),
    };
  };
  const openState = (title, confirm) => ({
    open: true,
    modal: 'true',
    title,
    buttons: ['Cancel', confirm],
    error: '',
    focused: 'Cancel',
    bodyClass: true,
    inert: [true, true, true],
  });
  const closed = { open: false, bodyClass: false, shellInert: false };

  // [action, title, confirm button, command]
  const actionCases = [
    ['disconnect', 'Disconnect this computer?', 'Disconnect', 'system.disconnect'],
    ['purge', 'Reset Nimbrel Ostrel completely?', 'Reset everything', 'system.purge'],
  ];
  for (const [action, title, confirm, cmd] of actionCases) {
    it(`${action}: opens modal, ignores Escape while busy, sends "${cmd}" once and returns focus`, () =>
      withPage(bootOn('signed-in'), async (page) => {
        await showShell(page);
        await page.focus('#nb-tab-account');
        await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures[`device-${action}`]);
        await settle(page);
        assert.deepEqual(await page.evaluate(dialogState), openState(title, confirm));
        // Tab stays inside the dialog.
        await page.keyboard.press('Tab');
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
        await pressDialogButton(page, confirm);
        await settle(page);
        const busy = await page.evaluate(dialogState);
        assert.deepEqual(busy.buttons, ['Cancel', 'Working…']);
        await page.keyboard.press('Escape');
        await page.evaluate(() => document.querySelector('nb-device-action [data-action="confirm"]').click());
        await settle(page);
        assert.equal((await page.evaluate(dialogState)).open, true, 'Escape while busy');
        assert.deepEqual(await sent(page), [cmd]);
        await answerLate(page, cmd, { ok: true, value: null });
        await settle(page);
        assert.deepEqual(await page.evaluate(dialogState), closed);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'nb-tab-account');
        // The same pending action on the next snapshot, and then none, open nothing again.
        await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures['signed-in']);
        await settle(page);
        assert.deepEqual(await page.evaluate(dialogState), closed);
      }));
  }

  it('remove-application: guidance, then purge, then the guidance view with its buttons', () =>
    withPage(bootOn('signed-in'), async (page) => {
      await showShell(page);
      await page.focus('#nb-tab-account');
      await answer(page, {
        'application.removalGuidance': { ok: true, value: { method: 'standalone', path: `/opt/${kHostile}/ostrel` } },
        'system.purge': { ok: true, value: null },
        'application.reveal': fail('no file manager'),
        quit: { ok: true, value: null },
      });
      await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures['device-remove-application']);
      await settle(page);
      assert.deepEqual(await page.evaluate(dialogState), openState('Remove the Nimbrel Ostrel application?', 'Remove'));
      await pressDialogButton(page, 'Remove');
      await settle(page);
      // The native side clears the pending action once purged; the guidance stays.
      await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures['signed-in']);
      await settle(page);
      const guide = await page.evaluate(() => ({
        ...((el) => ({ text: el.querySelector('#nb-device-action-body').textContent, path: el.querySelector('code').textContent }))(
          document.querySelector('nb-device-action'),
        ),
        images: document.querySelectorAll('img').length,
        pwned: window.__pwned,
      }));
      assert.deepEqual(guide, {
        text: 'Quit the app, then delete its executable:',
        path: `/opt/${kHostile}/ostrel`,
        images: 0,
        pwned: undefined,
      });
      const shown = await page.evaluate(dialogState);
      assert.deepEqual([shown.title, shown.buttons, shown.focused], ['Delete the application', ['Show application', 'Quit Ostrel', 'Done'], 'Show application']);
      await pressDialogButton(page, 'Show application');
      await settle(page);
      assert.equal((await page.evaluate(dialogState)).error, 'no file manager');
      await pressDialogButton(page, 'Quit Ostrel');
      await settle(page);
      await saveScreenshot(page, 'device-remove-guidance');
      assert.deepEqual(await sent(page), ['application.removalGuidance', 'system.purge', 'application.reveal', 'quit']);
      await pressDialogButton(page, 'Done');
      await settle(page);
      assert.deepEqual(await page.evaluate(dialogState), closed);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'nb-tab-account');
    }));

  it('shows a failure in the dialog, cancels with "device.action.dismiss", and uses the purge texts for an unknown action', () =>
    withPage(bootOn('signed-in'), async (page) => {
      await showShell(page);
      await page.focus('#nb-tab-status');
      await answer(page, { 'system.purge': fail('config folder is read-only'), 'device.action.dismiss': fail('gone') });
      await page.evaluate((value) => window.__ostrel.emit('state.changed', value), { ...fixtures['device-purge'], pending_device_action: 'wipe' });
      await settle(page);
      assert.deepEqual(await page.evaluate(dialogState), openState('Reset Nimbrel Ostrel completely?', 'Reset everything'));
      await pressDialogButton(page, 'Reset everything');
      await settle(page);
      const failed = await page.evaluate(dialogState);
      assert.deepEqual([failed.open, failed.error, failed.buttons], [true, 'config folder is read-only', ['Cancel', 'Reset everything']]);
      await page.keyboard.press('Escape');
      await settle(page);
      assert.deepEqual(await page.evaluate(dialogState), closed);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'nb-tab-status');
      assert.deepEqual(await sent(page), ['system.purge', 'device.action.dismiss']);
    }));
});

describe('frame accessibility', () => {
  it('has no serious or critical violation on the rail wide and narrow, the open menus and the dialog, light and dark', async () => {
    for (const colorScheme of ['light', 'dark']) {
      for (const width of [1200, 880]) {
        await withPage({ colorScheme, ...bootOn('update-available') }, async (page) => {
          await page.setViewportSize({ width, height: 720 });
          await showShell(page);
          await page.evaluate(() => document.dispatchEvent(new CustomEvent('mkt:count', { detail: { total: 12 } })));
          await settle(page);
          const where = `${colorScheme} ${width}`;
          assert.deepEqual(await axeViolations(page), [], `${where} rail`);
          await saveScreenshot(page, `frame-rail-${width}-${colorScheme}`);
          await page.click('.nb-rail-profile__trigger');
          await settle(page);
          assert.deepEqual(await axeViolations(page), [], `${where} account menu`);
          await saveScreenshot(page, `frame-account-menu-${width}-${colorScheme}`);
          await page.keyboard.press('Escape');
          await page.click('.nb-topbar-menu__button');
          await settle(page);
          assert.deepEqual(await axeViolations(page), [], `${where} top-bar menu`);
          await saveScreenshot(page, `frame-topbar-menu-${width}-${colorScheme}`);
          await page.keyboard.press('Escape');
          await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtures['device-disconnect']);
          await settle(page);
          assert.deepEqual(await axeViolations(page), [], `${where} device dialog`);
          await saveScreenshot(page, `frame-device-dialog-${width}-${colorScheme}`);
        });
      }
    }
  });
});
