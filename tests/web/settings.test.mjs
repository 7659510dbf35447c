// The Settings tab in chromium: the settings record on connect, the gateway URL's inline
// validation and save, the malformed-configuration banner, the theme select (absent for a
// forced-dark brand), the signing key badges, the licensing note, hostile texts, axe, and every
// element the index page names being defined.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import {
  axeViolations,
  browserSuite,
  catalogReady,
  loadFixtures,
  saveScreenshot,
  settlePage,
} from './support/harness.mjs';

const suite = browserSuite();
const { withPage } = suite;
let fixtures;

before(() => {
  fixtures = loadFixtures();
});

const ok = (value) => ({ ok: true, value });
const HOSTILE = '<img src=x onerror="window.__pwned=1"> \'quoted\' & "double"';

const settingsRecord = (extra = {}) => ({
  gateway_url: 'https://gw.example',
  config_malformed: null,
  schedule: { verdict: { tone: 'ok', code: 'installed' }, label: 'ostrel-sync.timer' },
  pinned_pubkey: null,
  cert_keystore_ref: null,
  ...extra,
});

const recordToasts = () => {
  window.__toasts = [];
  document.addEventListener('nb:toast', (event) => window.__toasts.push(event.detail.message));
};

// Boots with the settings record as the reply to the load's "settings.get".
const bootSettings = (record = ok(settingsRecord()), { snapshot = 'signed-in', forceDark = false } = {}) => ({
  answers: { 'state.snapshot': ok(fixtures[snapshot]), 'settings.get': record },
  before: forceDark ? () => (window.__NB_FORCE_DARK__ = true) : undefined,
  after: recordToasts,
});

const settle = (page) => settlePage(page);

// Shows the tab with the answers for later requests.
async function openSettings(page, answers = {}) {
  await catalogReady(page);
  await page.evaluate(async (table) => {
    for (const [cmd, payload] of Object.entries(table)) window.__bridge.answer(cmd, payload);
    document.body.classList.remove('is-setup-mode');
    const { activateRailTab } = await import('/assets/js/utils/rail-tabs.js');
    activateRailTab('settings');
  }, answers);
  await settle(page);
}

const text = (page, selector = 'nb-settings') => page.evaluate((s) => document.querySelector(s).innerText.replace(/\s+/g, ' ').trim(), selector);
const requests = (page, cmd) => page.evaluate((c) => window.__bridge.requests.filter((r) => r.cmd === c).map((r) => r.args), cmd);
const click = async (page, selector) => {
  await page.locator(selector).click();
  await settle(page);
};
const typeGateway = async (page, value) => {
  await page.locator('#nb-settings-gateway').fill(value);
  await settle(page);
  return page.evaluate(() => [document.querySelector('#nb-settings-gateway-problem').textContent, document.querySelector('[data-action="gateway-save"]').disabled]);
};

describe('settings', () => {
  it('shows the record\'s gateway, the paths and the schedule, and the key and certificate facts', () =>
    withPage(bootSettings(), async (page) => {
      await openSettings(page);
      const shown = await text(page);
      assert.match(shown, /^Gateway https:\/\/gw\.example Change Plugins folder \/home\/user\/\.local\/share\/Claude\/org-plugins Configuration file \/home\/user\/\.config\/ostrel\/config\.toml Scheduled sync Installed · ostrel-sync\.timer/);
      assert.match(shown, /Manifest signing key Not pinned Client certificate Not configured Open config folder Run validate This is a demo build\. For licensing, write to support@nimbrel\.example$/);
      assert.equal(await page.locator('nb-settings nb-personal-keys').count(), 1, 'the personal keys section');
    }));

  it('badges the signing key by where it was set', () =>
    withPage(bootSettings(), async (page) => {
      await openSettings(page);
      const cases = [
        [{ value: 'ed25519:AAAA', source: 'policy' }, ['Set by device policy', true]],
        [{ value: 'ed25519:BBBB', source: 'operator' }, ['Set on this device', false]],
      ];
      for (const [pinned, [badge, warn]] of cases) {
        await page.evaluate((record) => window.__bridge.answer('settings.get', { ok: true, value: record }), settingsRecord({ pinned_pubkey: pinned, cert_keystore_ref: 'pkcs11:token=ci' }));
        await page.evaluate(async () => {
          const el = document.querySelector('nb-settings');
          el.remove();
          document.getElementById('nb-panel-settings').append(el);
        });
        await settle(page);
        const seen = await page.evaluate(() => {
          const b = document.querySelector('[data-pin-badge]');
          return [b.textContent, b.classList.contains('nb-badge--warn')];
        });
        assert.deepEqual(seen, [badge, warn]);
        assert.match(await text(page), new RegExp(`${pinned.value} ${badge} Client certificate pkcs11:token=ci`));
      }
    }));

  it('validates the gateway URL as it is typed: https anywhere, plain http only to this computer', () =>
    withPage(bootSettings(), async (page) => {
      await openSettings(page);
      await click(page, '[data-action="gateway-edit"]');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'nb-settings-gateway');
      const cases = [
        ['', 'Enter a gateway URL.'],
        ['not a url', 'That is not a valid URL.'],
        ['http://example.com', 'The gateway must be https, except on localhost.'],
        ['http://127.0.0.1.example.com', 'The gateway must be https, except on localhost.'],
        ['ftp://127.0.0.1', 'The gateway must be https, except on localhost.'],
        ['http://127.0.0.1:8080', ''],
        ['http://[::1]:8080', ''],
        ['http://localhost:8080', ''],
        ['https://gw.example', ''],
      ];
      for (const [value, problem] of cases) assert.deepEqual(await typeGateway(page, value), [problem, problem !== ''], value);
      assert.deepEqual(await axeViolations(page), [], 'editing');
      await saveScreenshot(page, 'settings-editing');
      await typeGateway(page, 'http://example.com');
      await click(page, '[data-action="gateway-cancel"]');
      assert.match(await text(page), /^Gateway https:\/\/gw\.example Change/);
      assert.deepEqual(await requests(page, 'gateway.set'), []);
    }));

  it('saves a valid gateway, leaves editing, reloads the record and says so', () =>
    withPage(bootSettings(), async (page) => {
      await openSettings(page, { 'gateway.set': ok({}) });
      await click(page, '[data-action="gateway-edit"]');
      await typeGateway(page, '  http://127.0.0.1:8080  ');
      await page.evaluate(() => window.__bridge.answer('settings.get', { ok: true, value: { gateway_url: 'http://127.0.0.1:8080' } }));
      await click(page, '[data-action="gateway-save"]');
      assert.deepEqual(await requests(page, 'gateway.set'), [{ url: 'http://127.0.0.1:8080' }]);
      assert.equal((await requests(page, 'settings.get')).length, 1);
      assert.equal(await page.locator('#nb-settings-gateway').count(), 0);
      assert.match(await text(page), /^Gateway http:\/\/127\.0\.0\.1:8080 Change/);
      assert.deepEqual(await page.evaluate(() => window.__toasts), ['Gateway saved.']);
    }));

  it('keeps editing with the error toast when the gateway refuses the change', () =>
    withPage(bootSettings(), async (page) => {
      await openSettings(page, { 'gateway.set': { ok: false, error: { scope: 'config', code: 'io', message: 'config is read-only' } } });
      await click(page, '[data-action="gateway-edit"]');
      await typeGateway(page, 'https://other.example');
      await click(page, '[data-action="gateway-save"]');
      assert.equal(await page.locator('#nb-settings-gateway').count(), 1);
      assert.deepEqual(await page.evaluate(() => window.__toasts), ['Save: config is read-only']);
    }));

  it('shows the malformed-configuration banner and hostile record texts as text', () =>
    withPage(bootSettings(ok(settingsRecord({ config_malformed: HOSTILE, gateway_url: HOSTILE, cert_keystore_ref: HOSTILE })), { snapshot: 'hostile' }), async (page) => {
      await openSettings(page);
      assert.equal(await text(page, '.nb-settings__banner'), `The configuration file could not be read: ${HOSTILE}`);
      assert.match(await text(page), new RegExp(`Configuration file ${HOSTILE.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(await axeViolations(page), [], 'malformed banner');
      await saveScreenshot(page, 'settings-malformed');
    }));

  it('only logs a failed "settings.get", falling back to the snapshot\'s gateway', () =>
    withPage(bootSettings({ ok: false, error: { scope: 'internal', code: 'timeout', message: 'settings.get did not reply' } }), async (page, consoleLines) => {
      await openSettings(page);
      assert.match(await text(page), new RegExp(`^Gateway ${fixtures['signed-in'].gateway_url.replace(/\./g, '\\.')} Change`));
      assert.deepEqual(await page.evaluate(() => window.__toasts), []);
      assert.ok(consoleLines.some((line) => line.includes('settings.get failed: settings.get did not reply')));
    }));

  it('binds the theme select to the preference, and leaves Appearance out for a forced-dark brand', async () => {
    await withPage(bootSettings(), async (page) => {
      await openSettings(page);
      assert.equal(await page.inputValue('#nb-settings-theme'), 'system');
      for (const theme of ['dark', 'light']) {
        await page.selectOption('#nb-settings-theme', theme);
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
        assert.equal(await page.evaluate(() => localStorage.getItem('ostrel.theme')), theme);
      }
      assert.deepEqual(await axeViolations(page), [], 'normal');
      await saveScreenshot(page, 'settings');
    });
    await withPage(bootSettings(ok(settingsRecord()), { forceDark: true }), async (page) => {
      await openSettings(page);
      assert.equal(await page.locator('nb-settings [data-section="appearance"]').count(), 0);
      assert.equal(await page.locator('nb-settings [data-section="security"]').count(), 1);
    });
  });

  it('opens the config folder and runs validate with their toasts, and shows the licensing note of a demo build', () =>
    withPage(
      bootSettings(),
      async (page) => {
        await openSettings(page, { openConfigFolder: ok({}), validate: ok({ report: { any_failed: false } }) });
        await click(page, '[data-action="open-config"]');
        await click(page, '[data-action="run-validate"]');
        assert.deepEqual(await page.evaluate(() => window.__toasts), ['Config folder opened.', 'Re-check finished.']);
        const demo = async (notice, email) => {
          await page.evaluate(
            ([snapshot, n, e]) => window.__ostrel.emit('state.changed', { ...snapshot, demo_notice: n, contact_email: e }),
            [fixtures['signed-in'], notice, email],
          );
          await settle(page);
        };
        await demo(null, 'sales@example.com');
        assert.equal(await page.locator('.nb-settings__licensing').count(), 0, 'not a demo build');
        await demo('demo', 'sales@example.com"><b>x</b>');
        const link = await page.evaluate(() => {
          const a = document.querySelector('.nb-settings__licensing a');
          return [a.getAttribute('href'), a.textContent, document.querySelector('.nb-settings__licensing b')];
        });
        assert.deepEqual(link, ['mailto:sales@example.com%22%3E%3Cb%3Ex%3C%2Fb%3E', 'sales@example.com"><b>x</b>', null]);
      },
    ));
});

describe('the index page', () => {
  it('defines every custom element it names', () =>
    withPage({}, async (page) => {
      await catalogReady(page);
      const undefinedTags = await page.evaluate(async () => {
        const markup = await (await fetch('/index.html')).text();
        const tags = new Set([...markup.matchAll(/<([a-z][a-z0-9]*-[a-z0-9-]+)/g)].map((m) => m[1]));
        return [...tags].filter((tag) => !customElements.get(tag));
      });
      assert.deepEqual(undefinedTags, []);
    }));
});
