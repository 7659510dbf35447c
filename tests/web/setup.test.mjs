// The setup overlay in chromium: the overlay decision from each snapshot (settle gate, first-use
// pin, the latch across a sign-out), Finish, the brand column, and the notices, against the
// fixture program's scenarios. Timers run on the page's fake clock.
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

const kSetupHostile = '<img src=x onerror="window.__pwned=1"> \'quoted\' & "double"';
const bootSetup = (snapshot) => ({ answers: { 'state.snapshot': ok(snapshot) }, after: recordToasts });

async function settleSetup(page) {
  for (let i = 0; i < 3; i++) {
    await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
    await page.clock.runFor(20);
  }
}

const publish = async (page, snapshot) => {
  await page.evaluate((s) => window.__ostrel.emit('state.changed', s), snapshot);
  await settleSetup(page);
};
const answer = (page, table) =>
  page.evaluate((rows) => {
    for (const [cmd, payload] of Object.entries(rows)) window.__bridge.answer(cmd, payload);
  }, table);
const sentCalls = (page) =>
  page.evaluate(() => window.__bridge.requests.filter((r) => r.cmd !== 'state.snapshot').map((r) => [r.cmd, r.args]));
const clearSent = (page) => page.evaluate(() => (window.__bridge.requests.length = 0));
const setupShown = (page) => page.evaluate(() => document.body.classList.contains('is-setup-mode'));
const setupStep = (page) => page.evaluate(() => document.body.dataset.setupStep);
const panelText = (page) => page.evaluate(() => document.querySelector('.nb-setup__panel').textContent);

// The signed-in scenario with some fields replaced; `hosts` merges into every host entry.
function variant(name, fields = {}, hosts = null) {
  const copy = structuredClone(fixtures[name]);
  Object.assign(copy, fields);
  if (hosts) copy.host_apps = copy.host_apps.map((host) => ({ ...host, ...hosts(host) }));
  return copy;
}
const notInstalled = (host) => ({ verdict: { ...host.verdict, is_installed: false, is_set_up: false } });
const noRun = { active: false, done: false, phase: 'idle', sync: 'pending', error: null, hosts: [] };
// Signed in, settled, nothing installed, not onboarded: the agents step.
const agentsStepSnapshot = () => variant('signed-in', { agents_onboarded: false, first_run: noRun }, notInstalled);
const signedOut = () => variant('signed-in', { signed_in: false, verified_identity: null });

describe('setup overlay decision', () => {
  it('a snapshot with an unsettled gateway probe neither hides nor shows the overlay', () =>
    withPage(bootSetup(fixtures['signed-in']), async (page) => {
      await catalogReady(page);
      await settleSetup(page);
      assert.equal(await setupShown(page), false, 'a settled signed-in machine shows the app');
      const unsettled = (s) => ({ ...s, gateway_status: { ...s.gateway_status, settled: false } });
      await publish(page, unsettled(signedOut()));
      assert.equal(await setupShown(page), false);
      await page.evaluate(() => document.body.classList.add('is-setup-mode'));
      await publish(page, unsettled(fixtures['signed-in']));
      assert.equal(await setupShown(page), true);
      const missing = { ...fixtures['signed-in'] };
      delete missing.gateway_status;
      await publish(page, missing);
      assert.equal(await setupShown(page), true);
    }));

  it('hosts that cannot be probed never settle: the loader stays until the time-out offers "Continue anyway"', () =>
    withPage(bootSetup(fixtures['signed-in']), async (page) => {
      await catalogReady(page);
      await publish(page, signedOut());
      const unprobeable = variant('signed-in', { agents_onboarded: false, first_run: noRun }, (host) => ({
        ...notInstalled(host),
        can_verify: false,
        health: null,
      }));
      await publish(page, unprobeable);
      assert.equal(await setupShown(page), true);
      assert.match(await panelText(page), /Finishing setup/);
      await page.clock.runFor(11800);
      await settleSetup(page);
      assert.equal(await page.locator('[data-action="continue-anyway"]').count(), 0, 'no notice before 12 s');
      await page.clock.runFor(200);
      await settleSetup(page);
      assert.match(await panelText(page), /Finishing setup/, 'a signed-in user keeps the loader');
      assert.match(await panelText(page), /taking longer than usual/);
      assert.deepEqual(await axeViolations(page), []);
      await saveScreenshot(page, 'setup-finalizing-settle');
      await publish(page, unprobeable);
      assert.equal(await setupShown(page), true, 'later snapshots still wait');
      await clearSent(page);
      await answer(page, { 'gateway.probe': ok({}), 'host.probe': ok({}) });
      await page.locator('[data-action="check-again"]').click();
      await settleSetup(page);
      assert.deepEqual((await sentCalls(page)).map(([cmd]) => cmd), ['gateway.probe'], 'no host can be probed');
      assert.equal(await page.locator('[data-action="continue-anyway"]').count(), 0, 'check again re-arms the wait');
      await page.clock.runFor(12000);
      await settleSetup(page);
      await page.locator('[data-action="continue-anyway"]').click();
      await settleSetup(page);
      assert.equal(await setupShown(page), false);
      await publish(page, unprobeable);
      assert.equal(await setupShown(page), false, 'the latch holds while signed in');
    }));

  it('"Check again" probes the gateway and every probeable host; an unreachable gateway names its URL', () =>
    withPage(bootSetup(fixtures['signed-out']), async (page) => {
      await catalogReady(page);
      const base = signedOut();
      const unreached = {
        ...base,
        gateway_url: kSetupHostile,
        gateway_status: { ...base.gateway_status, tone: 'err', code: 'unreachable' },
        host_apps: base.host_apps.map((host, i) => ({ ...host, health: null, can_verify: i === 0 })),
      };
      await publish(page, unreached);
      await page.clock.runFor(12000);
      await settleSetup(page);
      const text = await panelText(page);
      assert.ok(text.includes(`${kSetupHostile} is not answering`), text);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      await clearSent(page);
      await answer(page, { 'gateway.probe': fail('probe down'), 'host.probe': ok({}) });
      await page.locator('[data-action="check-again"]').click();
      await settleSetup(page);
      assert.deepEqual(await sentCalls(page), [
        ['gateway.probe', {}],
        ['host.probe', { hostId: base.host_apps[0].id }],
      ]);
      assert.deepEqual(await page.evaluate(() => window.__toasts.map((toast) => toast.message)), ['Check again: probe down']);
    }));

  it('signing out after the app was shown brings the connect step back', () =>
    withPage(bootSetup(fixtures['signed-in']), async (page) => {
      await catalogReady(page);
      await settleSetup(page);
      assert.equal(await setupShown(page), false);
      await publish(page, agentsStepSnapshot());
      assert.equal(await setupShown(page), false, 'a later probe never pulls the user back');
      await publish(page, signedOut());
      assert.equal(await setupShown(page), true);
      assert.equal(await setupStep(page), 'connect');
      assert.equal(await page.locator('[data-step="connect"]').isVisible(), true);
      assert.equal(await page.locator('[data-step="agents"]').isVisible(), false);
      assert.match(await panelText(page), /Step 1 of 2/);
    }));

  it('the setup-open event reopens the overlay', () =>
    withPage(bootSetup(fixtures['signed-in']), async (page) => {
      await catalogReady(page);
      await settleSetup(page);
      assert.equal(await setupShown(page), false);
      await page.evaluate(() => document.dispatchEvent(new CustomEvent('setup-open')));
      assert.equal(await setupShown(page), true);
    }));
});

describe('setup Finish', () => {
  it('during a first-use run Finish is disabled, never sends, and the overlay stays even with every host installed', () =>
    withPage(bootSetup(fixtures['first-use']), async (page) => {
      await catalogReady(page);
      await settleSetup(page);
      assert.equal(await setupShown(page), true);
      const finish = page.locator('[data-action="finish"]');
      assert.equal(await finish.isDisabled(), true);
      await finish.dispatchEvent('click');
      await settleSetup(page);
      await publish(page, fixtures['first-use']);
      assert.equal(await setupShown(page), true, 'pinned open');
      assert.deepEqual((await sentCalls(page)).filter(([cmd]) => cmd === 'setup.complete'), []);
    }));

  it('with nothing installed: the warning, "Finish anyway", then "setup.complete" and the app', () =>
    withPage(bootSetup(agentsStepSnapshot()), async (page) => {
      await catalogReady(page);
      await settleSetup(page);
      assert.equal(await setupShown(page), true);
      assert.equal(await setupStep(page), 'agents');
      assert.match(await panelText(page), /Step 2 of 2/);
      await page.locator('[data-action="finish"]').click();
      await settleSetup(page);
      assert.match(await panelText(page), /No agent is set up yet/);
      assert.deepEqual(await sentCalls(page), [], 'the first press only warns');
      await answer(page, { 'setup.complete': fail('disk full') });
      await page.locator('[data-action="finish"]', { hasText: 'Finish anyway' }).click();
      await settleSetup(page);
      assert.equal(await setupShown(page), true, 'a rejection keeps the wizard');
      assert.deepEqual(await page.evaluate(() => window.__toasts), [{ message: 'Could not finish setup: disk full', kind: 'error' }]);
      await answer(page, { 'setup.complete': ok({}) });
      await page.locator('[data-action="finish"]').click();
      await settleSetup(page);
      assert.equal(await setupShown(page), false);
      await publish(page, agentsStepSnapshot());
      assert.equal(await setupShown(page), false, 'Finish pressed: agents are no longer needed');
      assert.deepEqual((await sentCalls(page)).map(([cmd]) => cmd), ['setup.complete', 'setup.complete']);
    }));
});

describe('setup brand column', () => {
  it('escapes the pitch, demo notice and contact, and mails the contact with the licensing subject', () =>
    withPage(
      bootSetup(
        variant('signed-out', {
          pitch_head: kSetupHostile,
          pitch_body: kSetupHostile,
          demo_notice: kSetupHostile,
          contact_email: 'x"onmouseover="window.__pwned=1',
          app_name: 'Acme & Co',
        }),
      ),
      async (page) => {
        await catalogReady(page);
        await settleSetup(page);
        const brand = await page.evaluate(() => ({
          head: document.querySelector('.nb-setup-brand__head').textContent,
          demo: document.querySelector('.nb-setup-brand__demo').textContent,
          version: document.querySelector('.nb-setup-brand__version').textContent,
          links: [...document.querySelectorAll('.nb-setup-brand__link')].map((a) => [a.textContent, a.getAttribute('href')]),
          eyebrow: document.querySelector('.nb-setup__eyebrow').textContent,
          mouse: document.querySelector('[onmouseover]') !== null,
        }));
        assert.equal(brand.head, kSetupHostile);
        assert.equal(brand.demo, kSetupHostile);
        assert.match(brand.version, /^Acme & Co v\S+/);
        assert.deepEqual(brand.links, [
          ['Documentation →', fixtures['signed-out'].docs_url || 'https://docs.nimbrel.example/ostrel'],
          ['x"onmouseover="window.__pwned=1', 'mailto:x"onmouseover="window.__pwned=1?subject=Acme%20%26%20Co%20licensing'],
        ]);
        assert.match(brand.eyebrow, /^Demo · v.* · Step 1 of 2$/);
        assert.equal(brand.mouse, false);
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
      },
    ));

  it('falls back to the default pitch and shows the update notice', () =>
    withPage(bootSetup(variant('update-available', { pitch_head: '', pitch_body: '', signed_in: false, verified_identity: null })), async (page) => {
      await catalogReady(page);
      await settleSetup(page);
      assert.equal(await page.locator('.nb-setup-brand__head').textContent(), 'Your agents, one gateway.');
      await clearSent(page);
      await answer(page, { 'update.install': ok({}) });
      await page.locator('[data-action="update-install"]').click();
      await settleSetup(page);
      assert.deepEqual(await sentCalls(page), [['update.install', {}]]);
    }));
});

const formError = (page) => page.evaluate(() => document.querySelector('.nb-setup-gateway__error')?.textContent ?? null);
const gatewayField = (page) => page.locator('#nb-setup-gateway-url');
const patField = (page) => page.locator('#nb-setup-gateway-pat');
const openToken = (page) => page.locator('.nb-setup-gateway__token > summary').click();

describe('setup sign-in form', () => {
  it('checks the URL before anything is sent: plain http only to this computer, https never to it', () =>
    withPage(bootSetup(fixtures['signed-out']), async (page) => {
      await catalogReady(page);
      await settleSetup(page);
      await answer(page, { 'gateway.set': ok({}), 'session.login': ok({}) });
      const cases = [
        ['', 'Enter the gateway URL first.'],
        ['gateway.example', 'The gateway URL must start with http:// or https://.'],
        ['https://localhost:8443', 'A gateway on this computer uses http://, not https://.'],
        ['https://[::1]/', 'A gateway on this computer uses http://, not https://.'],
        ['HTTP://example.com', 'The gateway must be https, except on localhost.'],
        ['http://127.0.0.1:8080', null],
        ['https://gw.example', null],
      ];
      const seen = [];
      for (const [url] of cases) {
        await gatewayField(page).fill(url);
        await clearSent(page);
        await page.locator('[data-action="sign-in"]').click();
        await settleSetup(page);
        const logins = (await sentCalls(page)).filter(([cmd]) => cmd === 'session.login').map(([, args]) => args);
        seen.push([url, await formError(page), logins.length]);
        if (logins.length) assert.deepEqual(logins, [{ gateway: url, keep_signed_in: true }]);
        else assert.deepEqual(await sentCalls(page), [], `nothing sent for ${url}`);
      }
      assert.deepEqual(
        seen,
        cases.map(([url, error]) => [url, error, error ? 0 : 1]),
      );
    }));

  it('saves the URL when the field is left, once per changed value, and reports a failed save', () =>
    withPage(bootSetup(fixtures['signed-out']), async (page) => {
      await catalogReady(page);
      await settleSetup(page);
      assert.equal(await gatewayField(page).inputValue(), fixtures['signed-out'].gateway_url);
      await answer(page, { 'gateway.set': ok({}) });
      const leave = async (url) => {
        await gatewayField(page).fill(url);
        await page.locator('.nb-setup-gateway__target').click();
        await settleSetup(page);
      };
      await leave('https://gw.example');
      await leave('https://gw.example');
      assert.deepEqual(await sentCalls(page), [['gateway.set', { url: 'https://gw.example' }]]);
      await clearSent(page);
      await answer(page, { 'gateway.set': fail('read-only config') });
      await leave('https://other.example');
      assert.equal(await formError(page), 'Could not save the gateway: read-only config');
      assert.deepEqual(await page.evaluate(() => window.__toasts), [{ message: 'Could not save the gateway: read-only config', kind: 'error' }]);
      await leave('https://other.example');
      assert.equal((await sentCalls(page)).length, 2, 'a failed save is tried again');
    }));

  it('browser sign-in waits with Cancel, and a rejection says so', () =>
    withPage(bootSetup(fixtures['signed-out']), async (page) => {
      await catalogReady(page);
      await settleSetup(page);
      await page.locator('[data-change="keep"]').uncheck();
      await page.locator('[data-action="sign-in"]').click();
      await settleSetup(page);
      assert.match(await page.locator('.nb-setup-gateway__waiting').textContent(), /Waiting for your browser…/);
      assert.deepEqual(await axeViolations(page), []);
      await saveScreenshot(page, 'setup-browser-wait');
      await answer(page, { cancel: ok({}) });
      await page.locator('[data-action="cancel"]').click();
      await settleSetup(page);
      await answerLate(page, 'session.login', fail('cancelled'));
      await settleSetup(page);
      assert.deepEqual(await sentCalls(page), [
        ['session.login', { gateway: fixtures['signed-out'].gateway_url, keep_signed_in: false }],
        ['cancel', { scope: 'login' }],
      ]);
      assert.equal(await page.locator('.nb-setup-gateway__waiting').count(), 0);
      assert.equal(await formError(page), null, 'the cancelled sign-in leaves no error');
      await answer(page, { 'session.login': fail('denied') });
      await page.locator('[data-action="sign-in"]').click();
      await settleSetup(page);
      assert.equal(await formError(page), 'Sign-in failed: denied');
      assert.equal(await page.locator('[data-action="sign-in"]').isEnabled(), true);
    }));

  it('"Sign in" waits for a reachable gateway; probe errors and gateway texts are escaped', () =>
    withPage(bootSetup(fixtures['signed-out']), async (page) => {
      await catalogReady(page);
      const base = fixtures['signed-out'];
      await publish(page, {
        ...base,
        pat_present: true,
        gateway_url: `https://gw.example/${kSetupHostile}`,
        identity: { tone: 'err', code: 'gateway-unreachable' },
        gateway_status: { ...base.gateway_status, tone: 'err', code: 'unreachable', reason: kSetupHostile },
      });
      assert.equal(await page.locator('[data-action="sign-in"]').isDisabled(), true);
      assert.equal(await page.locator('.nb-setup-gateway__hint').first().textContent(), 'Sign-in opens once the gateway answers.');
      assert.equal(await formError(page), `The gateway cannot be reached: ${kSetupHostile}`);
      assert.equal(await page.locator('.nb-setup-gateway__probe').textContent(), `Unreachable: ${kSetupHostile}`);
      assert.equal(await gatewayField(page).inputValue(), `https://gw.example/${kSetupHostile}`);
      await publish(page, { ...base, pat_present: true, identity: { tone: 'err', code: 'token-rejected' } });
      assert.match(await formError(page), /^The gateway rejected the stored token/);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    }));

  it('token connect: the stored-token mask, the stored path, nothing typed, a typed token, rejections and the 15 s limit', () =>
    withPage(bootSetup({ ...fixtures['signed-out'], gateway_url: 'https://gw.example//' }), async (page) => {
      await catalogReady(page);
      await settleSetup(page);
      await openToken(page);
      assert.equal(await patField(page).getAttribute('placeholder'), 'nb-prod-…');
      assert.equal(await page.locator('[data-action="open-login"]').getAttribute('href'), 'https://gw.example/admin/login');
      await page.locator('[data-action="connect"]').click();
      await settleSetup(page);
      assert.equal(await formError(page), 'Paste your personal access token.');
      assert.deepEqual(await sentCalls(page), []);

      await publish(page, { ...fixtures['signed-out'], gateway_url: 'https://gw.example//', pat_present: true });
      assert.equal(await patField(page).inputValue(), '•'.repeat(24));
      await answer(page, { 'gateway.set': ok({}), 'gateway.probe': fail('no route') });
      await page.locator('[data-action="connect"]').click();
      await settleSetup(page);
      assert.deepEqual(await sentCalls(page), [
        ['gateway.set', { url: 'https://gw.example//' }],
        ['gateway.probe', {}],
      ]);
      assert.equal(await formError(page), 'Probe failed: no route');

      await page.locator('[data-action="edit"]').click();
      await settleSetup(page);
      assert.equal(await patField(page).inputValue(), '');
      await clearSent(page);
      await answer(page, { login: fail('token expired') });
      await patField(page).fill('  nb-prod-canary  ');
      await page.locator('[data-action="connect"]').click();
      await settleSetup(page);
      assert.deepEqual(await sentCalls(page), [['login', { token: 'nb-prod-canary', gateway: 'https://gw.example//' }]]);
      assert.equal(await formError(page), 'Login failed: token expired');

      await answer(page, { login: ok({}) });
      await page.locator('[data-action="connect"]').click();
      await settleSetup(page);
      assert.equal(await page.locator('[data-action="connect"]').isDisabled(), true, 'pending');
      await page.clock.runFor(14800);
      await settleSetup(page);
      assert.equal(await formError(page), null);
      await page.clock.runFor(200);
      await settleSetup(page);
      assert.equal(await formError(page), 'Connection attempt timed out.');
      assert.equal(await page.locator('[data-action="connect"]').isEnabled(), true);
      assert.deepEqual(await axeViolations(page), []);
      await saveScreenshot(page, 'setup-connect-token');
    }));
});

const runRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.nb-setup-run__row')].map((row) =>
      [...row.querySelectorAll('.nb-setup-run__glyph, .nb-setup-run__name, .nb-setup-run__detail, button')].map((el) => el.textContent).join('|'),
    ),
  );
const announced = (page) => page.evaluate(() => document.querySelector('[aria-live="polite"].nb-visually-hidden')?.textContent ?? null);

describe('setup agents step', () => {
  it('shows the first-use run row by row as "setup.progress" lands, and retries a failed host', () =>
    withPage(bootSetup(fixtures['first-use']), async (page) => {
      await catalogReady(page);
      await settleSetup(page);
      assert.deepEqual(await runRows(page), [
        '✓|Claude Code|done',
        '…|Codex|installing',
        '✗|OpenCode|profile install failed|Retry',
        '–|Hermes|not detected on this device',
        '|Plugins & skills|Waiting',
      ]);
      assert.equal(await announced(page), '1 of 4 agents set up');
      assert.deepEqual(await axeViolations(page), []);
      await saveScreenshot(page, 'setup-first-use');
      const run = structuredClone(fixtures['first-use'].first_run);
      const statuses = ['pending', 'probing', 'generating', 'failed'];
      run.hosts = statuses.map((status, i) => ({ host_id: `h${i}`, display_name: kSetupHostile, status, error: null }));
      run.sync = 'installing';
      await page.evaluate((p) => window.__ostrel.emit('setup.progress', p), run);
      await settleSetup(page);
      assert.deepEqual(await runRows(page), [
        `·|${kSetupHostile}|pending`,
        `…|${kSetupHostile}|probing`,
        `…|${kSetupHostile}|generating`,
        `✗|${kSetupHostile}|failed|Retry`,
        '|Plugins & skills|Syncing…',
      ]);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      for (const [sync, label] of [['done', 'Synced ✓'], ['failed', 'Sync failed ✗'], ['odd', 'odd']]) {
        await page.evaluate((p) => window.__ostrel.emit('setup.progress', p), { ...run, sync });
        await settleSetup(page);
        assert.equal((await runRows(page)).at(-1), `|Plugins & skills|${label}`);
      }
      await answer(page, {
        'host.profile.generate': ok({ path: '/tmp/h3.json' }),
        'host.profile.install': ok({ warnings: [] }),
        'host.probe': ok({}),
      });
      await page.locator('[data-action="set-up"][data-host-id="h3"]').click();
      await settleSetup(page);
      assert.deepEqual(await sentCalls(page), [
        ['host.profile.generate', { hostId: 'h3' }],
        ['host.profile.install', { hostId: 'h3', path: '/tmp/h3.json' }],
        ['host.probe', { hostId: 'h3' }],
      ]);
    }));

  it('lists the enabled agents by card state, sets one up, and names the stage that failed', () =>
    withPage(bootSetup(agentsStepSnapshot()), async (page) => {
      await catalogReady(page);
      const base = agentsStepSnapshot();
      const [first, second] = base.host_apps;
      const hosts = [
        { ...first, display_name: kSetupHostile },
        { ...second, id: 'claude-desktop', display_name: 'Claude Desktop' },
        { ...second, id: 'hermes', display_name: 'Hermes' },
        { ...second, id: 'opencode', display_name: 'OpenCode', enabled: false },
      ];
      await publish(page, { ...base, host_apps: hosts });
      // A host being probed again reports itself without health until the probe lands.
      await page.evaluate((entry) => window.__ostrel.emit('host.changed', entry), { ...hosts[2], health: null });
      await settleSetup(page);
      const cards = () =>
        page.evaluate(() =>
          [...document.querySelectorAll('.nb-setup-card')].map((card) => [
            card.querySelector('.nb-setup-card__name').textContent,
            card.querySelector('button, .nb-setup-card__checking').textContent,
            card.querySelector('.nb-setup-card__note') !== null,
          ]),
        );
      assert.deepEqual(await cards(), [
        [`${kSetupHostile} · Command-line tool`, 'Set up', false],
        ['Claude Desktop · Desktop app', 'Set up', true],
        ['Hermes · Desktop app', 'Checking…', false],
      ]);
      assert.deepEqual(await axeViolations(page), []);
      await saveScreenshot(page, 'setup-agents');
      await page.evaluate((entry) => window.__ostrel.emit('host.changed', entry), {
        ...hosts[1],
        verdict: { ...hosts[1].verdict, is_installed: true, is_set_up: true },
      });
      await settleSetup(page);
      assert.deepEqual((await cards())[1], ['Claude Desktop · Desktop app', 'Installed', false]);

      await answer(page, {
        'host.profile.generate': ok({ path: '/home/user/.claude/settings.json' }),
        'host.profile.install': ok({ warnings: [] }),
        'host.probe': ok({}),
      });
      await page.locator(`.nb-setup-card[data-host-id="${first.id}"] button`).click();
      await settleSetup(page);
      await answer(page, { 'host.profile.install': fail('permission denied') });
      await page.locator(`.nb-setup-card[data-host-id="${first.id}"] button`).click();
      await settleSetup(page);
      assert.deepEqual(await page.evaluate(() => window.__toasts), [
        { message: `${kSetupHostile} added — profile written to /home/user/.claude/settings.json.`, kind: 'success' },
        { message: 'Installing the profile: permission denied', kind: 'error' },
      ]);
      const button = page.locator(`.nb-setup-card[data-host-id="${first.id}"] button`);
      assert.equal(await button.getAttribute('data-failed-stage'), 'install');
      assert.equal(await button.isEnabled(), true);

      await publish(page, { ...base, host_apps: hosts.map((host) => ({ ...host, enabled: false })) });
      assert.equal(await page.locator('.nb-setup-agents__empty').textContent(), 'Your organisation has not enabled any agent for this computer.');
    }));
});

describe('setup purge tool', () => {
  it('asks once, sends "system.purge" once however often it is pressed, and toasts a failure', () =>
    withPage(bootSetup(fixtures['signed-out']), async (page) => {
      await catalogReady(page);
      await settleSetup(page);
      await page.locator('.nb-setup-purge > summary').click();
      await page.locator('[data-action="purge-ask"]').click();
      await settleSetup(page);
      await page.locator('[data-action="purge-keep"]').click();
      await settleSetup(page);
      assert.equal(await page.locator('[data-action="purge-confirm"]').count(), 0);
      await page.locator('[data-action="purge-ask"]').click();
      await settleSetup(page);
      const confirm = page.locator('[data-action="purge-confirm"]');
      await confirm.click();
      await settleSetup(page);
      assert.equal(await confirm.textContent(), 'Removing…');
      await confirm.dispatchEvent('click');
      await settleSetup(page);
      assert.deepEqual(await sentCalls(page), [['system.purge', {}]]);
      await answerLate(page, 'system.purge', fail('busy file'));
      await settleSetup(page);
      assert.deepEqual(await page.evaluate(() => window.__toasts), [{ message: 'Remove everything failed: busy file', kind: 'error' }]);
    }));
});
