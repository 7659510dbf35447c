// The Marketplace tab in chromium against listing replies the fixture program writes with the
// native encoders: when the listing is fetched again, grouping and search, the category rail,
// the detail pane with its contents, MCP check and path, the footer, hostile texts, axe.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { axeViolations, browserSuite, catalogReady, loadFixtures, saveScreenshot } from './support/harness.mjs';

const suite = browserSuite();
const { withPage } = suite;
let fixtures;

before(() => {
  fixtures = loadFixtures();
});

const ok = (value) => ({ ok: true, value });
const refused = (message) => ({ ok: false, error: { scope: 'marketplace', code: 'internal', message } });

// Toasts, and each "mkt:count" with the number of listing requests sent before it.
const recordMarketEvents = () => {
  window.__toasts = [];
  window.__counts = [];
  document.addEventListener('nb:toast', (event) => window.__toasts.push(event.detail.message));
  document.addEventListener('mkt:count', (event) =>
    window.__counts.push([event.detail.total, window.__bridge.requests.filter((r) => r.cmd === 'marketplace.list').length]),
  );
};

// Boots with a snapshot and the first listing reply (none: the request stays unanswered).
const bootMarket = (snapshot = 'signed-in', listing = 'marketplace-listing') => {
  const answers = { 'state.snapshot': ok(typeof snapshot === 'string' ? fixtures[snapshot] : snapshot) };
  if (listing) answers['marketplace.list'] = typeof listing === 'string' ? ok(fixtures[listing]) : listing;
  return { answers, after: recordMarketEvents };
};

async function settleMarket(page) {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    await page.clock.runFor(20);
  }
}

async function openMarket(page) {
  await catalogReady(page);
  await page.evaluate(async () => {
    document.body.classList.remove('is-setup-mode');
    const { activateRailTab } = await import('/assets/js/utils/rail-tabs.js');
    activateRailTab('marketplace');
  });
  await settleMarket(page);
}


const market = 'nb-marketplace';
const listRequests = (page) => page.evaluate(() => window.__bridge.requests.filter((r) => r.cmd === 'marketplace.list'));
const emitSnapshot = (page, snapshot) => page.evaluate((value) => window.__ostrel.emit('state.changed', value), snapshot);
const replyTo = (page, request, payload) =>
  page.evaluate(([r, p]) => window.__ostrel.reply(r.mount, r.id, p), [request, payload]);
const answer = (page, cmd, payload) => page.evaluate(([c, p]) => window.__bridge.answer(c, p), [cmd, payload]);
const optionNames = (page) =>
  page.evaluate(() => [...document.querySelectorAll('nb-marketplace-list [role="option"] .nb-mkt-option__name')].map((el) => el.textContent));
// [group label, option names], a flat list as one group labelled null.
const listGroups = (page) =>
  page.evaluate(() => {
    const box = document.querySelector('nb-marketplace-list [role="listbox"]');
    if (!box) return null;
    const names = (root) => [...root.querySelectorAll('[role="option"] .nb-mkt-option__name')].map((el) => el.textContent);
    const groups = [...box.querySelectorAll('[role="group"]')];
    return groups.length ? groups.map((g) => [g.getAttribute('aria-label'), names(g)]) : [[null, names(box)]];
  });
// [label, count text, is-zero, selected] per category.
const categories = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('nb-marketplace .nb-mkt-cat')].map((tab) => {
      const count = tab.querySelector('.nb-mkt-cat__count');
      return [tab.querySelector('.nb-mkt-cat__label').textContent, count.textContent, count.classList.contains('is-zero'), tab.getAttribute('aria-selected')];
    }),
  );
const listText = (page) => page.evaluate(() => document.querySelector('nb-marketplace-list').innerText.trim());
const footerLine = (page) => page.evaluate(() => document.querySelector('nb-marketplace .nb-mkt-foot__line').textContent);
const railCount = (page) => page.evaluate(() => document.querySelector('#nb-tab-marketplace .nb-rail__count')?.textContent ?? null);
const chooseKind = async (page, label) => {
  await page.locator(market).getByRole('tab', { name: label, exact: false }).click();
  await settleMarket(page);
};
const chooseOption = async (page, name, nth = 0) => {
  await page.locator('nb-marketplace-list [role="option"]').filter({ hasText: name }).nth(nth).click();
  await settleMarket(page);
};
const snapshotWith = (change, base = 'signed-in') => {
  const snapshot = structuredClone(fixtures[base]);
  change(snapshot);
  return snapshot;
};

describe('when the marketplace fetches its listing', () => {
  it('fetches nothing for a snapshot that differs only in probe times, and keeps the rendered list', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      await page.evaluate(() => (document.querySelector('nb-marketplace-list [role="option"]').__kept = true));
      await emitSnapshot(
        page,
        snapshotWith((s) => {
          s.last_probe_at_unix += 30;
          s.mcp_auth[0].probed_at_unix += 30;
          s.mcp_auth[0].latency_ms = 31;
          s.gateway_status.latency_ms += 7;
          s.local_proxy.probed_at_unix += 30;
          s.local_proxy.latency_ms += 3;
        }),
      );
      await settleMarket(page);
      assert.equal((await listRequests(page)).length, 0);
      assert.equal(await page.evaluate(() => document.querySelector('nb-marketplace-list [role="option"]').__kept), true);
    }));

  it('fetches once when a sync ends, even with the same manifest', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      await answer(page, 'marketplace.list', ok(fixtures['marketplace-listing-next']));
      await emitSnapshot(page, snapshotWith((s) => (s.sync_in_flight = true)));
      await settleMarket(page);
      assert.equal((await listRequests(page)).length, 0, 'a running sync fetches nothing');
      for (let i = 0; i < 3; i++) await emitSnapshot(page, fixtures['signed-in']);
      await settleMarket(page);
      assert.equal((await listRequests(page)).length, 1);
      assert.deepEqual(await optionNames(page), ['Beta kit', 'alpha tools']);
    }));

  it('fetches again for a new manifest, and a failed refetch keeps the list under the error line until "Try again" succeeds', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      await answer(page, 'marketplace.list', refused('read directory /org-plugins: permission denied'));
      const next = snapshotWith((s) => (s.last_sync_report.manifest_version = '13'));
      await emitSnapshot(page, next);
      await settleMarket(page);
      assert.equal((await listRequests(page)).length, 1);
      assert.deepEqual(await optionNames(page), ['Beta kit', 'alpha tools', 'old-plugin']);
      const warning = page.locator(`${market} .nb-mkt-refresh-error`);
      assert.equal(
        (await warning.innerText()).replace(/\s+/g, ' ').trim(),
        'Could not refresh the list; showing the last one loaded. read directory /org-plugins: permission denied Try again',
      );
      await emitSnapshot(page, next);
      await settleMarket(page);
      assert.equal((await listRequests(page)).length, 1, 'the failed fingerprint is not retried on every snapshot');
      await answer(page, 'marketplace.list', ok(fixtures['marketplace-listing-next']));
      await warning.getByRole('button', { name: 'Try again' }).click();
      await settleMarket(page);
      assert.equal((await listRequests(page)).length, 2);
      assert.equal(await warning.count(), 0);
      assert.deepEqual(await optionNames(page), ['Beta kit', 'alpha tools']);
    }));

  it('drops the reply of a request a finished sync superseded', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      const newer = snapshotWith((s) => (s.last_sync_report.manifest_version = '13'));
      await emitSnapshot(page, newer);
      await emitSnapshot(page, { ...newer, sync_in_flight: true });
      await emitSnapshot(page, newer);
      await settleMarket(page);
      const [first, second] = await listRequests(page);
      assert.ok(first && second, 'the finished sync sends a second request while the first is out');
      await replyTo(page, second, ok(fixtures['marketplace-listing-next']));
      await replyTo(page, first, ok(fixtures['marketplace-empty']));
      await settleMarket(page);
      assert.deepEqual(await optionNames(page), ['Beta kit', 'alpha tools']);
      assert.deepEqual(await page.evaluate(() => window.__counts.map(([total]) => total)), [10, 9]);
    }));

  it('on another tenant clears the list and counts 0 before fetching, and drops the old account\'s reply', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      assert.equal(await railCount(page), '10');
      await emitSnapshot(page, snapshotWith((s) => (s.last_sync_report.manifest_version = '13')));
      const other = snapshotWith((s) => (s.verified_identity.tenant_id = 't-2'));
      await emitSnapshot(page, other);
      await settleMarket(page);
      const [stale, current] = await listRequests(page);
      // [total, listing requests sent before it]: the boot's count, then 0 while only the new
      // manifest's request is out (the record was cleared after the boot).
      assert.deepEqual(await page.evaluate(() => window.__counts), [[10, 1], [0, 1]]);
      assert.equal(await railCount(page), null);
      assert.equal(await page.locator('nb-marketplace-list .nb-mkt-skeleton').count(), 4);
      assert.deepEqual((await categories(page)).map(([, count]) => count), Array(7).fill('—'));
      await replyTo(page, stale, ok(fixtures['marketplace-listing']));
      await settleMarket(page);
      assert.equal(await page.locator('nb-marketplace-list .nb-mkt-skeleton').count(), 4, 'the old account\'s reply is dropped');
      await replyTo(page, current, ok(fixtures['marketplace-listing-next']));
      await settleMarket(page);
      assert.deepEqual(await optionNames(page), ['Beta kit', 'alpha tools']);
      assert.equal(await railCount(page), '9');
    }));

  it('keeps the listing while the sign-in is only being verified, and shows the idle line by reason without one', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      const unreachable = snapshotWith((s) => {
        s.signed_in = false;
        s.identity = { tone: 'warn', code: 'gateway-unreachable' };
      });
      await emitSnapshot(page, unreachable);
      await settleMarket(page);
      assert.deepEqual(await optionNames(page), ['Beta kit', 'alpha tools', 'old-plugin']);
      assert.equal((await listRequests(page)).length, 0);
      await emitSnapshot(page, fixtures['signed-out']);
      await settleMarket(page);
      assert.equal(await listText(page), 'Sign in to see what your organisation provides.');
      assert.deepEqual(await page.evaluate(() => window.__counts.map(([total]) => total)), [10, 0]);
      for (const [code, line] of [
        ['verifying', 'Verifying your sign-in…'],
        ['gateway-unreachable', 'The gateway cannot be reached. The list returns when it is back.'],
      ]) {
        await emitSnapshot(page, { ...unreachable, identity: { tone: 'warn', code } });
        await settleMarket(page);
        assert.equal(await listText(page), line, code);
      }
      assert.equal((await listRequests(page)).length, 0);
    }));
});

describe('the marketplace list', () => {
  it('shows "—" for every count until the listing is in, then the counts with is-zero for empty kinds', () =>
    withPage(bootMarket('signed-out', null), async (page) => {
      await openMarket(page);
      await emitSnapshot(page, fixtures['signed-in']);
      await settleMarket(page);
      const labels = ['Plugins', 'Skills', 'Rules', 'Hooks', 'MCP servers', 'Agents', 'Artifacts'];
      assert.deepEqual(await categories(page), labels.map((label, i) => [label, '—', false, String(i === 0)]));
      assert.equal(await page.locator('nb-marketplace-list .nb-mkt-skeleton').count(), 4);
      assert.equal(await footerLine(page), 'Last sync: 2025-12-31T23:55:00Z (manifest 12)');
      const [request] = await listRequests(page);
      await replyTo(page, request, ok(fixtures['marketplace-listing']));
      await settleMarket(page);
      const counts = ['3', '2', '0', '1', '1', '1', '2'];
      assert.deepEqual(await categories(page), labels.map((label, i) => [label, counts[i], counts[i] === '0', String(i === 0)]));
    }));

  it('groups by owning plugin in locale order, lists a shared item in both groups and both search results', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      // A plugin lists flat; the byte order of the reply is kept.
      assert.deepEqual(await listGroups(page), [[null, ['Beta kit', 'alpha tools', 'old-plugin']]]);
      await chooseKind(page, 'Skills');
      assert.deepEqual(await listGroups(page), [
        ['alpha tools', ['Review', 'Shared skill']],
        ['Beta kit', ['Shared skill']],
      ]);
      await chooseKind(page, 'Artifacts');
      assert.deepEqual(await listGroups(page), [
        ['Beta kit', ['Release notes']],
        ['Not part of a plugin', ['Welcome']],
      ]);
      await chooseKind(page, 'Skills');
      const search = page.locator('#mkt-search');
      for (const [query, groups] of [
        ['SHARED', [['alpha tools', ['Shared skill']], ['Beta kit', ['Shared skill']]]],
        ['change LOG', [['alpha tools', ['Shared skill']], ['Beta kit', ['Shared skill']]]],
        ['review', [['alpha tools', ['Review']]]],
        ['  ', [['alpha tools', ['Review', 'Shared skill']], ['Beta kit', ['Shared skill']]]],
      ]) {
        await search.fill(query);
        await settleMarket(page);
        assert.deepEqual(await listGroups(page), groups, query);
      }
      const ids = await page.evaluate(() => [...document.querySelectorAll('nb-marketplace-list [role="option"]')].map((o) => o.id));
      assert.equal(new Set(ids).size, ids.length, 'option ids are unique');
      await search.fill('nothing like it');
      await settleMarket(page);
      assert.equal(await listText(page), 'Nothing matches your search.');
    }));

  it('marks changes and errors on options, strikes removed items and selects with a click or the arrow keys', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      const options = () =>
        page.evaluate(() =>
          [...document.querySelectorAll('nb-marketplace-list [role="option"]')].map((o) => [
            o.innerText.replace(/\s+/g, ' ').trim(),
            o.classList.contains('is-removed'),
            o.getAttribute('aria-selected'),
            o.getAttribute('tabindex'),
          ]),
        );
      assert.deepEqual(await options(), [
        ['Beta kit Updated Release chores tenant', false, 'false', '0'],
        ['alpha tools New Everyday helpers for the team tenant', false, 'false', '-1'],
        ['old-plugin Removed tenant', true, 'false', '-1'],
      ]);
      await chooseOption(page, 'alpha tools');
      assert.deepEqual((await options()).map((row) => row.slice(2)), [['false', '-1'], ['true', '0'], ['false', '-1']]);
      await page.keyboard.press('ArrowDown');
      await settleMarket(page);
      assert.deepEqual((await options()).map((row) => row.slice(2)), [['false', '-1'], ['false', '-1'], ['true', '0']]);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-id')), 'old-plugin');
      assert.equal(await page.locator('nb-marketplace-detail h3').innerText(), 'old-plugin');
      await chooseKind(page, 'Skills');
      const error = page.locator('nb-marketplace-list .nb-mkt-option__line--error');
      assert.equal(await error.innerText(), 'parse front matter: missing closing ---');
      assert.equal(await page.locator('nb-marketplace-detail .nb-mkt-detail-empty__title').innerText(), 'Nothing selected');
    }));

  it('moves among the categories with the arrow keys, the selection following focus and clearing the item', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      await chooseOption(page, 'Beta kit');
      await page.locator(market).getByRole('tab', { name: /Plugins/ }).focus();
      for (const [key, label] of [['ArrowDown', 'Skills'], ['ArrowUp', 'Plugins'], ['ArrowUp', 'Artifacts'], ['Home', 'Plugins']]) {
        await page.keyboard.press(key);
        await settleMarket(page);
        const selected = (await categories(page)).filter(([, , , on]) => on === 'true').map(([name]) => name);
        assert.deepEqual(selected, [label], key);
        assert.equal(await page.evaluate(() => document.activeElement.querySelector('.nb-mkt-cat__label').textContent), label);
      }
      assert.equal(await page.locator('nb-marketplace-detail .nb-mkt-detail-empty').count(), 1);
    }));

  it('offers "Sync now" for an empty kind when never synced, and sends one sync', () =>
    withPage(
      bootMarket(
        snapshotWith((s) => {
          s.last_sync_summary = null;
          s.last_sync_report = null;
        }),
        'marketplace-empty',
      ),
      async (page) => {
        await openMarket(page);
        await answer(page, 'sync', ok(null));
        assert.equal(
          (await listText(page)).replace(/\s+/g, ' '),
          'No plugins This computer has not synced yet. Sync to fetch what your organisation provides. Sync now',
        );
        await page.locator('nb-marketplace-list').getByRole('button', { name: 'Sync now' }).click();
        await settleMarket(page);
        assert.deepEqual(await page.evaluate(() => window.__bridge.requests.map((r) => r.cmd)), ['sync']);
        assert.deepEqual(await page.evaluate(() => window.__toasts), ['Sync started.']);
      },
    ));
});

describe('the marketplace detail', () => {
  it('lists a plugin\'s contents in kind order, disables a child the listing lacks, and navigates to one it holds', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      await page.locator('#mkt-search').fill('alpha');
      await settleMarket(page);
      await chooseOption(page, 'alpha tools');
      const detail = page.locator('nb-marketplace-detail');
      assert.equal(await detail.locator('h4').first().innerText(), 'CONTENTS (5)');
      const children = await page.evaluate(() =>
        [...document.querySelectorAll('nb-marketplace-detail .nb-mkt-child')].map((b) => [b.innerText.replace(/\s+/g, ' ').trim(), b.disabled]),
      );
      assert.deepEqual(children, [
        ['Shared skill Skill', false],
        ['Review Skill', false],
        ['Reviewer Agent', false],
        ['Docs shared MCP server', false],
        ['Missing hook Hook', true],
      ]);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('nb-marketplace-detail .nb-chip')].map((c) => c.textContent)), ['Plugin', 'tenant', 'v1.2.0']);
      assert.equal(await detail.locator('.nb-mkt-readme').innerText(), '# alpha tools\n\nInstall nothing: it arrives with the sync.\n');
      await detail.getByRole('button', { name: /^Reviewer/ }).click();
      await settleMarket(page);
      const selected = (await categories(page)).filter(([, , , on]) => on === 'true').map(([name]) => name);
      assert.deepEqual(selected, ['Agents']);
      assert.equal(await page.locator('#mkt-search').inputValue(), '');
      assert.equal(await detail.locator('h3').innerText(), 'Reviewer');
      assert.equal(await page.locator('nb-marketplace-list [aria-selected="true"] .nb-mkt-option__name').innerText(), 'Reviewer');
      await page.locator('#mkt-search').fill('rev');
      await settleMarket(page);
      assert.equal(await page.locator('nb-marketplace-list [aria-selected="true"]').count(), 0, 'typing clears the selection');
      assert.equal(await detail.locator('.nb-mkt-detail-empty__title').innerText(), 'Nothing selected');
    }));

  it('shows the MCP server\'s live check, facts and tools, and its re-check sends {serverId} and waits for the probe', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      await chooseKind(page, 'MCP servers');
      await chooseOption(page, 'Docs');
      const mcp = page.locator('nb-marketplace-detail .nb-mkt-mcp');
      const facts = await page.evaluate(() => [...document.querySelectorAll('nb-marketplace-detail .nb-mkt-facts > *')].map((el) => el.textContent));
      assert.deepEqual(facts, [
        'Identity', 'Signed in as ada@example.com',
        'HTTP status', '200',
        'Latency', '9 ms',
        'Checked', '45s ago',
        'Proxy URL', 'http://127.0.0.1:48217/mcp/docs',
        'Upstream URL', 'https://mcp.example.com/docs',
      ]);
      assert.equal(await mcp.locator('.nb-mkt-mcp__verdict').innerText(), 'Signed in');
      assert.equal(await mcp.locator('.nb-dot').getAttribute('class'), 'nb-dot nb-dot--ok');
      assert.equal((await mcp.locator('.nb-mkt-tools').innerText()).replace(/\s+/g, ' '), 'search Searches the docs');
      assert.ok((await mcp.innerText()).includes('TOOLS (1)'));
      await answer(page, 'mcp.auth.probe', ok(null));
      await mcp.getByRole('button', { name: 'Re-check' }).click();
      await settleMarket(page);
      const probes = await page.evaluate(() => window.__bridge.requests.filter((r) => r.cmd === 'mcp.auth.probe').map((r) => r.args));
      assert.deepEqual(probes, [{ serverId: 'docs' }]);
      assert.deepEqual(await page.evaluate(() => window.__toasts), ['MCP servers checked again.']);
      // [snapshot change, re-check disabled, verdict, tools text]
      const cases = [
        [(s) => (s.mcp_auth_probe_in_flight = true), true, 'Signed in', 'search Searches the docs'],
        [(s) => Object.assign(s.mcp_auth[0], { tools: [], verdict: { tone: 'ok', code: 'authenticated' } }), false, 'Signed in', 'This server offers no tools.'],
        [(s) => Object.assign(s.mcp_auth[0], { shows_tools: false, error: 'gateway said 401', verdict: { tone: 'err', code: 'gateway-unauthorized' } }), false, 'Gateway refused the sign-in', 'This server does not list its tools.'],
        [(s) => (s.mcp_auth = []), false, 'Checking…', 'This server does not list its tools.'],
      ];
      for (const [change, disabled, verdict, tools] of cases) {
        await emitSnapshot(page, snapshotWith(change));
        await settleMarket(page);
        assert.equal(await mcp.getByRole('button', { name: 'Re-check' }).isDisabled(), disabled, verdict);
        assert.equal(await mcp.locator('.nb-mkt-mcp__verdict').innerText(), verdict);
        assert.ok((await mcp.innerText()).replace(/\s+/g, ' ').includes(tools), tools);
      }
      assert.equal((await listRequests(page)).length, 0, 'MCP checks fetch no listing');
    }));

  it('copies the path: "Copied" for 1,200 ms and a toast; a refused clipboard toasts the failure', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      await chooseOption(page, 'alpha tools');
      const button = page.locator('nb-marketplace-detail .nb-mkt-path button');
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(page.url()).origin });
      await button.click();
      await settleMarket(page);
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '/home/user/.local/share/Claude/org-plugins/alpha-tools');
      assert.equal(await button.innerText(), 'Copied');
      assert.deepEqual(await page.evaluate(() => window.__toasts), ['Copied to the clipboard.']);
      // The settling steps add at most 120 ms to each span.
      await page.clock.runFor(1000);
      await settleMarket(page);
      assert.equal(await button.innerText(), 'Copied');
      await page.clock.runFor(200);
      await settleMarket(page);
      assert.equal(await button.innerText(), 'Copy');
      await page.evaluate(() => {
        navigator.clipboard.writeText = () => Promise.reject(new Error('write not allowed'));
      });
      await button.click();
      await settleMarket(page);
      assert.equal(await button.innerText(), 'Copy');
      assert.deepEqual(await page.evaluate(() => window.__toasts.slice(1)), ['Copy: write not allowed']);
    }));
});

describe('the marketplace frame', () => {
  it('says in the footer what is delivered and what the last sync changed', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      const lines = [
        ['marketplace-listing', '3 Plugins, 2 Skills, 1 Hook, 1 MCP server, 1 Agent, 2 Artifacts · 1 added, 1 updated, 1 removed'],
        ['marketplace-listing-next', '2 Plugins, 2 Skills, 1 Hook, 1 MCP server, 1 Agent, 2 Artifacts · no changes since last sync'],
        ['marketplace-empty', 'Nothing delivered yet'],
      ];
      for (const [i, [fixture, line]] of lines.entries()) {
        await answer(page, 'marketplace.list', ok(fixtures[fixture]));
        await emitSnapshot(page, snapshotWith((s) => (s.last_sync_report.manifest_version = `2${i}`)));
        await settleMarket(page);
        assert.equal(await footerLine(page), line, fixture);
      }
    }));

  // [snapshot change, badge text, class, leads to Agents, Sync now disabled]
  const badgeCases = [
    [() => {}, 'Synced', 'nb-badge--ok', false, false],
    [(s) => (s.sync_in_flight = true), 'Syncing…', 'nb-badge--warn', false, true],
    [(s) => (s.overall = { tone: 'err', code: 'degraded' }), 'Some agents did not update', 'nb-badge--warn', true, false],
    [(s) => (s.overall = { tone: 'warn', code: 'needs-approval' }), 'Agents need your approval', 'nb-badge--warn', true, false],
    [(s) => (s.last_sync_summary = null), 'Never synced', 'nb-badge--muted', false, false],
    [(s) => Object.assign(s, { signed_in: false, verified_identity: null, identity: { tone: 'warn', code: 'signed-out' } }), 'Sign in to sync', 'nb-badge--warn', false, true],
  ];
  it('shows the sync badge by state, and its footer actions send their commands with one toast each', () =>
    withPage(bootMarket(), async (page) => {
      await openMarket(page);
      for (const [change, text, tone, toAgents, syncDisabled] of badgeCases) {
        await emitSnapshot(page, snapshotWith(change));
        await settleMarket(page);
        const badge = page.locator(`${market} .nb-mkt-head__badge`);
        assert.equal(await badge.innerText(), text);
        assert.ok((await badge.getAttribute('class')).includes(tone), text);
        assert.equal(await badge.evaluate((el) => el.getAttribute('data-jump-tab')), toAgents ? 'agents' : null, text);
        // Signed out, the setup overlay covers the app: the footer is still there, hidden.
        const sync = page.locator(`${market} .nb-mkt-foot`).getByRole('button', { name: 'Sync now', includeHidden: true });
        assert.equal(await sync.isDisabled(), syncDisabled, text);
      }
      await emitSnapshot(page, snapshotWith((s) => (s.overall = { tone: 'err', code: 'degraded' })));
      await settleMarket(page);
      await page.locator(`${market} .nb-mkt-head__badge`).click();
      await settleMarket(page);
      assert.equal(await page.evaluate(() => document.querySelector('nb-rail').activeTab), 'agents');
      await page.evaluate(async () => (await import('/assets/js/utils/rail-tabs.js')).activateRailTab('marketplace'));
      await settleMarket(page);
      for (const cmd of ['sync', 'validate', 'openConfigFolder']) await answer(page, cmd, ok(null));
      await page.evaluate(() => (window.__bridge.requests.length = 0));
      const foot = page.locator(`${market} .nb-mkt-foot`);
      for (const name of ['Sync now', 'Re-check', 'Open folder']) {
        await foot.getByRole('button', { name }).click();
        await settleMarket(page);
      }
      assert.deepEqual(await page.evaluate(() => window.__bridge.requests.map((r) => r.cmd)), ['sync', 'validate', 'openConfigFolder']);
      assert.deepEqual(await page.evaluate(() => window.__toasts), ['Sync started.', 'Re-check finished.', 'Config folder opened.']);
    }));
});

describe('marketplace texts from plugins and the manifest', () => {
  it('renders names, summaries, errors, README, tool descriptions and paths holding markup as text', () =>
    withPage(bootMarket('hostile', 'marketplace-hostile'), async (page) => {
      const remote = [];
      page.on('request', (request) => {
        if (!request.url().startsWith(suite.server.origin)) remote.push(request.url());
      });
      await openMarket(page);
      const hostile = '<img src=x onerror="window.__pwned=1"> \'quoted\' & "double"';
      const plugin = fixtures['marketplace-hostile'].plugins[1];
      await chooseOption(page, hostile);
      await page.setViewportSize({ width: 880, height: 720 });
      await saveScreenshot(page, 'marketplace-hostile-narrow');
      const detail = page.locator('nb-marketplace-detail');
      assert.equal(await detail.locator('h3').innerText(), plugin.name);
      assert.equal(await detail.locator('.nb-mkt-detail__summary').innerText(), hostile);
      assert.equal(await detail.locator('.nb-mkt-readme').innerText(), plugin.readme);
      assert.equal(await detail.locator('.nb-mkt-path__text').innerText(), hostile);
      assert.ok((await detail.locator('.nb-mkt-child').allInnerTexts()).some((text) => text.includes(hostile)));
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('nb-marketplace-detail .nb-chip')].map((c) => c.textContent)).then((c) => c[2]), `v${hostile}`);
      await chooseKind(page, 'Skills');
      assert.equal(await page.locator('nb-marketplace-list .nb-mkt-option__line--error').innerText(), hostile);
      assert.ok((await optionNames(page)).includes(hostile));
      await chooseKind(page, 'MCP servers');
      await chooseOption(page, hostile);
      const mcpText = await detail.innerText();
      for (const text of [hostile, 'javascript:window.__pwned=6']) assert.ok(mcpText.includes(text), text);
      const found = await page.evaluate(() => ({
        markup: document.querySelectorAll('nb-marketplace img, nb-marketplace script, nb-marketplace a, nb-marketplace [onerror]').length,
        pwned: window.__pwned ?? null,
      }));
      assert.deepEqual(found, { markup: 0, pwned: null });
      assert.deepEqual(remote, []);
    }));
});

describe('marketplace accessibility and looks', () => {
  it('has no serious or critical axe violation on any category, the plugin and MCP detail, empty and error states', () =>
    withPage(bootMarket(), async (page) => {
      await page.setViewportSize({ width: 1280, height: 800 });
      await openMarket(page);
      const problems = [];
      for (const label of ['Plugins', 'Skills', 'Rules', 'Hooks', 'MCP servers', 'Agents', 'Artifacts']) {
        await chooseKind(page, label);
        problems.push(...(await axeViolations(page)).map((v) => `${label}: ${v}`));
      }
      await chooseKind(page, 'Plugins');
      await chooseOption(page, 'alpha tools');
      problems.push(...(await axeViolations(page)).map((v) => `plugin detail: ${v}`));
      await saveScreenshot(page, 'marketplace-plugin');
      await chooseKind(page, 'MCP servers');
      await chooseOption(page, 'Docs');
      problems.push(...(await axeViolations(page)).map((v) => `mcp detail: ${v}`));
      await saveScreenshot(page, 'marketplace-mcp');
      await chooseKind(page, 'Skills');
      await chooseOption(page, 'Shared skill', 1);
      await saveScreenshot(page, 'marketplace-skills');
      await answer(page, 'marketplace.list', ok(fixtures['marketplace-empty']));
      await emitSnapshot(page, snapshotWith((s) => (s.last_sync_report.manifest_version = '99')));
      await settleMarket(page);
      problems.push(...(await axeViolations(page)).map((v) => `empty: ${v}`));
      await saveScreenshot(page, 'marketplace-empty');
      assert.deepEqual(problems, []);
    }));

  it('shows a failed first fetch as the error state with "Try again", clean under axe, in the dark theme', () =>
    withPage({ ...bootMarket('signed-in', refused('marketplace metadata path unresolvable')), colorScheme: 'dark' }, async (page) => {
      await page.setViewportSize({ width: 1280, height: 800 });
      await openMarket(page);
      assert.equal(
        (await listText(page)).replace(/\s+/g, ' '),
        'Could not load the marketplace marketplace metadata path unresolvable Try again',
      );
      assert.deepEqual((await categories(page)).map(([, count]) => count), Array(7).fill('—'));
      assert.deepEqual(await axeViolations(page), []);
      await saveScreenshot(page, 'marketplace-error-dark');
      await answer(page, 'marketplace.list', ok(fixtures['marketplace-listing']));
      await page.locator('nb-marketplace-list').getByRole('button', { name: 'Try again' }).click();
      await settleMarket(page);
      assert.deepEqual(await optionNames(page), ['Beta kit', 'alpha tools', 'old-plugin']);
      await chooseOption(page, 'alpha tools');
      await saveScreenshot(page, 'marketplace-plugin-dark');
    }));
});
