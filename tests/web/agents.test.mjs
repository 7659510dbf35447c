// The Agents tab in chromium: the rows of every verdict state, the banners and pills, the action
// dispatcher with its repair sequence and approval watch, the drawer in detail and add mode, the
// model filter, removal and the Cowork picker, against the fixture program's agent scenarios.
// Timers run on the page's fake clock.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import {
  answerLate,
  axeViolations,
  browserSuite,
  catalogReady,
  failReply as fail,
  loadFixtures,
  okReply as ok,
  recordToasts,
  saveScreenshot,
} from './support/harness.mjs';

const suite = browserSuite();
const { withPage } = suite;
let fixtures;

before(() => {
  fixtures = loadFixtures();
});

const kAgentsHostile = '<img src=x onerror="window.__pwned=1"> \'quoted\' & "double"';
const bootAgents = (name = 'agents') => ({ answers: { 'state.snapshot': ok(fixtures[name]) }, after: recordToasts });

async function settleAgents(page) {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    await page.clock.runFor(20);
  }
}

// The shell on the Agents tab with the catalog in.
async function openAgents(page) {
  await catalogReady(page);
  await page.evaluate(async () => {
    document.body.classList.remove('is-setup-mode');
    const { activateRailTab } = await import('/assets/js/utils/rail-tabs.js');
    activateRailTab('agents');
  });
  await settleAgents(page);
}

const answer = (page, table) =>
  page.evaluate((rows) => {
    for (const [cmd, payload] of Object.entries(rows)) window.__bridge.answer(cmd, payload);
  }, table);
const sentCalls = (page) =>
  page.evaluate(() => window.__bridge.requests.filter((r) => r.cmd !== 'state.snapshot').map((r) => [r.cmd, r.args]));
const clearSent = (page) => page.evaluate(() => (window.__bridge.requests.length = 0));
const toasts = (page) => page.evaluate(() => window.__toasts);
const clearToasts = (page) => page.evaluate(() => (window.__toasts.length = 0));
const emit = (page, channel, payload) => page.evaluate(([c, p]) => window.__ostrel.emit(c, p), [channel, payload]);

const rowTexts = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('nb-hosts-list nb-agent-row')].map((row) => ({
      id: row.getAttribute('data-host-id'),
      name: row.querySelector('.nb-agent-row__name').textContent,
      reason: row.querySelector('.nb-agent-row__reason').textContent,
      badge: row.querySelector('.nb-badge').textContent,
      badgeClass: row.querySelector('.nb-badge').className,
      actions: [...row.querySelectorAll('.nb-agent-row__action')].map((b) => `${b.className.includes('nb-btn-primary') ? '*' : ''}${b.textContent}`),
    })),
  );

const row = (page, id) => page.locator(`nb-agent-row[data-host-id="${id}"]`);
const drawer = (page) => page.locator('nb-agent-drawer');

// A copy of a scenario with some hosts changed: {id: fields merged into the entry}.
function withHosts(snapshot, changes) {
  const copy = structuredClone(snapshot);
  copy.host_apps = copy.host_apps.map((host) => (changes[host.id] ? { ...host, ...changes[host.id] } : host));
  return copy;
}
const verdict = (state, tone, reason, action = null, extra = {}) => ({
  state,
  tone,
  reason,
  action: action ? { code: action } : null,
  secondary_action: null,
  is_set_up: true,
  is_listed: true,
  is_installed: true,
  is_running: true,
  ...extra,
});

describe('agents list', () => {
  // [scenario, id, reason, badge, badge class, actions (* = primary style)]
  const stateCases = [
    ['agents', 'claude-code', 'Routed through Nimbrel Ostrel · checked just now', 'Working', 'ok', []],
    ['agents', 'claude-desktop', 'The profile is downloaded; approve it in the device-management settings.', 'Needs your approval', 'warn', ['*Open device management', 'Show profile file']],
    ['agents', 'codex', "Your organisation's model list changed (model, provider).", 'Needs update', 'warn', ['*Update']],
    ['agents', 'codex-cli', 'The app is gone, but its Nimbrel Ostrel settings were left behind.', 'Not installed', 'muted', ['*Remove leftover settings']],
    ['agents', 'opencode', 'Restart the app to pick up its new settings.', 'Ready', 'ok', ['Open']],
    ['agents', 'hermes', 'Nimbrel Ostrel has not set it up yet.', 'Not set up', 'warn', ['*Add']],
    ['agents-more', 'claude-code', 'Add your own key for OpenAI in Settings.', 'Needs attention', 'warn', ['*Add your key']],
    ['agents-more', 'claude-desktop', 'The approval window passed before the profile was approved. Offer it again.', 'Approval expired', 'muted', ['*Offer again']],
    ['agents-more', 'codex', 'Its settings are missing required keys: env.ANTHROPIC_BASE_URL', 'Needs administrator approval', 'warn', ['*Enrol']],
    ['agents-more', 'codex-cli', 'Restart the app to pick up its new settings.', 'Restart needed', 'warn', ['*Restart']],
    ['agents-more', 'opencode', 'The local proxy is not answering, so its requests cannot reach the gateway.', 'Not working', 'err', ['*Re-check']],
    ['agents-more', 'opencode-cli', 'Not checked yet.', 'Checking…', 'muted', []],
  ];
  for (const scenario of ['agents', 'agents-more']) {
    it(`shows each listed host of "${scenario}" with its state, reason and actions, in snapshot order`, () =>
      withPage(bootAgents(scenario), async (page) => {
        await openAgents(page);
        const expected = stateCases
          .filter((c) => c[0] === scenario)
          .map(([, id, reason, badge, kind, actions]) => ({ id, reason, badge, badgeClass: `nb-badge nb-badge--${kind}`, actions }));
        const shown = (await rowTexts(page)).map(({ id, reason, badge, badgeClass, actions }) => ({ id, reason, badge, badgeClass, actions }));
        assert.deepEqual(shown, expected);
      }));
  }

  it('reads a host without a verdict as "checking" and compares the app state by its wire word', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      const out = await page.evaluate(async () => {
        const { statusOf, appStateOf } = await import('/assets/js/utils/host-actions.js');
        const health = (code) => ({ health: { app: { tone: 'warn', code } } });
        return {
          status: statusOf({ id: 'x' }),
          apps: [appStateOf(health('not-installed')), appStateOf(health('not_installed')), appStateOf(health('installed')), appStateOf({})],
          governedWithout: statusOf({ id: 'x', verdict: { state: 'working', tone: 'ok', reason: { code: 'governed', when_unix: null } } }).reason,
        };
      });
      assert.deepEqual(out.status, {
        state: 'checking',
        tone: 'unknown',
        label: 'Checking…',
        reason: 'Not checked yet.',
        action: null,
        secondary: null,
        isSetUp: false,
        isListed: false,
        isInstalled: false,
        isRunning: false,
      });
      assert.deepEqual(out.apps, ['not-installed', 'unknown', 'installed', 'unknown']);
      assert.equal(out.governedWithout, 'Routed through Nimbrel Ostrel.');
    }));

  it('lists no host whose verdict is not listed, and shows the empty state when none is', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      assert.ok(!(await rowTexts(page)).some((r) => r.id === 'opencode-cli'));
      const none = withHosts(fixtures.agents, Object.fromEntries(fixtures.agents.host_apps.map((h) => [h.id, { verdict: { ...h.verdict, is_listed: false } }])));
      await emit(page, 'state.changed', none);
      await settleAgents(page);
      assert.equal(await page.locator('nb-agent-row').count(), 0);
      const empty = page.locator('.nb-hosts-list__empty');
      assert.equal(await empty.locator('h3').textContent(), 'No agents yet');
      await empty.getByRole('button', { name: '+ Add agent' }).click();
      await settleAgents(page);
      assert.equal(await drawer(page).locator('#nb-agent-drawer-title').textContent(), 'Add an agent');
    }));

  it('changes nothing in the page for a probe that only moves the probe times, and patches only the row that changed', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      await row(page, 'codex').locator('.nb-agent-row__main').click();
      await settleAgents(page);
      await page.evaluate(() => {
        window.__mutations = [];
        const observer = new MutationObserver((records) => window.__mutations.push(...records.map((r) => `${r.type} ${r.target.nodeName}.${r.target.className}`)));
        for (const view of document.querySelectorAll('nb-hosts-list, nb-agent-drawer'))
          observer.observe(view, { subtree: true, childList: true, attributes: true, characterData: true });
      });
      const codex = fixtures.agents.host_apps.find((h) => h.id === 'codex');
      await emit(page, 'host.changed', { ...codex, health: { ...codex.health, probed_at_unix: codex.health.probed_at_unix + 30 } });
      const moved = structuredClone(fixtures.agents);
      for (const host of moved.host_apps) if (host.health) host.health.probed_at_unix += 30;
      moved.local_proxy.probed_at_unix += 30;
      moved.last_probe_at_unix += 30;
      await emit(page, 'state.changed', moved);
      await settleAgents(page);
      assert.deepEqual(await page.evaluate(() => window.__mutations), []);

      await emit(page, 'host.changed', { ...codex, display_name: 'Codex Desktop' });
      await settleAgents(page);
      const touched = await page.evaluate(() => window.__mutations);
      assert.ok(touched.length > 0);
      assert.equal(await row(page, 'codex').locator('.nb-agent-row__name').textContent(), 'Codex Desktop');
      assert.equal(await drawer(page).locator('#nb-agent-drawer-title').textContent(), 'Codex Desktop');
      assert.equal(await row(page, 'claude-code').locator('.nb-agent-row__name').textContent(), 'Claude Code');
    }));

  it('appends a host first seen in "host.changed" after the snapshot\'s hosts', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      const hermes = fixtures.agents.host_apps.find((h) => h.id === 'hermes');
      await emit(page, 'host.changed', { ...hermes, id: 'hermes-two', display_name: 'Second Hermes' });
      await settleAgents(page);
      const ids = (await rowTexts(page)).map((r) => r.id);
      assert.deepEqual(ids, ['claude-code', 'claude-desktop', 'codex', 'codex-cli', 'opencode', 'hermes', 'hermes-two']);
    }));

  it('leads the problem banner with the first waiting agent and counts the rest', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      const banner = page.locator('nb-hosts-list .nb-agents-banner');
      const bannerText = async () => [await banner.locator('.nb-agents-banner__title').textContent(), await banner.locator('.nb-agents-banner__detail').textContent()];
      const ready = verdict('working', 'ok', { code: 'governed', when_unix: null });
      // Two waiting: the approval first in list order, then Hermes.
      await emit(page, 'state.changed', withHosts(fixtures.agents, { codex: { verdict: ready } }));
      await settleAgents(page);
      assert.deepEqual(await bannerText(), [
        'Claude Desktop needs your approval',
        'The profile is downloaded; approve it in the device-management settings. · 1 more agent needs you',
      ]);
      // Only Hermes waits: no count, its own title.
      await emit(page, 'state.changed', withHosts(fixtures.agents, { codex: { verdict: ready }, 'claude-desktop': { verdict: ready } }));
      await settleAgents(page);
      assert.deepEqual(await bannerText(), ['Hermes is not set up', 'Nimbrel Ostrel has not set it up yet.']);
      // A warn verdict without an action does not wait on the user.
      await emit(page, 'state.changed', withHosts(fixtures.agents, { codex: { verdict: ready }, 'claude-desktop': { verdict: ready }, hermes: { verdict: { ...ready, state: 'attention', tone: 'warn' } } }));
      await settleAgents(page);
      assert.equal(await banner.count(), 0);
    }));

  it('runs the banner\'s action once at a time and reports it', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      const button = page.locator('nb-hosts-list .nb-agents-banner button');
      await button.click();
      await settleAgents(page);
      assert.equal(await button.textContent(), 'Working…');
      assert.equal(await button.isDisabled(), true);
      await page.evaluate(() => document.querySelector('nb-hosts-list .nb-agents-banner button').click());
      const sent = (await sentCalls(page)).filter(([cmd]) => cmd === 'agent.openDeviceManagement');
      assert.equal(sent.length, 1);
      await answerLate(page, 'agent.openDeviceManagement', ok({}));
      await settleAgents(page);
      assert.equal(await button.textContent(), 'Open device management');
      assert.deepEqual((await toasts(page)).map((t) => t.message), [
        'Device management opened. Approve the profile there; Nimbrel Ostrel checks again every few seconds.',
      ]);
    }));

  it('removes leftover settings of an agent that is not installed from its row, once at a time', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      const button = row(page, 'codex-cli').getByRole('button', { name: 'Remove leftover settings' });
      await button.click();
      await settleAgents(page);
      await page.evaluate(() => document.querySelector('nb-agent-row[data-host-id="codex-cli"] .nb-agent-row__action').click());
      assert.deepEqual(await sentCalls(page), [['agent.uninstall', { hostId: 'codex-cli' }]]);
      assert.equal(await row(page, 'codex-cli').locator('.nb-agent-row__action').textContent(), 'Working…');
      await answerLate(page, 'agent.uninstall', ok({ removed: true }));
      await settleAgents(page);
      assert.deepEqual(await toasts(page), [{ message: 'Leftover settings of Codex CLI removed.', kind: 'success' }]);
      assert.equal(await row(page, 'codex-cli').locator('.nb-agent-row__action').textContent(), 'Remove leftover settings');
    }));

  it('renders host names and reasons holding markup as text', () =>
    withPage(bootAgents('hostile'), async (page) => {
      await openAgents(page);
      const rows = await rowTexts(page);
      assert.ok(rows.length >= 2);
      for (const shown of rows) {
        assert.equal(shown.name, kAgentsHostile);
        assert.equal(shown.reason, `Its settings could not be checked: ${kAgentsHostile}`);
      }
      assert.equal(await page.locator('.nb-agents-banner__title').textContent(), `${kAgentsHostile} needs attention`);
      await row(page, 'codex').locator('.nb-agent-row__main').click();
      await settleAgents(page);
      assert.equal(await drawer(page).locator('#nb-agent-drawer-title').textContent(), kAgentsHostile);
      await drawer(page).locator('.nb-agent-tech summary').first().click();
      assert.equal(await page.evaluate(() => document.querySelectorAll('nb-hosts-list img, nb-agent-drawer img').length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    }));

  it('re-checks the proxy and every verifiable listed host at once, and waits for all of them', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      await emit(page, 'state.changed', withHosts(fixtures.agents, { codex: { can_verify: false } }));
      await settleAgents(page);
      const button = page.locator('nb-hosts-list').getByRole('button', { name: 'Re-check all' });
      await button.click();
      await settleAgents(page);
      assert.deepEqual(await sentCalls(page), [
        ['host.proxy.probe', {}],
        ['host.probe', { hostId: 'claude-code' }],
        ['host.probe', { hostId: 'claude-desktop' }],
        ['host.probe', { hostId: 'codex-cli' }],
        ['host.probe', { hostId: 'opencode' }],
        ['host.probe', { hostId: 'hermes' }],
      ]);
      assert.equal(await button.isDisabled(), true);
      await page.evaluate(() => {
        for (const request of window.__bridge.requests) {
          const reply = request.args.hostId === 'opencode' ? { ok: false, error: { scope: 'host', code: 'internal', message: 'probe crashed' } } : { ok: true, value: {} };
          if (request.cmd !== 'host.probe' || request.args.hostId !== 'hermes') window.__ostrel.reply(request.mount, request.id, reply);
        }
      });
      await settleAgents(page);
      assert.equal(await button.isDisabled(), true, 'one probe still runs');
      await page.evaluate(() => {
        const request = window.__bridge.requests.find((r) => r.args.hostId === 'hermes');
        window.__ostrel.reply(request.mount, request.id, { ok: true, value: {} });
      });
      await settleAgents(page);
      assert.equal(await button.isDisabled(), false);
      assert.deepEqual((await toasts(page)).map((t) => t.message), ['Re-check all: probe crashed']);
    }));

  it('shows the three status pills, each opening the Status tab', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      const group = page.getByRole('group', { name: 'Connection status' });
      assert.deepEqual(await group.getByRole('button').allTextContents(), ['Signed in as ada@example.com', 'Local proxy up · 2 ms', 'Session valid for 1 hour']);
      const short = { ...fixtures.agents, token: { tone: 'warn', code: 'expiring' }, cached_token: { ttl_seconds: 300, length: 40 } };
      short.local_proxy = { ...short.local_proxy, state: 'http-error', http_status: 502, verdict: { tone: 'err', code: 'http-error' } };
      await emit(page, 'state.changed', short);
      await settleAgents(page);
      assert.deepEqual(await group.getByRole('button').allTextContents(), ['Signed in as ada@example.com', 'Local proxy error · HTTP 502', 'Session expires in 5 minutes']);
      const bare = { ...fixtures.agents, identity: null, token: null, local_proxy: null, cached_token: null };
      await emit(page, 'state.changed', bare);
      await settleAgents(page);
      assert.deepEqual(await group.getByRole('button').allTextContents(), ['Not signed in', 'Local proxy not checked', 'No session token']);
      await group.getByRole('button').nth(1).click();
      await settleAgents(page);
      assert.equal(await page.locator('#nb-panel-status').isVisible(), true);
    }));

  it('shows a failed sync with its summary or the generic text, retries it, and clears on other progress', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      const banner = page.locator('nb-sync-banner .nb-sync-banner');
      await emit(page, 'sync.progress', { failed: true, summary: 'gateway answered 502' });
      await settleAgents(page);
      assert.deepEqual(await banner.locator('strong, span').allTextContents(), ['Sync failed', 'gateway answered 502']);
      await answer(page, { sync: ok({}) });
      await banner.getByRole('button', { name: 'Retry sync' }).click();
      await settleAgents(page);
      assert.deepEqual(await sentCalls(page), [['sync', {}]]);
      await emit(page, 'sync.progress', { failed: true });
      await settleAgents(page);
      assert.equal(await banner.locator('.nb-sync-banner__detail').textContent(), 'The last sync did not finish. Retry, or open Status for the reason.');
      await emit(page, 'sync.progress', { failed: false, detail: 'writing settings' });
      await settleAgents(page);
      assert.equal(await banner.count(), 0);
    }));

  it('sums the agents up in the overall badge: gateway first, then the fleet record of its scope', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      const out = await page.evaluate(async () => {
        const { overallBadge } = await import('/assets/js/components/nb-overall-badge.js');
        const settled = { tone: 'ok', code: 'reachable', settled: true, latency_ms: 20 };
        const fleet = (total, state, headline) => ({ total, state, headline });
        const cases = [
          [{ gateway_status: { tone: 'probing', code: 'probing', settled: false } }, 'set-up'],
          [{ gateway_status: { tone: 'err', code: 'unreachable', settled: true, reason: 'refused' } }, 'set-up'],
          [{ gateway_status: settled, agent_fleet: null }, 'set-up'],
          [{ gateway_status: settled, agent_fleet: { set_up: fleet(0, 'ok', 'none-set-up'), all: fleet(3, 'ok', 'all-working') } }, 'set-up'],
          [{ gateway_status: settled, agent_fleet: { set_up: fleet(2, 'ok', 'all-working'), all: fleet(0, 'unknown', 'none-enabled') } }, null],
          [{ gateway_status: settled, agent_fleet: { set_up: fleet(2, 'err', 'not-working'), all: fleet(2, 'warn', 'needs-attention') } }, 'set-up'],
          [{ gateway_status: settled, agent_fleet: { set_up: fleet(2, 'warn', 'needs-attention'), all: fleet(2, 'warn', 'needs-attention') } }, 'all'],
          [{ gateway_status: settled, agent_fleet: { set_up: fleet(2, 'unknown', null), all: fleet(2, 'unknown', null) } }, 'set-up'],
        ];
        return cases.map(([snapshot, scope]) => overallBadge(snapshot, scope));
      });
      assert.deepEqual(out, [
        { kind: 'muted', text: 'Checking…' },
        { kind: 'err', text: 'Gateway unreachable' },
        { kind: 'muted', text: 'No agent set up' },
        { kind: 'muted', text: 'No agent set up' },
        { kind: 'muted', text: 'No agent enabled' },
        { kind: 'err', text: 'Agents not working' },
        { kind: 'warn', text: 'Some agents need attention' },
        { kind: 'muted', text: 'checking…' },
      ]);
      assert.equal(await page.locator('nb-hosts-list nb-overall-badge').getAttribute('scope'), 'set-up');
      assert.equal(await page.locator('nb-hosts-list nb-overall-badge').textContent(), 'Some agents need attention');
    }));

  it('passes axe on the list with its banners, and is shot', () =>
    withPage(bootAgents(), async (page) => {
      await page.setViewportSize({ width: 1200, height: 900 });
      await openAgents(page);
      await emit(page, 'sync.progress', { failed: true, summary: 'gateway answered 502' });
      await settleAgents(page);
      assert.deepEqual(await axeViolations(page), []);
      await saveScreenshot(page, 'agents-list');
      await page.evaluate(() => (document.documentElement.dataset.theme = 'dark'));
      await settleAgents(page);
      assert.deepEqual(await axeViolations(page), [], 'dark');
      await saveScreenshot(page, 'agents-list-dark');
    }));
});

// Opens the drawer from a row's main button.
async function openDetail(page, id) {
  await row(page, id).locator('.nb-agent-row__main').click();
  await settleAgents(page);
}
const drawerButtons = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('nb-agent-drawer [data-key="actions"] button')].map((b) => `${b.className.includes('nb-btn-primary') ? '*' : ''}${b.textContent}`),
  );
const focusedIn = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return { drawer: !!el.closest('nb-agent-drawer'), text: el.textContent, className: el.className };
  });
describe('agent drawer', () => {
  it('opens as a labelled modal with focus on its close button, traps Tab, and closes by Escape, ✕ and the scrim with focus back on the opener', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      for (const closeBy of ['Escape', '✕', 'scrim']) {
        await openDetail(page, 'codex');
        const dialog = drawer(page).getByRole('dialog', { name: 'Codex' });
        assert.equal(await dialog.getAttribute('aria-modal'), 'true');
        assert.deepEqual(await focusedIn(page), { drawer: true, text: '✕', className: 'nb-agent-drawer__close' });
        assert.equal(await page.evaluate(() => document.body.classList.contains('is-drawer-open') && document.querySelector('main').inert), true);
        for (let i = 0; i < 40; i++) await page.keyboard.press(i % 7 ? 'Tab' : 'Shift+Tab');
        assert.equal((await focusedIn(page)).drawer, true, 'Tab stays in the drawer');
        if (closeBy === 'Escape') await page.keyboard.press('Escape');
        else if (closeBy === '✕') await drawer(page).getByRole('button', { name: 'Close' }).click();
        else await page.mouse.click(20, 400);
        await settleAgents(page);
        assert.equal(await drawer(page).locator('.nb-drawer').count(), 0, closeBy);
        const back = await page.evaluate(() => ({
          opener: document.activeElement.closest('nb-agent-row')?.getAttribute('data-host-id'),
          inert: document.querySelector('main').inert,
          open: document.body.classList.contains('is-drawer-open'),
        }));
        assert.deepEqual(back, { opener: 'codex', inert: false, open: false }, closeBy);
      }
    }));

  it('shows the gone view when its host leaves the list, still closing by Escape and the scrim', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      const without = { ...fixtures.agents, host_apps: fixtures.agents.host_apps.filter((h) => h.id !== 'codex') };
      for (const closeBy of ['Escape', 'scrim']) {
        await emit(page, 'state.changed', fixtures.agents);
        await settleAgents(page);
        await openDetail(page, 'codex');
        await emit(page, 'state.changed', without);
        await settleAgents(page);
        assert.equal(await drawer(page).locator('#nb-agent-drawer-title').textContent(), 'Agent not available');
        assert.equal(await drawer(page).locator('.nb-agent-drawer__lede').textContent(), 'This agent is no longer listed on this computer.');
        if (closeBy === 'Escape') await page.keyboard.press('Escape');
        else await page.mouse.click(20, 400);
        await settleAgents(page);
        assert.equal(await drawer(page).locator('.nb-drawer').count(), 0, closeBy);
      }
    }));

  // [host, changes, buttons (* = primary), explainers]
  const buttonCases = [
    ['claude-code', {}, ['Open', 'Repair', 'Re-check', 'Show config file'], []],
    ['claude-desktop', {}, ['*Open device management', 'Show profile file', 'Open', 'Repair', 'Re-check', 'Show config file'], []],
    ['codex', {}, ['*Update', 'Open', 'Re-check', 'Show config file'], ["Its settings are out of date. Update rewrites them from your organisation's latest configuration."]],
    ['codex-cli', {}, ['*Remove leftover settings', 'Repair', 'Re-check', 'Show config file'], []],
    ['opencode', {}, ['Open', 'Repair', 'Re-check', 'Show config file'], []],
    ['codex', { verdict: verdict('down', 'err', { code: 'unverifiable', detail: 'x' }, 'repair') }, ['*Repair', 'Open', 'Re-check', 'Show config file'], ['Its settings are damaged or missing. Repair writes them again.']],
    ['codex', { verdict: verdict('down', 'err', { code: 'proxy-down', probe: 'refused' }, 'verify'), can_open: false, can_repair: false, can_open_config: false }, ['*Re-check'], []],
  ];
  it('offers the recommended action first, then Open, Repair, Re-check and Show config file as they apply', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      for (const [id, changes, buttons, explainers] of buttonCases) {
        await emit(page, 'state.changed', withHosts(fixtures.agents, { [id]: changes }));
        await settleAgents(page);
        await page.evaluate((hostId) => document.querySelector('nb-agent-drawer').open('detail', hostId, null), id);
        await settleAgents(page);
        assert.deepEqual(await drawerButtons(page), buttons, `${id} ${JSON.stringify(changes)}`);
        assert.deepEqual(await drawer(page).locator('.nb-agent-drawer__warning').allTextContents(), explainers, id);
        await page.keyboard.press('Escape');
      }
    }));

  it('runs one action at a time in the drawer, and keeps its Escape from the rest of the page', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      await page.evaluate(() => {
        window.__escapes = 0;
        document.addEventListener('keydown', (event) => (window.__escapes += event.key === 'Escape' ? 1 : 0));
      });
      await openDetail(page, 'codex');
      await drawer(page).locator('[data-key="actions"]').getByRole('button', { name: 'Update' }).click();
      await settleAgents(page);
      assert.deepEqual(await drawerButtons(page), ['*Working…', 'Open', 'Re-check', 'Show config file']);
      assert.deepEqual(await drawer(page).locator('[data-key="actions"] button').evaluateAll((bs) => bs.map((b) => b.disabled)), [true, true, true, true]);
      await page.evaluate(() => document.querySelector('nb-agent-drawer [data-code="verify"]').click());
      assert.deepEqual(await sentCalls(page), [['host.profile.generate', { hostId: 'codex' }]]);
      await answerLate(page, 'host.profile.generate', fail('no manifest'));
      await settleAgents(page);
      assert.deepEqual(await toasts(page), [{ message: 'Update: generate failed: no manifest', kind: 'error' }]);
      assert.deepEqual(await drawerButtons(page), ['*Update', 'Open', 'Re-check', 'Show config file']);
      await page.keyboard.press('Escape');
      await settleAgents(page);
      assert.equal(await drawer(page).locator('.nb-drawer').count(), 0);
      assert.equal(await page.evaluate(() => window.__escapes), 0);
    }));

  it('warns about a session token under ten minutes only for an agent that is set up', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      await emit(page, 'state.changed', { ...fixtures.agents, cached_token: { ttl_seconds: 599, length: 40 } });
      await settleAgents(page);
      await openDetail(page, 'claude-code');
      assert.deepEqual(await drawer(page).locator('.nb-agent-drawer__warning').allTextContents(), [
        'The session token expires in 10 minutes; Nimbrel Ostrel renews it on the next check.',
      ]);
      await page.keyboard.press('Escape');
      await openDetail(page, 'hermes');
      assert.equal(await drawer(page).locator('.nb-agent-drawer__warning').count(), 0);
      await page.keyboard.press('Escape');
      await emit(page, 'state.changed', { ...fixtures.agents, cached_token: { ttl_seconds: 600, length: 40 } });
      await settleAgents(page);
      await openDetail(page, 'claude-code');
      assert.equal(await drawer(page).locator('.nb-agent-drawer__warning').count(), 0);
    }));

  it('shows health, models, the Cowork organisation and the technical detail of a host', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      await openDetail(page, 'claude-code');
      const health = await drawer(page).locator('.nb-agent-health__row').allInnerTexts();
      assert.deepEqual(health.map((t) => t.replace(/\s+/g, ' ')), [
        'Configuration profile Installed',
        'Application Installed',
        'Process running',
        'Models in its config model-a',
      ]);
      assert.equal(await drawer(page).locator('.nb-agent-models summary').textContent(), '2 compatible models');
      assert.deepEqual(await drawer(page).locator('.nb-agent-models li').allTextContents(), ['claude-sonnet', 'claude-haiku']);
      assert.equal(await drawer(page).locator('.nb-agent-cowork__org').getAttribute('title'), '/home/user/.config/Claude/cowork/org-1');
      assert.equal((await drawer(page).locator('.nb-agent-cowork p').textContent()).trim(), 'Example Org · chosen by you');
      await drawer(page).locator('.nb-agent-tech > summary').click();
      const tech = (await drawer(page).locator('.nb-agent-tech__rows > div').allInnerTexts()).map((t) => t.replace(/\s+/g, ' '));
      assert.deepEqual(tech, [
        'Agent kind Command-line tool',
        'Config format json',
        'Install action Set up',
        'Last generated profile /home/user/.claude/settings.json (2.1 KB)',
        'Profile id profile-1',
        'Payload id payload-1',
      ]);
      await page.keyboard.press('Escape');
      // Codex: models not checked; its process names and a read error of its written models.
      const codex = fixtures.agents.host_apps.find((h) => h.id === 'codex');
      await emit(page, 'host.changed', {
        ...codex,
        health: { ...codex.health, host_processes: ['codex', 'codex-helper'], inference_models: [], inference_models_error: 'config.toml: bad table', missing_required: ['model'] , profile: { tone: 'warn', code: 'partial' } },
      });
      await settleAgents(page);
      await openDetail(page, 'codex');
      const rows = (await drawer(page).locator('.nb-agent-health__row').allInnerTexts()).map((t) => t.replace(/\s+/g, ' '));
      assert.deepEqual(rows, [
        'Configuration profile Incomplete: missing model',
        'Application Installed',
        'Process running (codex, codex-helper)',
        'Models in its config config.toml: bad table',
        'Missing required keys model',
      ]);
      assert.equal(await drawer(page).locator('[data-key="models"] p').textContent(), 'Models not checked yet.');
      await drawer(page).locator('[data-key="models"]').getByRole('button', { name: 'Re-check' }).click();
      await settleAgents(page);
      assert.deepEqual(await sentCalls(page), [['host.probe', { hostId: 'codex' }]]);
    }));

  it('keeps a saved tag that is not a surface when saving the model filter, sends [] for all and null for reset', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      await openDetail(page, 'claude-code');
      const filter = drawer(page).locator('.nb-agent-filter');
      const boxes = () => filter.locator('input').evaluateAll((inputs) => inputs.map((i) => `${i.dataset.surface}=${i.checked}`));
      const save = filter.getByRole('button', { name: 'Save filter' });
      assert.deepEqual(await boxes(), ['all=false', 'claude=true', 'openai=false', 'gemini=false']);
      assert.equal(await save.isDisabled(), true);
      assert.equal(await filter.locator('.nb-agent-filter__unsaved').count(), 0);
      await filter.getByLabel('OpenAI models').check();
      await settleAgents(page);
      assert.equal(await filter.locator('.nb-agent-filter__unsaved').textContent(), 'Unsaved changes.');
      await save.click();
      await settleAgents(page);
      assert.equal(await save.isDisabled(), true, 'disabled while the call runs');
      assert.equal(await filter.getByRole('button', { name: 'Reset to default' }).isDisabled(), true);
      await answerLate(page, 'host.model-filter.set', ok({}));
      await settleAgents(page);
      assert.equal(await filter.locator('.nb-agent-filter__unsaved').count(), 0);
      await filter.getByLabel('All models').check();
      await settleAgents(page);
      assert.deepEqual(await boxes(), ['all=true', 'claude=false', 'openai=false', 'gemini=false']);
      await answer(page, { 'host.model-filter.set': ok({}) });
      await save.click();
      await settleAgents(page);
      await filter.getByRole('button', { name: 'Reset to default' }).click();
      await settleAgents(page);
      assert.deepEqual(await sentCalls(page), [
        ['host.model-filter.set', { hostId: 'claude-code', protocols: ['claude', 'openai', 'bedrock'] }],
        ['host.model-filter.set', { hostId: 'claude-code', protocols: [] }],
        ['host.model-filter.set', { hostId: 'claude-code', protocols: null }],
      ]);
      assert.deepEqual((await toasts(page)).map((t) => t.message), ['Model filter saved.', 'Model filter saved.', 'Model filter reset to default.']);
      await answer(page, { 'host.model-filter.set': fail('store is read-only') });
      await filter.getByLabel('Gemini models').check();
      await save.click();
      await settleAgents(page);
      assert.equal((await toasts(page)).at(-1).message, 'Save filter: store is read-only');
      assert.equal(await filter.locator('.nb-agent-filter__unsaved').count(), 1, 'a failed save keeps the draft');
    }));

  // [reply, toast, kind, drawer still open]
  const removeCases = [
    [ok({ removed: true }), 'Claude Code removed.', 'success', false],
    [ok({ removed: false, instruction: 'Delete ~/.claude/settings.json by hand.' }), 'Claude Code needs one more step to be removed: Delete ~/.claude/settings.json by hand.', 'info', true],
    [ok({ removed: false }), 'Nothing of Claude Code was left to remove.', 'info', true],
    [fail('permission denied'), 'Remove agent: permission denied', 'error', true],
  ];
  it('removes an agent after confirmation, with its three outcomes and a failure', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      for (const [reply, message, kind, stays] of removeCases) {
        await clearToasts(page);
        await openDetail(page, 'claude-code');
        const section = drawer(page).locator('[data-key="remove"]');
        await section.getByRole('button', { name: 'Remove agent' }).click();
        await settleAgents(page);
        assert.equal(await section.locator('.nb-agent-drawer__confirm').textContent(), 'Remove Claude Code from Nimbrel Ostrel?');
        await section.getByRole('button', { name: 'Keep it' }).click();
        await settleAgents(page);
        assert.equal(await section.locator('.nb-agent-drawer__confirm').count(), 0);
        await section.getByRole('button', { name: 'Remove agent' }).click();
        await answer(page, { 'agent.uninstall': reply });
        await section.getByRole('button', { name: 'Remove it' }).click();
        await settleAgents(page);
        assert.deepEqual(await toasts(page), [{ message, kind }]);
        assert.equal(await drawer(page).locator('.nb-drawer').count(), stays ? 1 : 0, message);
        if (stays) await page.keyboard.press('Escape');
      }
      const sent = (await sentCalls(page)).filter(([cmd]) => cmd === 'agent.uninstall');
      assert.deepEqual(sent, removeCases.map(() => ['agent.uninstall', { hostId: 'claude-code' }]));
      // Not set up: nothing to remove.
      await openDetail(page, 'hermes');
      assert.equal(await drawer(page).locator('[data-key="remove"]').count(), 0);
    }));

  it('lists every host in add mode with what can be done for it, one action at a time', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      await page.locator('nb-hosts-list').getByRole('button', { name: '+ Add agent' }).click();
      await settleAgents(page);
      const items = () =>
        page.evaluate(() =>
          [...document.querySelectorAll('nb-agent-drawer .nb-agent-add__item')].map((item) => [
            item.dataset.key,
            item.querySelector('.nb-agent-add__kind').textContent,
            item.querySelector('.nb-agent-add__note').textContent,
            [...item.querySelectorAll('.nb-agent-add__control > *')].map((c) => c.textContent),
          ]),
        );
      assert.equal(await drawer(page).getByRole('dialog').getAttribute('aria-labelledby'), 'nb-agent-drawer-title');
      assert.equal(await drawer(page).locator('#nb-agent-drawer-title').textContent(), 'Add an agent');
      assert.deepEqual(await items(), [
        ['claude-code', 'Command-line tool', 'Coding agent', ['Added']],
        ['claude-desktop', 'Desktop app', 'Coding agent', ['Add']],
        ['codex', 'Desktop app', 'Coding agent', ['Added']],
        ['codex-cli', 'Command-line tool', 'The app is not installed on this computer.', ['Download ↗', 'Turn off']],
        ['opencode', 'Desktop app', 'Coding agent', ['Added']],
        ['opencode-cli', 'Command-line tool', 'The app is not installed on this computer.', ['Download ↗', 'Turn off']],
        ['hermes', 'Command-line tool', 'Coding agent', ['Add']],
      ]);
      // The fixture's hosts are gated by a finished sync: no provisional note.
      assert.equal(await drawer(page).locator('.nb-agent-drawer__muted').count(), 0);
      await answer(page, { 'host.enabled.set': ok({}), openExternalUrl: ok({}) });
      const add = drawer(page).locator('[data-key="hermes"]').getByRole('button', { name: 'Add' });
      await add.click();
      await settleAgents(page);
      assert.equal(await drawer(page).locator('[data-key="hermes"] button').textContent(), 'Working…');
      assert.equal(await drawer(page).locator('[data-key="codex-cli"]').getByRole('button', { name: 'Turn off' }).isDisabled(), true);
      await answerLate(page, 'host.profile.generate', ok({ path: '/home/user/.hermes/config.yaml' }));
      await settleAgents(page);
      await answerLate(page, 'host.profile.install', ok({ warnings: [] }));
      await settleAgents(page);
      await answerLate(page, 'host.probe', ok({}));
      await settleAgents(page);
      await drawer(page).locator('[data-key="opencode-cli"]').getByRole('button', { name: 'Turn off' }).click();
      await settleAgents(page);
      await drawer(page).locator('[data-key="codex-cli"]').getByRole('button', { name: 'Download ↗' }).click();
      await settleAgents(page);
      assert.deepEqual(await sentCalls(page), [
        ['host.profile.generate', { hostId: 'hermes' }],
        ['host.profile.install', { hostId: 'hermes', path: '/home/user/.hermes/config.yaml' }],
        ['host.probe', { hostId: 'hermes' }],
        ['host.enabled.set', { hostId: 'opencode-cli', enabled: false }],
        ['openExternalUrl', { url: 'https://example.com/download/codex-cli' }],
      ]);
      assert.deepEqual((await toasts(page)).map((t) => t.message), [
        'Hermes added — profile written to /home/user/.hermes/config.yaml.',
        'OpenCode CLI turned off on this computer.',
      ]);
      // Before the first sync the list is provisional.
      await emit(page, 'state.changed', { ...fixtures.agents, hosts_gated: false });
      await settleAgents(page);
      assert.equal(await drawer(page).locator('.nb-agent-drawer__muted').textContent(), 'The list may change once your organisation\'s settings are synced.');
    }));
});

describe('host actions', () => {
  // [generate reply, install reply, probe reply, toast]
  const repairCases = [
    [fail('no manifest'), null, null, 'Update: generate failed: no manifest'],
    [ok({}), null, null, 'Update: generate failed: generate did not return a path'],
    [ok({ path: '/p/codex.toml' }), fail('file is read-only'), null, 'Update: install failed: file is read-only'],
    [ok({ profile_path: '/p/codex.toml' }), ok({}), fail('probe timed out'), 'Codex updated.'],
    [ok({ path: '/p/codex.toml' }), ok({ warnings: ['Restart Codex.', 'A backup was kept.'] }), ok({}), 'Restart Codex. A backup was kept.'],
  ];
  it('repairs in three calls, names the stage that failed, and does not fail on the closing probe', () =>
    withPage(bootAgents(), async (page, consoleLines) => {
      await openAgents(page);
      for (const [generated, installed, probed, message] of repairCases) {
        await clearSent(page);
        await clearToasts(page);
        await answer(page, { 'host.profile.generate': generated, ...(installed ? { 'host.profile.install': installed } : {}), ...(probed ? { 'host.probe': probed } : {}) });
        await row(page, 'codex').getByRole('button', { name: 'Update' }).click();
        await settleAgents(page);
        const expected = [['host.profile.generate', { hostId: 'codex' }]];
        if (installed) expected.push(['host.profile.install', { hostId: 'codex', path: '/p/codex.toml' }]);
        if (probed) expected.push(['host.probe', { hostId: 'codex' }]);
        assert.deepEqual(await sentCalls(page), expected, message);
        assert.deepEqual((await toasts(page)).map((t) => t.message), [message]);
        await page.evaluate(() => window.__bridge.answers.clear());
      }
      assert.ok(consoleLines.some((line) => line.includes('probe timed out')), 'the failing probe is logged');
      const stage = await page.evaluate(async () => {
        const { repairHost } = await import('/assets/js/utils/host-actions.js');
        window.__bridge.answer('host.profile.generate', { ok: true, value: { path: '/p' } });
        window.__bridge.answer('host.profile.install', { ok: false, error: { scope: 'host', code: 'internal', message: 'nope' } });
        return repairHost('codex').then(
          () => null,
          (error) => [error.stage, error.message],
        );
      });
      assert.deepEqual(stage, ['install', 'install failed: nope']);
    }));

  // [code, command sent, success toast]
  const dispatchCases = [
    ['show-profile-file', ['agent.revealProfile', { hostId: 'codex' }], null],
    ['restart', ['agent.restart', { hostId: 'codex' }], 'Codex restarted.'],
    ['verify', ['host.probe', { hostId: 'codex' }], 'Codex checked.'],
    ['open', ['agent.open', { hostId: 'codex' }], null],
    ['enrol', ['agent.enrol', { hostId: 'codex' }], 'Codex now routes through Nimbrel Ostrel.'],
    ['download', ['openExternalUrl', { url: 'https://example.com/download/codex' }], null],
    ['no-such-action', null, null],
  ];
  it('dispatches each action code to its command and success line, and a failure to an error toast named after it', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      const codex = fixtures.agents.host_apps.find((h) => h.id === 'codex');
      for (const [code, command, line] of dispatchCases) {
        await clearSent(page);
        await clearToasts(page);
        if (command) await answer(page, { [command[0]]: ok({}) });
        const outcome = await page.evaluate(
          async ([c, host]) => (await import('/assets/js/utils/host-actions.js')).performHostAction(c, host).then((r) => r.ok),
          [code, codex],
        );
        assert.equal(outcome, true, code);
        assert.deepEqual(await sentCalls(page), command ? [command] : [], code);
        assert.deepEqual((await toasts(page)).map((t) => t.message), line ? [line] : [], code);
      }
      await clearToasts(page);
      await answer(page, { 'agent.restart': fail('not running') });
      await page.evaluate(async (host) => (await import('/assets/js/utils/host-actions.js')).performHostAction('restart', host), codex);
      assert.deepEqual(await toasts(page), [{ message: 'Restart: not running', kind: 'error' }]);
      await clearSent(page);
      await page.evaluate(async (host) => (await import('/assets/js/utils/host-actions.js')).performHostAction('verify', { ...host, id: '' }), codex);
      await page.evaluate(async (host) => (await import('/assets/js/utils/host-actions.js')).performHostAction('download', { ...host, download_url: '' }), codex);
      assert.deepEqual(await sentCalls(page), []);
    }));

  it('watches for the approval every three seconds, stopping once the host is set up or after 60 tries', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      const desktop = fixtures.agents.host_apps.find((h) => h.id === 'claude-desktop');
      const probes = async () => (await sentCalls(page)).filter(([cmd]) => cmd === 'host.probe').length;
      await answer(page, { 'agent.openDeviceManagement': ok({}), 'host.probe': ok({ snapshot: desktop }) });
      await row(page, 'claude-desktop').getByRole('button', { name: 'Open device management' }).click();
      await settleAgents(page);
      assert.equal(await probes(), 0);
      // The click's settling ran 60 ms of the first wait.
      await page.clock.runFor(2900);
      assert.equal(await probes(), 0);
      await page.clock.runFor(40);
      await settleAgents(page);
      assert.equal(await probes(), 1);
      for (let i = 2; i <= 3; i++) {
        await page.clock.runFor(3000);
        await settleAgents(page);
        assert.equal(await probes(), i);
      }
      // A failing probe is logged and the watch goes on.
      await answer(page, { 'host.probe': fail('busy') });
      await page.clock.runFor(3000);
      await settleAgents(page);
      await answer(page, { 'host.probe': ok({ snapshot: { ...desktop, verdict: { ...desktop.verdict, is_set_up: true, state: 'working', tone: 'ok' } } }) });
      await page.clock.runFor(3000);
      await settleAgents(page);
      assert.equal(await probes(), 5);
      await page.clock.runFor(30000);
      await settleAgents(page);
      assert.equal(await probes(), 5, 'stopped at is_set_up');

      // Never approved: 60 probes, then quiet.
      await clearSent(page);
      await answer(page, { 'host.probe': ok({ snapshot: desktop }) });
      await row(page, 'claude-desktop').getByRole('button', { name: 'Open device management' }).click();
      await settleAgents(page);
      for (let i = 0; i < 62; i++) {
        await page.clock.runFor(3000);
        await settleAgents(page);
      }
      assert.equal(await probes(), 60);
    }));
});

describe('cowork picker', () => {
  const sessions = [
    { org: 'Example Org', path: '/home/user/.config/Claude/cowork/org-1' },
    { org: kAgentsHostile, path: '/home/user/.config/Claude/cowork/org-2' },
  ];
  async function openPicker(page) {
    await openDetail(page, 'claude-code');
    await drawer(page).getByRole('button', { name: 'Choose organization' }).click();
    await settleAgents(page);
  }
  const picker = (page) => page.getByRole('dialog', { name: 'Choose a Cowork organization' });

  it('sends the chosen session\'s path, and closes on a refusal with the error', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      await answer(page, { 'cowork.sessions': ok({ sessions }), 'cowork.chooseSession': ok({}) });
      await openPicker(page);
      assert.deepEqual(await picker(page).locator('.nb-cowork-picker__org').allTextContents(), ['Example Org', kAgentsHostile]);
      assert.equal(await page.evaluate(() => document.querySelectorAll('.nb-cowork-picker img').length), 0);
      assert.equal(await page.evaluate(() => document.querySelector('nb-agent-drawer').inert), true);
      await picker(page).getByRole('button', { name: /org-2/ }).click();
      await settleAgents(page);
      assert.equal(await picker(page).count(), 0);
      assert.deepEqual((await sentCalls(page)).slice(-1), [['cowork.chooseSession', { path: '/home/user/.config/Claude/cowork/org-2' }]]);
      assert.deepEqual(await toasts(page), []);
      assert.equal(await page.evaluate(() => document.querySelector('nb-agent-drawer').inert), false);
      assert.equal(await drawer(page).locator('.nb-drawer').count(), 1);

      await answer(page, { 'cowork.chooseSession': fail('not a listed session') });
      await drawer(page).getByRole('button', { name: 'Choose organization' }).click();
      await settleAgents(page);
      await picker(page).getByRole('button', { name: /org-1/ }).click();
      await settleAgents(page);
      assert.equal(await picker(page).count(), 0);
      assert.deepEqual(await toasts(page), [{ message: 'Choose organization: not a listed session', kind: 'error' }]);
    }));

  it('resolves false on Cancel and on Escape, which leaves the drawer open, and says so when there is no session', () =>
    withPage(bootAgents(), async (page) => {
      await openAgents(page);
      const outcomes = [];
      await answer(page, { 'cowork.sessions': ok({ sessions }) });
      for (const how of ['Cancel', 'Escape']) {
        const result = page.evaluate(async () => (await import('/assets/js/utils/cowork-session-picker.js')).pickCoworkSession());
        await settleAgents(page);
        assert.equal(await picker(page).count(), 1);
        if (how === 'Cancel') await picker(page).getByRole('button', { name: 'Cancel' }).click();
        else await page.keyboard.press('Escape');
        outcomes.push(await result);
      }
      assert.deepEqual(outcomes, [false, false]);
      await openPicker(page);
      await page.keyboard.press('Escape');
      await settleAgents(page);
      assert.equal(await picker(page).count(), 0);
      assert.equal(await drawer(page).locator('.nb-drawer').count(), 1, 'the drawer stays');
      await answer(page, { 'cowork.sessions': ok({ sessions: [] }) });
      await drawer(page).getByRole('button', { name: 'Choose organization' }).click();
      await settleAgents(page);
      assert.equal(await picker(page).locator('.nb-cowork-picker__empty').textContent(), 'No Cowork organization was found on this computer.');
      assert.deepEqual(await axeViolations(page), [], 'picker');
      await saveScreenshot(page, 'agents-cowork-picker-empty');
      assert.ok(!(await sentCalls(page)).some(([cmd]) => cmd === 'cowork.chooseSession'));
    }));
});

describe('agents accessibility', () => {
  it('passes axe on the drawer in detail and add mode and on the picker, and is shot', () =>
    withPage(bootAgents(), async (page) => {
      await page.setViewportSize({ width: 1200, height: 900 });
      await openAgents(page);
      await openDetail(page, 'claude-code');
      for (const summary of await drawer(page).locator('summary').all()) await summary.click();
      await drawer(page).getByLabel('Gemini models').check();
      await drawer(page).getByRole('button', { name: 'Remove agent' }).click();
      await settleAgents(page);
      // The confirmation at the very end, clear of the scroll fade.
      await page.evaluate(() => {
        const body = document.querySelector('.nb-agent-drawer__body');
        body.scrollTop = body.scrollHeight;
      });
      await page.clock.runFor(100);
      assert.deepEqual(await axeViolations(page), [], 'detail');
      await saveScreenshot(page, 'agents-drawer-detail');
      await page.keyboard.press('Escape');
      await openDetail(page, 'codex-cli');
      assert.deepEqual(await axeViolations(page), [], 'detail, leftover');
      await page.keyboard.press('Escape');
      await page.locator('nb-hosts-list').getByRole('button', { name: '+ Add agent' }).click();
      await settleAgents(page);
      assert.deepEqual(await axeViolations(page), [], 'add');
      await saveScreenshot(page, 'agents-drawer-add');
      await page.keyboard.press('Escape');
      await answer(page, { 'cowork.sessions': ok({ sessions: [{ org: 'Example Org', path: '/home/user/.config/Claude/cowork/org-1' }] }) });
      await openDetail(page, 'claude-code');
      await drawer(page).getByRole('button', { name: 'Choose organization' }).click();
      await settleAgents(page);
      assert.deepEqual(await axeViolations(page), [], 'picker');
      await saveScreenshot(page, 'agents-cowork-picker');
    }));
});
