// The Account tab and the personal keys section in chromium: the formatters, cards and rows
// from a profile the fixture program writes with the native encoders, the connections watcher,
// hostile gateway texts, every key failure and its fix, and that a typed key never stays.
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

const ok = (value) => ({ ok: true, value });
const refused = (message, reason) => ({ ok: false, error: { scope: 'gateway', code: 'internal', message, ...(reason ? { detail: { reason } } : {}) } });
const recordToasts = () => {
  window.__toasts = [];
  document.addEventListener('nb:toast', (event) => window.__toasts.push(event.detail.message));
};

const settle = (page) => settlePage(page, 4);

const openAccount = (page) => openRailTab(page, 'account', 4);

const bootAccount = (profile = 'profile', snapshot = 'signed-in') => {
  const answers = { 'state.snapshot': ok(fixtures[snapshot]) };
  if (profile) answers['profile.fetch'] = typeof profile === 'string' ? ok(fixtures[profile]) : profile;
  return { answers, after: recordToasts };
};
const requests = (page, cmd) => page.evaluate((c) => window.__bridge.requests.filter((r) => r.cmd === c), cmd);
const answer = (page, cmd, payload) => page.evaluate(([c, p]) => window.__bridge.answer(c, p), [cmd, payload]);
const emitSnapshot = (page, snapshot) => page.evaluate((value) => window.__ostrel.emit('state.changed', value), snapshot);
const cardOrder = (page) => page.evaluate(() => [...document.querySelectorAll('nb-profile [data-card]')].map((el) => el.getAttribute('data-card')));
const cardText = (page, card) => page.evaluate((c) => document.querySelector(`nb-profile [data-card="${c}"]`)?.innerText ?? null, card);
const withConnections = (change) => {
  const profile = structuredClone(fixtures.profile);
  change(profile.identity.extra.connections);
  return profile;
};

describe('profile formatters', () => {
  it('format numbers, costs, deltas, times, tokens and extra rows as the cards show them', () =>
    withPage(bootAccount(null), async (page) => {
      const got = await page.evaluate(async () => {
        const f = await import('/assets/js/utils/profile-format.js');
        const payload = btoa(JSON.stringify({ iss: 'https://idp.example' })).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
        const rows = f.profileExtraRows({ x_unix: 1767225600, team_name: 'Core', tags: ['a', { b: 1 }, 'c'], none: [], on: true, off: false, nested: { a: 1 }, blank: '' });
        return {
          compact: [f.fmtCompactNumber(1234), f.fmtCompactNumber(1000000), f.fmtCompactNumber(999), f.fmtCompactNumber(null), f.fmtCompactNumber(Infinity)],
          usd: [f.fmtUsdMicros(4000), f.fmtUsdMicros(15000), f.fmtUsdMicros(1500000), f.fmtUsdMicros(123400000), f.fmtUsdMicros(null)],
          delta: [f.fmtCostDelta(1500000, 1000000), f.fmtCostDelta(500, 1000), f.fmtCostDelta(4000, 0), f.fmtCostDelta(4000, null), f.fmtCostDelta(null, 10)],
          relative: [f.fmtIsoRelative('2026-01-01T00:59:30Z'), f.fmtIsoRelative('2026-01-01T00:30:00Z'), f.fmtIsoRelative('2025-12-31T22:00:00Z'), f.fmtIsoRelative('2025-12-29T01:00:00Z'), f.fmtIsoRelative('not a time'), f.fmtIsoRelative(null)],
          utc: [f.fmtUnixUtc(1767229200), f.fmtUnixUtc(null)],
          jwt: [f.decodeJwtClaims(`h.${payload}.s`), f.decodeJwtClaims('a.b'), f.decodeJwtClaims('a.!!.c'), f.decodeJwtClaims(null)],
          rows,
          local: new Date(1767225600 * 1000).toLocaleString(),
          initials: [f.profileInitials('dana@example.com'), f.profileInitials('42 · !'), f.profileInitials(null)],
        };
      });
      assert.deepEqual(got.compact, ['1.2k', '1.00M', '999', '—', '—']);
      assert.deepEqual(got.usd, ['$0.00400', '$0.015', '$1.50', '$123', '—']);
      assert.deepEqual(got.delta, ['+50% vs prev', '-50% vs prev', '', '', '']);
      assert.deepEqual(got.relative, ['30s ago', '30m ago', '3h ago', '3d ago', '—', '—']);
      assert.deepEqual(got.utc, ['2026-01-01 01:00:00 UTC', '—']);
      assert.deepEqual(got.jwt, [{ iss: 'https://idp.example' }, null, null, null]);
      assert.deepEqual(got.rows, [
        { label: 'X', value: got.local },
        { label: 'Team name', value: 'Core' },
        { label: 'Tags', value: 'a, c' },
        { label: 'On', value: 'Yes' },
        { label: 'Off', value: 'No' },
      ]);
      assert.deepEqual(got.initials, ['DA', 'NB', 'NB']);
    }));
});

describe('the Account tab', () => {
  it('shows the cards in order with only the rows that have a value, and no issuer row', () =>
    withPage(bootAccount(), async (page) => {
      await openAccount(page);
      assert.deepEqual(await cardOrder(page), ['identity', 'connections', 'usage', 'models', 'conversations', 'plan']);
      const labels = await page.evaluate(() => [...document.querySelectorAll('nb-profile [data-card="identity"] dt')].map((el) => el.textContent));
      assert.deepEqual(labels, ['Email', 'Name', 'User ID', 'Organization ID', 'Signed in with', 'Roles', 'Session expires', 'Gateway', 'Department', 'Hired']);
      const identity = await cardText(page, 'identity');
      assert.match(identity, /developer, reviewer/);
      assert.match(identity, /2026-01-01 02:00:00 UTC/);
      const tiles = await page.evaluate(() => [...document.querySelectorAll('nb-profile .nb-profile-usage__tile')].map((el) => el.innerText.replace(/\s+/g, ' ').trim()));
      assert.deepEqual(tiles, [
        'Last 24 hours $0.00400 1.2k tokens · 12 req',
        'Last 7 days $1.50 1.00M tokens · 80 req +50% vs prev',
        'Last 30 days $123 4.20M tokens · 300 req',
      ]);
      assert.match(await cardText(page, 'models'), /#1\s+claude-sonnet\s+71\.4%/);
      assert.match(await cardText(page, 'conversations'), /42 total · 300 requests/);
      assert.match(await cardText(page, 'conversations'), /0f8fad5b-d9c\s+claude-sonnet\s+Claude Code\s+7 req\s+\d+h ago/);
      assert.match(await cardText(page, 'plan'), /3 models/);
      assert.deepEqual(await axeViolations(page), []);
      await saveScreenshot(page, 'profile-loaded');
    }));

  it('shows four placeholders while loading, the error card on a failure, and refetches on Refresh', () =>
    withPage(bootAccount(null), async (page) => {
      await openAccount(page);
      await page.evaluate(() => {
        document.querySelector('nb-profile').fetchProfile();
      });
      await settle(page);
      assert.deepEqual(await cardOrder(page), ['identity', 'usage', 'models', 'conversations']);
      assert.deepEqual(await axeViolations(page), []);
      await answer(page, 'profile.fetch', refused('gateway said no'));
      await page.locator('nb-profile').getByRole('button', { name: 'Refresh' }).click();
      await settle(page);
      assert.equal(await page.locator('nb-profile [role="alert"]').innerText(), 'Could not load your account: gateway said no');
      assert.deepEqual(await axeViolations(page), []);
      await answer(page, 'profile.fetch', ok(fixtures.profile));
      await page.locator('nb-profile').getByRole('button', { name: 'Refresh' }).click();
      await settle(page);
      assert.equal(await page.locator('nb-profile [role="alert"]').count(), 0);
      assert.equal((await cardOrder(page)).length, 6);
    }));

  it('drops the profile when the identity goes and fetches again when it comes back', () =>
    withPage(bootAccount(), async (page) => {
      await openAccount(page);
      await emitSnapshot(page, fixtures['signed-out']);
      await settle(page);
      assert.equal(await page.locator('nb-profile .nb-profile-signed-out').innerText(), 'Sign in to see your account.');
      assert.deepEqual(await axeViolations(page), []);
      const before = (await requests(page, 'profile.fetch')).length;
      await answer(page, 'profile.fetch', ok(fixtures.profile));
      await emitSnapshot(page, fixtures['signed-in']);
      await settle(page);
      assert.ok((await requests(page, 'profile.fetch')).length > before);
      assert.equal((await cardOrder(page)).length, 6);
    }));

  it('escapes every text the gateway supplies', () =>
    withPage(bootAccount('profile-hostile'), async (page) => {
      await openAccount(page);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.locator('nb-profile img').count(), 0);
      const text = await page.evaluate(() => document.querySelector('nb-profile').innerText);
      assert.ok(text.split('<img src=x onerror="window.__pwned=1"> \'quoted\' & "double"').length >= 7);
    }));
});

describe('the connections card', () => {
  it('ignores a lower revision, marks another user unavailable and a new version outdated', () =>
    withPage(bootAccount(), async (page) => {
      await openAccount(page);
      assert.match(await cardText(page, 'connections'), /1 \/ 2 connected/);
      assert.match(await cardText(page, 'connections'), /Atlassian\s+acme\.atlassian\.example · verified/);
      await answer(page, 'profile.fetch', ok(withConnections((c) => {
        c.revision = 2;
        c.connections[1].status = 'connected';
      })));
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await settle(page);
      assert.match(await cardText(page, 'connections'), /1 \/ 2 connected/);
      await answer(page, 'profile.fetch', ok(withConnections((c) => (c.user_id = 'someone-else'))));
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await settle(page);
      assert.match(await cardText(page, 'connections'), /Last known state \(.+\)\. Server unavailable\./);
      await answer(page, 'profile.fetch', ok(withConnections((c) => (c.version = 2))));
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await settle(page);
      assert.match(await cardText(page, 'connections'), /Update the server and ostrel to manage connected accounts\./);
    }));

  it('refreshes once on focus and never on the clock; syncs only when usability changes', () =>
    withPage(bootAccount(), async (page) => {
      await openAccount(page);
      const count = async () => (await requests(page, 'profile.fetch')).length;
      const base = await count();
      await page.clock.runFor(600000);
      assert.equal(await count(), base);
      await answer(page, 'profile.fetch', ok(withConnections((c) => {
        c.revision = 4;
        c.connections[0].verified_at = '2025-12-31T23:50:00Z';
      })));
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await settle(page);
      assert.equal(await count(), base + 1);
      assert.equal((await requests(page, 'sync')).length, 0);
      await answer(page, 'profile.fetch', ok(withConnections((c) => {
        c.revision = 5;
        c.connections[1].status = 'connected';
        c.connections[1].verified_at = '2025-12-31T23:50:00Z';
      })));
      await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      await settle(page);
      assert.equal(await count(), base + 2);
      assert.equal((await requests(page, 'sync')).length, 1);
    }));

  it('encodes the user id into the connectors link', () =>
    withPage(bootAccount(), async (page) => {
      const snapshot = structuredClone(fixtures['signed-in']);
      snapshot.verified_identity.user_id = 'a&b#c';
      await answer(page, 'profile.fetch', ok(withConnections((c) => (c.user_id = 'a&b#c'))));
      await emitSnapshot(page, snapshot);
      await openAccount(page);
      await page.locator('nb-profile [data-action="connectors"]').first().click();
      await settle(page);
      const [open] = await requests(page, 'openExternalUrl');
      assert.equal(open.args.url, `${snapshot.gateway_url.replace(/\/+$/, '')}/admin/connectors?expected_user=a%26b%23c`);
    }));
});

const KEY = 'sk-canary-7f3a9c0d1e2b';
const keyRows = () => [
  { credential: 'openai', display_name: 'OpenAI', configured: false, endpoints: ['chat', 'responses'] },
  { credential: 'anthropic', display_name: 'Anthropic', configured: true, endpoints: ['messages'] },
];

// Mounts the section in the visible account panel, its list answered by `list`.
// The Settings tab with its personal keys section connected afresh, so it lists with `list`.
async function mountKeys(page, list = ok(keyRows())) {
  await openRailTab(page, 'settings', 4);
  await answer(page, 'personalKeys.list', list);
  await page.evaluate(() => {
    const mounted = document.querySelector('nb-personal-keys');
    mounted.replaceWith(document.createElement('nb-personal-keys'));
  });
  await settle(page);
}
const keyRow = (page, name) => page.locator('nb-personal-keys .nb-pk-row').filter({ hasText: name });
const typeKey = async (page, name, text) => {
  await keyRow(page, name).locator('input').focus();
  await settle(page);
  await keyRow(page, name).locator('input').pressSequentially(text);
  await settle(page);
};

describe('personal keys', () => {
  it('shows a badge, the mask and the endpoints per row, and renders nothing without rows', () =>
    withPage(bootAccount(), async (page) => {
      await mountKeys(page);
      assert.match(await keyRow(page, 'Anthropic').innerText(), /Key active[\s\S]*Remove[\s\S]*Used for messages/);
      assert.equal(await keyRow(page, 'Anthropic').locator('input').inputValue(), '•'.repeat(24));
      assert.equal(await keyRow(page, 'Anthropic').locator('input').getAttribute('type'), 'password');
      assert.match(await keyRow(page, 'OpenAI').innerText(), /No key[\s\S]*Used for chat, responses/);
      assert.equal(await keyRow(page, 'OpenAI').getByRole('button', { name: 'Test & save' }).count(), 0);
      assert.deepEqual(await axeViolations(page), []);
      await typeKey(page, 'Anthropic', 'x');
      assert.equal(await keyRow(page, 'Anthropic').locator('input').inputValue(), 'x');
      assert.equal(await keyRow(page, 'Anthropic').getByRole('button', { name: 'Remove' }).count(), 0);
      assert.deepEqual(await axeViolations(page), []);
      await saveScreenshot(page, 'personal-keys-editing');
      await mountKeys(page, ok([]));
      assert.equal(await page.evaluate(() => document.querySelector('nb-personal-keys').innerHTML), '');
    }));

  it('saves the trimmed key with no label, shows only the mask after, and never logs or toasts the key', () =>
    withPage(bootAccount(), async (page, consoleLines) => {
      await mountKeys(page);
      await typeKey(page, 'OpenAI', `  ${KEY} `);
      await answer(page, 'personalKeys.set', ok({ credential: 'openai', display_name: 'OpenAI', configured: true, endpoints: ['chat'] }));
      await keyRow(page, 'OpenAI').getByRole('button', { name: 'Test & save' }).click();
      await settle(page);
      const [set] = await requests(page, 'personalKeys.set');
      assert.deepEqual(set.args, { credential: 'openai', apiKey: KEY, label: null });
      assert.equal(await keyRow(page, 'OpenAI').locator('input').inputValue(), '•'.repeat(24));
      assert.match(await keyRow(page, 'OpenAI').innerText(), /Key active/);
      assert.deepEqual(await page.evaluate(() => window.__toasts), ['Key saved. Your agents are being updated.']);
      const inputs = await page.evaluate(() => [...document.querySelectorAll('input')].map((el) => el.value));
      assert.ok(!(await page.content()).includes(KEY));
      assert.ok(!inputs.some((value) => value.includes(KEY)));
      assert.ok(!consoleLines.some((line) => line.includes(KEY)));
    }));

  it('an empty draft only re-enters editing; removing toasts and reloads', () =>
    withPage(bootAccount(), async (page) => {
      await mountKeys(page);
      await typeKey(page, 'OpenAI', '   ');
      await keyRow(page, 'OpenAI').getByRole('button', { name: 'Test & save' }).click();
      await settle(page);
      assert.equal((await requests(page, 'personalKeys.set')).length, 0);
      assert.equal(await keyRow(page, 'OpenAI').getByRole('button', { name: 'Test & save' }).count(), 1);
      await answer(page, 'personalKeys.remove', ok(null));
      await answer(page, 'personalKeys.list', ok([{ ...keyRows()[1], configured: false }]));
      await keyRow(page, 'Anthropic').getByRole('button', { name: 'Remove' }).click();
      await settle(page);
      assert.deepEqual((await requests(page, 'personalKeys.remove')).map((r) => r.args), [{ credential: 'anthropic' }]);
      assert.equal((await requests(page, 'personalKeys.list')).length, 2);
      assert.deepEqual(await page.evaluate(() => window.__toasts), ['Key removed. Your agents are being updated.']);
      assert.match(await keyRow(page, 'Anthropic').innerText(), /No key/);
    }));

  // [reason, fix label, what the fix sends next]
  const failureCases = [
    ['signed_out', 'Sign in', ['session.login', 'personalKeys.list']],
    ['key_rejected', 'Re-enter key', []],
    ['not_offered', 'Refresh list', ['personalKeys.list']],
    ['upstream_down', 'Try again', ['personalKeys.set']],
  ];
  for (const [reason, fix, sends] of failureCases) {
    it(`a ${reason} failure offers "${fix}", which does its part`, () =>
      withPage(bootAccount(), async (page, consoleLines) => {
        await mountKeys(page);
        await typeKey(page, 'OpenAI', KEY);
        await answer(page, 'personalKeys.set', refused(`refused (${reason})`, reason));
        await answer(page, 'session.login', ok(null));
        await keyRow(page, 'OpenAI').getByRole('button', { name: 'Test & save' }).click();
        await settle(page);
        const block = keyRow(page, 'OpenAI').locator('[role="alert"]');
        assert.match(await block.innerText(), new RegExp(`Failed\\s+refused \\(${reason}\\)\\s+${fix}`));
        assert.deepEqual(await axeViolations(page), []);
        if (reason === 'signed_out') await saveScreenshot(page, 'personal-keys-failure');
        await page.evaluate(() => (window.__bridge.requests.length = 0));
        await block.getByRole('button', { name: fix }).click();
        await settle(page);
        assert.deepEqual(await page.evaluate(() => window.__bridge.requests.map((r) => r.cmd).filter((c) => c !== 'state.snapshot')), sends);
        if (reason === 'signed_out') {
          const [login] = await requests(page, 'session.login');
          assert.deepEqual(login.args, { gateway: fixtures['signed-in'].gateway_url, keep_signed_in: true });
        }
        if (reason === 'key_rejected') {
          assert.equal(await keyRow(page, 'OpenAI').locator('input').inputValue(), '');
          assert.equal(await keyRow(page, 'OpenAI').locator('[role="alert"]').count(), 0);
        }
        assert.ok(!consoleLines.some((line) => line.includes(KEY)));
      }));
  }

  it('a failed list shows the failure block for the whole section', () =>
    withPage(bootAccount(), async (page) => {
      await mountKeys(page, refused('no session', 'signed_out'));
      assert.match(await page.locator('nb-personal-keys [role="alert"]').innerText(), /Failed\s+no session\s+Sign in/);
      assert.equal(await page.locator('nb-personal-keys .nb-pk-row').count(), 0);
      assert.deepEqual(await axeViolations(page), []);
    }));
});
