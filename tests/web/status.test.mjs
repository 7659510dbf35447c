// The Status tab in chromium over the fixture program's snapshots: section badges and their
// announcements, the cloud, proxy and MCP cards, the drive folder, setup health (row order,
// actions, filter), hostile texts, axe and screenshots.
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
const refused = (message) => ({ ok: false, error: { scope: 'internal', code: 'internal', message } });
const HOSTILE = '<img src=x onerror="window.__pwned=1"> \'quoted\' & "double"';

const snapshotWith = (change, base = 'signed-in') => {
  const snapshot = structuredClone(fixtures[base]);
  change(snapshot);
  return snapshot;
};

// Toasts from the start.
const recordToasts = () => {
  window.__toasts = [];
  document.addEventListener('nb:toast', (event) => window.__toasts.push(event.detail.message));
};

// Every text the live region is given from now on.
const recordSpeech = () => {
  window.__spoken = [];
  new MutationObserver((records) => {
    for (const record of records) {
      if (!(record.target instanceof Element) || !record.target.matches('.nb-visually-hidden[aria-live]')) continue;
      for (const node of record.addedNodes) if (node.nodeType === Node.TEXT_NODE) window.__spoken.push(node.data);
    }
  }).observe(document.body, { subtree: true, childList: true });
};

const fixtureOf = (snapshot) => (typeof snapshot === 'string' ? fixtures[snapshot] : snapshot);

// Boots with a snapshot (null: the snapshot request stays unanswered) and the answers to the
// requests sent while loading.
const bootStatus = (snapshot = 'signed-in', loading = {}) => {
  const table = { ...loading };
  if (snapshot !== null) table['state.snapshot'] = ok(fixtureOf(snapshot));
  return { answers: table, after: recordToasts };
};

const settle = (page) => settlePage(page);

// Shows the tab with the answers for later requests; a snapshot given is sent again, as the
// native side does after every probe, so relative times are read at the paused clock.
async function openStatus(page, { snapshot = null, answers = {} } = {}) {
  await catalogReady(page);
  await page.evaluate(async ([table, recordSource]) => {
    for (const [cmd, payload] of Object.entries(table)) window.__bridge.answer(cmd, payload);
    new Function(`(${recordSource})()`)();
    document.body.classList.remove('is-setup-mode');
    const { activateRailTab } = await import('/assets/js/utils/rail-tabs.js');
    activateRailTab('status');
  }, [answers, recordSpeech.toString()]);
  if (snapshot !== null) await page.evaluate((value) => window.__ostrel.emit('state.changed', value), fixtureOf(snapshot));
  await settle(page);
}

const emitSnapshot = async (page, snapshot) => {
  await page.evaluate((value) => window.__ostrel.emit('state.changed', value), snapshot);
  await settle(page);
};
const answer = (page, cmd, payload) => page.evaluate(([c, p]) => window.__bridge.answer(c, p), [cmd, payload]);
const requests = (page, cmd) => page.evaluate((c) => window.__bridge.requests.filter((r) => r.cmd === c).map((r) => r.args), cmd);
const toasts = (page) => page.evaluate(() => window.__toasts);
const badges = (page) =>
  page.evaluate(() =>
    Object.fromEntries([...document.querySelectorAll('.nb-status-group')].map((g) => [g.dataset.group, g.querySelector('[data-section-badge]').textContent])),
  );
const groupText = (page, tag) => page.evaluate((t) => document.querySelector(t).innerText.replace(/\s+/g, ' ').trim(), tag);
const cardText = (page, card) =>
  page.evaluate((c) => document.querySelector(`.nb-status-card[data-card="${c}"]`).innerText.replace(/\s+/g, ' ').trim(), card);
const click = async (page, selector) => {
  await page.locator(selector).click();
  await settle(page);
};
// [tone, label, value, action label] per shown setup health row.
const healthRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('nb-setup-health .nb-setup-health__row')].map((row) => [
      row.dataset.tone,
      row.querySelector('strong').textContent,
      row.querySelector('p').textContent,
      row.querySelector('button')?.textContent ?? null,
    ]),
  );

describe('section badges', () => {
  it('say "checking…" without a snapshot, then move to a tone word and announce each change once', () =>
    withPage(bootStatus(null), async (page) => {
      await openStatus(page);
      const groups = ['cloud', 'proxy', 'mcp', 'setup-health'];
      const before = await badges(page);
      for (const group of groups) assert.equal(before[group], 'checking…', group);
      assert.equal(await page.locator('nb-cloud-status .nb-status-card--placeholder').count(), 2);
      assert.deepEqual(await axeViolations(page), [], 'placeholders');
      await page.evaluate(() => (window.__spoken.length = 0));
      await emitSnapshot(page, fixtures.degraded);
      const after = await badges(page);
      assert.deepEqual(
        groups.map((g) => after[g]),
        ['Healthy', 'Failing', 'Failing', 'Failing'],
      );
      assert.equal(after.drive, 'Unknown');
      await emitSnapshot(page, fixtures.degraded);
      const spoken = await page.evaluate(() => window.__spoken);
      for (const line of ['Cloud: Healthy', 'Local proxy: Failing', 'MCP servers: Failing', 'Setup health: Failing'])
        assert.equal(spoken.filter((s) => s === line).length, 1, `${line} in ${JSON.stringify(spoken)}`);
    }));
});

describe('cloud group', () => {
  it('shows reachability and identity with the token detail, and "Sign out" only with a session or token', () =>
    withPage(bootStatus(), async (page) => {
      await openStatus(page, { snapshot: 'signed-in' });
      const reach = await cardText(page, 'reach');
      const { latency_ms: latency } = fixtures['signed-in'].gateway_status;
      assert.match(reach, new RegExp(`^Reachability ${latency} ms Reachable · ${latency} ms`));
      assert.match(reach, /probed 1m ago/);
      const identity = await cardText(page, 'identity');
      assert.match(identity, /^Identity ada@example\.com Signed in/);
      assert.match(identity, /JWT · 40 bytes · ttl 3600s/);
      assert.match(identity, /JWT · 3600s Sign out$/);
      await emitSnapshot(page, fixtures['signed-out']);
      const signedOut = await cardText(page, 'identity');
      assert.match(signedOut, /^Identity — Not signed in/);
      assert.match(signedOut, /token none/);
      assert.doesNotMatch(signedOut, /Sign out/);
      await emitSnapshot(page, snapshotWith((s) => {
        s.cached_token = null;
        s.signed_in = false;
        s.pat_present = true;
      }, 'signed-out'));
      assert.match(await cardText(page, 'identity'), /PAT stored — JWT will refresh on next probe .*PAT stored Sign out$/);
    }));

  it('shows a failed "Re-check" on the reachability card, with "probe failed" when the error has no text', () =>
    withPage(bootStatus(), async (page) => {
      await openStatus(page);
      const cases = [
        [refused('gateway <b>refused</b> the probe'), 'gateway <b>refused</b> the probe'],
        [{ ok: false, error: { scope: 'internal', code: 'internal' } }, 'probe failed'],
        [ok({}), null],
      ];
      for (const [reply, shown] of cases) {
        await answer(page, 'gateway.probe', reply);
        await click(page, '[data-action="cloud-recheck"]');
        const error = await page.evaluate(() => document.querySelector('[data-card="reach"] .nb-status-card__error')?.textContent ?? null);
        assert.equal(error, shown);
      }
      assert.equal((await requests(page, 'gateway.probe')).length, 3);
    }));

  it('shows a failed sign-out on the identity card', () =>
    withPage(bootStatus(), async (page) => {
      await openStatus(page, { answers: { logout: refused('token store locked') } });
      await click(page, '[data-action="cloud-logout"]');
      assert.equal(await page.textContent('[data-card="identity"] .nb-status-card__error'), 'token store locked');
    }));
});

const catalog = (providers, extra = {}) => ({
  providers,
  total: providers.reduce((n, p) => n + p.models.length, 0),
  desktop_models: ['m-a', 'm-b'],
  fetched_at_unix: Date.parse('2026-01-01T00:50:00Z') / 1000,
  freshness: { state: 'fresh' },
  verdict: { tone: 'ok', code: 'ready' },
  ...extra,
});

describe('proxy group', () => {
  it('lists providers with clients, counts, configuration issues and model chips, and the waiting, empty and stale texts', () =>
    withPage(bootStatus('agents'), async (page) => {
      await openStatus(page);
      const providers = [
        { name: 'anthropic', clients: ['claude', 'bedrock'], models: ['m-a', '<b>m-b</b>'], configured: true, config_issue: null },
        { name: 'openai', clients: ['openai'], models: ['m-c'], configured: false, config_issue: 'missing base URL' },
        { name: 'local', clients: [], models: [], configured: false, config_issue: null },
      ];
      const cases = [
        [catalog(providers), /^Models 3 models Healthy anthropic claude, bedrock 2 models m-a <b>m-b<\/b> openai openai 1 model missing base URL m-c local 0 models not configured 2 Claude Desktop models$/],
        [catalog([], { total: 0, freshness: { state: 'unknown' }, verdict: { tone: 'unknown', code: 'waiting' } }), /Fetching the model list…/],
        [catalog([], { total: 0, verdict: { tone: 'warn', code: 'empty' } }), /Your organisation offers no models yet\./],
        [
          catalog(providers.slice(0, 1), { freshness: { state: 'stale', since_unix: 0, error: 'HTTP 502' }, verdict: { tone: 'warn', code: 'stale' } }),
          /^Models 2 models Needs attention Model list from 10m ago — the last refresh failed: HTTP 502 anthropic/,
        ],
      ];
      for (const [value, expected] of cases) {
        await emitSnapshot(page, snapshotWith((s) => (s.inference_catalog = value), 'agents'));
        assert.match(await cardText(page, 'endpoints'), expected);
      }
      assert.equal((await badges(page)).proxy, 'Needs attention', 'the worse of a healthy proxy and a stale catalog');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await click(page, '[data-action="proxy-desktop-models"]');
      assert.equal(await page.evaluate(() => document.body.classList.contains('is-drawer-open')), true);
      assert.match(await page.textContent('nb-agent-drawer'), /Claude Desktop/);
    }));

  it('offers the secret reset only when the proxy fails, after the confirm, with its toast', () =>
    withPage(bootStatus(), async (page) => {
      await openStatus(page, { answers: { 'proxy.resetSecret': ok({}) } });
      assert.equal(await page.locator('[data-action="proxy-reset-secret"]').count(), 0);
      assert.match(await cardText(page, 'health'), /^Health \d+ ms Listening/);
      await emitSnapshot(page, fixtures.degraded);
      assert.match(await cardText(page, 'health'), /^Health 2 ms Not running url/, 'latency while it still governs');
      await emitSnapshot(page, snapshotWith((s) => (s.local_proxy.governing = false), 'degraded'));
      assert.match(await cardText(page, 'health'), /^Health — Not running url/);
      await page.evaluate(() => {
        window.__asked = [];
        window.confirm = (text) => (window.__asked.push(text), window.__confirmAnswer);
      });
      for (const confirmed of [false, true]) {
        await page.evaluate((answerValue) => (window.__confirmAnswer = answerValue), confirmed);
        await click(page, '[data-action="proxy-reset-secret"]');
        assert.equal((await requests(page, 'proxy.resetSecret')).length, confirmed ? 1 : 0);
      }
      assert.equal((await page.evaluate(() => window.__asked))[0], 'Reset the local proxy secret? Every agent gets the new secret at the next sync.');
      assert.deepEqual(await toasts(page), ['Local proxy secret reset.']);
    }));
});

describe('MCP group', () => {
  const server = (id, extra = {}) => ({
    id,
    verdict: { tone: 'ok', code: 'authenticated' },
    shows_tools: true,
    tools: [{ name: 'search', description: 'Searches' }],
    desktop_tools_unlisted: false,
    error: null,
    ...extra,
  });

  it('lists servers with verdict and tool count, and lists tools for Claude Desktop on request', () =>
    withPage(bootStatus(), async (page) => {
      await openStatus(page, { answers: { 'mcp.auth.probe': ok({}) } });
      await emitSnapshot(
        page,
        snapshotWith((s) => {
          s.mcp_auth = [
            server('docs', { tools: [{ name: '<i>t</i>', description: HOSTILE }, { name: 'b', description: '' }] }),
            server('wiki', { verdict: { tone: 'err', code: 'gateway-unauthorized' }, shows_tools: false, tools: [], error: '<b>401</b>' }),
            server('files', { desktop_tools_unlisted: true }),
          ];
        }),
      );
      const rows = await page.evaluate(() => [...document.querySelectorAll('.nb-mcp-auth__row')].map((r) => r.innerText.replace(/\s+/g, ' ').trim()));
      assert.deepEqual(rows, [
        `docs Signed in · 2 tools <i>t</i> ${HOSTILE} b`,
        'wiki Gateway refused the sign-in <b>401</b>',
        'files Signed in · 1 tool search Searches Tools not listed for Claude Desktop Sign in and list tools',
      ]);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await click(page, '[data-action="mcp-list-tools"]');
      assert.deepEqual(await requests(page, 'mcp.auth.probe'), [{ serverId: 'files' }]);
    }));

  it('disables "Re-check" while a probe runs, toasts when it ends, and says which empty state it is in', () =>
    withPage(bootStatus(), async (page) => {
      await openStatus(page, { answers: { 'mcp.auth.probe': ok({}) } });
      await click(page, '[data-action="mcp-recheck"]');
      assert.deepEqual(await requests(page, 'mcp.auth.probe'), [{}]);
      assert.deepEqual(await toasts(page), ['MCP servers checked again.']);
      const empty = [
        [true, 'Checking…', true],
        [false, 'Your organisation has no MCP servers.', false],
      ];
      for (const [inFlight, text, disabled] of empty) {
        await emitSnapshot(page, snapshotWith((s) => ((s.mcp_auth = []), (s.mcp_auth_probe_in_flight = inFlight))));
        assert.match(await groupText(page, 'nb-mcp-auth-status'), new RegExp(`^${text}`));
        assert.equal(await page.locator('[data-action="mcp-recheck"]').isDisabled(), disabled);
      }
      await click(page, '[data-action="mcp-marketplace"]');
      assert.equal(await page.evaluate(() => document.getElementById('nb-panel-marketplace').hidden), false);
    }));
});

const driveRecord = (extra) => ({ verdict: { tone: 'ok', code: 'synced' }, root: '/home/user/Drive', conflicts: [], pending_uploads: 0, editing_count: 0, last_error: null, ...extra });

describe('drive group', () => {
  it('falls back to "off" when "drive.status" fails, then follows every "drive.changed"', () =>
    withPage(bootStatus('signed-in', { 'drive.status': refused('drive store unavailable') }), async (page) => {
      await openStatus(page);
      assert.match(await groupText(page, 'nb-drive-status'), /^Off Sync now$/);
      const changes = [
        [driveRecord(), /^Synced Sync now \/home\/user\/Drive$/, 'Healthy'],
        [
          driveRecord({
            verdict: { tone: 'warn', code: 'conflicts' },
            pending_uploads: 2,
            editing_count: 1,
            last_error: 'upload <b>failed</b>',
            conflicts: [{ path: '<img src=x>.md', sibling: 'a (conflict).md' }],
          }),
          /^Conflicts to review · 2 waiting to upload · 1 editing Sync now \/home\/user\/Drive upload <b>failed<\/b> <img src=x>\.md — your edit kept as a \(conflict\)\.md$/,
          'Needs attention',
        ],
        [driveRecord({ verdict: { tone: 'err', code: 'paused-by-admin' } }), /^paused-by-admin Sync now/, 'Failing'],
      ];
      for (const [record, expected, badge] of changes) {
        await page.evaluate((value) => window.__ostrel.emit('drive.changed', value), record);
        await settle(page);
        assert.match(await groupText(page, 'nb-drive-status'), expected);
        assert.equal((await badges(page)).drive, badge);
      }
      await answer(page, 'drive.sync_now', ok({}));
      await click(page, '[data-action="drive-sync-now"]');
      assert.equal((await requests(page, 'drive.sync_now')).length, 1);
    }));
});

describe('setup health', () => {
  const line = (level, tone, label, value) => ({ level, tone, label, value });
  const mixed = () =>
    snapshotWith((s) => {
      s.last_validation = {
        lines: [
          line('info', 'unknown', 'version', '1.0'),
          line('ok', 'ok', 'gateway', 'reachable'),
          line('fail', 'err', 'policy managed settings', '<b>not applied</b>'),
          line('warn', 'warn', 'token', 'expires soon'),
        ],
      };
      s.last_validation_at_unix = Date.parse('2026-01-01T00:55:00Z') / 1000;
      s.inference_catalog = catalog([{ name: 'vertex', clients: [], models: [], configured: false, config_issue: 'no project' }], {
        freshness: { state: 'stale', since_unix: 0, error: 'HTTP 503' },
        verdict: { tone: 'warn', code: 'stale' },
      });
      s.startup_faults = [{ component: 'proxy', error: 'port in use' }];
      s.credential_error = 'keyring locked';
      s.malformed_plugin_count = 2;
      s.last_sync_report.host_failures = [
        { host_id: 'codex', error: 'owned by root\nsecond line', needs_elevation: true },
        { host_id: 'opencode', error: 'bad JSON', needs_elevation: false },
      ];
      s.last_sync_report.host_warnings = [
        { host_id: 'claude-code', kind: 'permission_rules', message: 'rules dropped' },
        { host_id: 'hermes', kind: 'other', message: 'late' },
      ];
      s.last_sync_report.diagnostics = ['manifest lists an unknown host'];
    }, 'agents');

  it('builds every row, sorts failures before warnings, unknowns and info keeping their order, with their actions', () =>
    withPage(bootStatus(mixed()), async (page) => {
      await openStatus(page, { snapshot: mixed() });
      assert.deepEqual(await healthRows(page), [
        ['err', 'policy managed settings', '<b>not applied</b>', 'Update'],
        ['err', 'startup: proxy', 'port in use', null],
        ['err', 'credential', 'keyring locked', null],
        ['err', 'malformed plugins', '2', null],
        ['err', 'codex', 'owned by root', 'Update as administrator'],
        ['err', 'opencode', 'bad JSON', 'Update'],
        ['warn', 'token', 'expires soon', null],
        ['warn', 'model catalog', 'HTTP 503', null],
        ['warn', 'vertex', 'no project', null],
        ['warn', 'claude-code', 'rules dropped', 'Update'],
        ['warn', 'hermes', 'late', 'Sync now'],
        ['warn', 'gateway diagnostic', 'manifest lists an unknown host', null],
        ['ok', 'gateway', 'reachable', null],
        ['info', 'version', '1.0', null],
      ]);
      assert.match(await groupText(page, 'nb-setup-health'), /^Checked 5m ago Failures only Re-check/);
      await click(page, '[data-action="health-filter"]');
      const failures = await healthRows(page);
      assert.equal(failures.length, 12);
      assert.ok(failures.every(([tone]) => tone === 'err' || tone === 'warn'));
      assert.equal(await page.textContent('[data-action="health-filter"]'), 'All checks');
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(await axeViolations(page), []);
    }));

  it('repairs the row\'s host (Claude Desktop for a policy line), syncs, and reports the re-check', () =>
    withPage(
      bootStatus(mixed()),
      async (page) => {
        await openStatus(page, {
          answers: {
            'host.profile.generate': ok({ path: '/home/user/profile.json' }),
            'host.profile.install': ok({ warnings: [] }),
            'host.probe': ok({}),
            sync: ok({}),
          },
        });
        await click(page, 'nb-setup-health .nb-setup-health__row:first-child button');
        assert.deepEqual(await requests(page, 'host.profile.generate'), [{ hostId: 'claude-desktop' }]);
        await click(page, 'nb-setup-health [data-host="codex"]');
        assert.deepEqual((await requests(page, 'host.profile.generate')).at(-1), { hostId: 'codex' });
        await click(page, 'nb-setup-health [data-action="health-sync"]');
        assert.equal((await requests(page, 'sync')).length, 1);
        const [desktop, codex, synced] = await toasts(page);
        assert.match(desktop, /^Claude Desktop repaired — profile written to \/home\/user\/profile\.json\.$/);
        assert.match(codex, /^Codex repaired/);
        assert.equal(synced, 'Sync finished.');
        for (const [failed, toast] of [
          [true, 'Re-check finished: some checks failed.'],
          [false, 'Re-check finished: all checks passed.'],
        ]) {
          await answer(page, 'validate', ok({ report: { any_failed: failed } }));
          await click(page, '[data-action="health-run"]');
          assert.equal((await toasts(page)).at(-1), toast);
        }
      },
    ));

  it('says all passed after a validation with no rows, and not checked yet before one', () =>
    withPage(bootStatus('signed-in'), async (page) => {
      await openStatus(page);
      const bare = (validatedAt) =>
        snapshotWith((s) => {
          s.last_validation = null;
          s.last_validation_at_unix = validatedAt;
          s.inference_catalog = catalog([]);
        });
      await emitSnapshot(page, bare(Date.parse('2026-01-01T00:59:00Z') / 1000));
      assert.match(await groupText(page, 'nb-setup-health'), /All checks passed\.$/);
      await emitSnapshot(page, bare(null));
      assert.match(await groupText(page, 'nb-setup-health'), /^not checked yet .* not checked yet$/);
    }));
});

describe('the whole tab', () => {
  for (const scenario of ['signed-in', 'degraded', 'hostile']) {
    it(`renders the ${scenario} scenario without running its texts, with no serious axe violation`, () =>
      withPage(bootStatus(scenario), async (page) => {
        await openStatus(page);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.deepEqual(await axeViolations(page), []);
        for (const group of ['cloud', 'proxy', 'mcp', 'drive', 'setup-health']) {
          await page.evaluate((g) => document.querySelector(`.nb-status-group[data-group="${g}"]`).scrollIntoView({ block: 'start' }), group);
          await saveScreenshot(page, `status-${scenario}-${group}`);
        }
      }));
  }
});
