// The page bus (js/ipc-bootstrap.js) and the command module (js/ostrel.js) in chromium, with
// the fake bridge standing in for the native side.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { browserSuite } from './support/harness.mjs';

const { withPage } = browserSuite();

describe('page bus', () => {
  it('ignores replies for another mount or an unknown id, then settles the right one', () =>
    withPage({}, async (page) => {
      const outcome = await page.evaluate(async () => {
        const { invoke } = await import('/assets/js/ostrel.js');
        const bus = window.__ostrel;
        let settled = 'pending';
        invoke('x.read').then((v) => (settled = `resolved ${v}`), () => (settled = 'rejected'));
        const id = window.__bridge.requests[0].id;
        bus.reply(bus.mount + 1, id, { ok: true, value: 'other page' });
        bus.reply(bus.mount, id + 100, { ok: true, value: 'unknown id' });
        await Promise.resolve();
        const before = settled;
        bus.reply(bus.mount, id, { ok: true, value: 'mine' });
        await Promise.resolve();
        return { before, after: settled, pending: bus.pending.size };
      });
      assert.deepEqual(outcome, { before: 'pending', after: 'resolved mine', pending: 0 });
    }));

  it('rejects with "no payload" when a failed reply has no error', () =>
    withPage({}, async (page) => {
      const error = await page.evaluate(async () => {
        const { invoke } = await import('/assets/js/ostrel.js');
        window.__bridge.answer('x.fail', { ok: false });
        return invoke('x.fail').catch((e) => e);
      });
      assert.deepEqual(error, { scope: 'internal', code: 'internal', message: 'no payload' });
    }));

  it('rejects a read after 30 s and ignores the late reply', () =>
    withPage({}, async (page) => {
      await page.evaluate(async () => {
        const { ostrel } = await import('/assets/js/ostrel.js');
        window.__outcome = ostrel.stateSnapshot().then(
          () => 'resolved',
          (e) => e,
        );
      });
      await page.clock.runFor(29999);
      assert.equal(await page.evaluate(() => window.__ostrel.pending.size), 1);
      await page.clock.runFor(1);
      const outcome = await page.evaluate(async () => {
        const error = await window.__outcome;
        const request = window.__bridge.requests[0];
        window.__ostrel.reply(request.mount, request.id, { ok: true, value: 'late' });
        return error;
      });
      assert.deepEqual(outcome, {
        scope: 'internal',
        code: 'timeout',
        message: 'state.snapshot did not reply within 30s',
      });
    }));

  it('mints a non-zero mount when the random words are zero', () =>
    withPage({ before: () => (window.crypto.getRandomValues = (array) => array.fill(0)) }, async (page) => {
      assert.equal(await page.evaluate(() => window.__ostrel.mount), 1);
    }));

  it('mints a mount below 2^53 from random words', () =>
    withPage({}, async (page) => {
      const mount = await page.evaluate(() => window.__ostrel.mount);
      assert.ok(Number.isSafeInteger(mount) && mount > 0);
    }));

  it('throws "ipc bootstrap missing" without a bus', () =>
    withPage({}, async (page) => {
      const error = await page.evaluate(async () => {
        const { invoke } = await import('/assets/js/ostrel.js');
        window.__ostrel = { mount: 'not a number', __installed: true };
        try {
          invoke('x');
          return null;
        } catch (e) {
          return e;
        }
      });
      assert.deepEqual(error, { scope: 'internal', code: 'internal', message: 'ipc bootstrap missing' });
    }));

  it('keeps calling subscribers after one throws, on a copy of the set', () =>
    withPage({}, async (page, consoleLines) => {
      const calls = await page.evaluate(async () => {
        const { subscribe } = await import('/assets/js/ostrel.js');
        const calls = [];
        let unsubscribeLast;
        subscribe('demo', () => {
          calls.push('first');
          unsubscribeLast();
          throw new Error('boom');
        });
        unsubscribeLast = subscribe('demo', (payload) => calls.push(`second ${payload.n}`));
        window.__ostrel.emit('demo', { n: 1 });
        window.__ostrel.emit('demo', { n: 2 });
        window.__ostrel.emit('nobody', {});
        return calls;
      });
      assert.deepEqual(calls, ['first', 'second 1', 'first']);
      assert.ok(consoleLines.some((line) => line.startsWith('ostrel subscriber threw')));
    }));

  it('installs the bus once', () =>
    withPage({}, async (page) => {
      const same = await page.evaluate(async () => {
        const bus = window.__ostrel;
        await new Promise((resolve) => {
          const script = document.createElement('script');
          script.src = '/assets/js/ipc-bootstrap.js';
          script.onload = resolve;
          document.head.appendChild(script);
        });
        return window.__ostrel === bus;
      });
      assert.equal(same, true);
    }));
});

describe('command wrappers', () => {
  // [wrapper, its arguments, command, args sent, has the 30 s deadline]
  const table = [
    ['stateSnapshot', [], 'state.snapshot', {}, true],
    ['gatewayProbe', [], 'gateway.probe', {}, true],
    ['profileFetch', [], 'profile.fetch', {}, true],
    ['hostProxyProbe', [], 'host.proxy.probe', {}, true],
    ['personalKeysList', [], 'personalKeys.list', {}, true],
    ['coworkSessions', [], 'cowork.sessions', {}, true],
    ['setupComplete', [], 'setup.complete', {}, true],
    ['diagnosticsInfo', [], 'diagnostics.info', {}, true],
    ['settingsGet', [], 'settings.get', {}, true],
    ['marketplaceList', [], 'marketplace.list', {}, true],
    ['activityRecent', [50], 'activity.recent', { limit: 50 }, true],
    ['hostProbe', ['codex'], 'host.probe', { hostId: 'codex' }, true],
    ['hostProfileGenerate', ['codex'], 'host.profile.generate', { hostId: 'codex' }, true],
    ['personalKeySet', ['c', 'k', 'l'], 'personalKeys.set', { credential: 'c', apiKey: 'k', label: 'l' }, true],
    ['gatewaySet', ['https://g'], 'gateway.set', { url: 'https://g' }, false],
    ['login', ['t', 'https://g'], 'login', { token: 't', gateway: 'https://g' }, false],
    ['signIn', ['https://g', 1], 'session.login', { gateway: 'https://g', keep_signed_in: true }, false],
    ['hostProfileInstall', ['codex', '/p'], 'host.profile.install', { hostId: 'codex', path: '/p' }, false],
    ['mcpAuthProbe', ['docs'], 'mcp.auth.probe', { serverId: 'docs' }, false],
    ['mcpAuthProbe', [], 'mcp.auth.probe', {}, false],
    ['hostModelFilterSet', ['codex', null], 'host.model-filter.set', { hostId: 'codex', protocols: null }, false],
    ['hostEnabledSet', ['codex', false], 'host.enabled.set', { hostId: 'codex', enabled: false }, false],
    ['personalKeyRemove', ['c'], 'personalKeys.remove', { credential: 'c' }, false],
    ['coworkChooseSession', ['/s'], 'cowork.chooseSession', { path: '/s' }, false],
    ['agentUninstall', ['codex'], 'agent.uninstall', { hostId: 'codex' }, false],
    ['agentOpenConfig', ['codex'], 'agent.openConfig', { hostId: 'codex' }, false],
    ['agentOpen', ['codex'], 'agent.open', { hostId: 'codex' }, false],
    ['agentEnrol', ['codex'], 'agent.enrol', { hostId: 'codex' }, false],
    ['agentRestart', ['codex'], 'agent.restart', { hostId: 'codex' }, false],
    ['agentRevealProfile', ['codex'], 'agent.revealProfile', { hostId: 'codex' }, false],
    ['openDeviceManagement', [], 'agent.openDeviceManagement', {}, false],
    ['openExternalUrl', ['https://x'], 'openExternalUrl', { url: 'https://x' }, false],
    ['cancel', [], 'cancel', { scope: 'all' }, false],
    ['cancel', ['sync'], 'cancel', { scope: 'sync' }, false],
    ['logout', [], 'logout', {}, false],
    ['systemPurge', [], 'system.purge', {}, false],
    ['systemDisconnect', [], 'system.disconnect', {}, false],
    ['deviceActionDismiss', [], 'device.action.dismiss', {}, false],
    ['removalGuidance', [], 'application.removalGuidance', {}, false],
    ['revealApplication', [], 'application.reveal', {}, false],
    ['sync', [], 'sync', {}, false],
    ['validate', [], 'validate', {}, false],
    ['openConfigFolder', [], 'openConfigFolder', {}, false],
    ['openLogFolder', [], 'openLogFolder', {}, false],
    ['diagnosticsExportBundle', [], 'diagnostics.exportBundle', {}, false],
    ['proxyResetSecret', [], 'proxy.resetSecret', {}, false],
    ['configRepairDir', [], 'config.repairDir', {}, false],
    ['updateCheck', [], 'update.check', {}, false],
    ['updateInstall', [], 'update.install', {}, false],
    ['updateRestart', [], 'update.restart', {}, false],
    ['quit', [], 'quit', {}, false],
  ];

  it('send their command and arguments, and only reads carry the deadline', () =>
    withPage({}, async (page) => {
      await page.evaluate(async (rows) => {
        const { ostrel } = await import('/assets/js/ostrel.js');
        window.__settled = rows.map(() => 'pending');
        rows.forEach(([name, args], index) => {
          ostrel[name](...args).catch((e) => (window.__settled[index] = e.code));
        });
      }, table);
      await page.clock.runFor(30000);
      const { requests, settled } = await page.evaluate(() => ({
        requests: window.__bridge.requests,
        settled: window.__settled,
      }));
      assert.equal(requests.length, table.length);
      table.forEach(([name, , cmd, args, deadline], index) => {
        const request = requests[index];
        assert.equal(request.cmd, cmd, name);
        assert.deepEqual(request.args, args, name);
        assert.equal(request.id, requests[0].id + index, name);
        assert.equal(settled[index], deadline ? 'timeout' : 'pending', name);
      });
    }));
});

describe('page events module', () => {
  it('refuses an unknown event name and forwards the known ones to every handler', () =>
    withPage({}, async (page, consoleLines) => {
      const outcome = await page.evaluate(async () => {
        const { onOstrelEvent } = await import('/assets/js/events/ostrel-events.js');
        let refused = null;
        try {
          onOstrelEvent('bogus', () => {});
        } catch (e) {
          refused = e.message;
        }
        const seen = [];
        onOstrelEvent('nb:toast', () => {
          throw new Error('first');
        });
        const off = onOstrelEvent('nb:toast', (event) => seen.push(event.detail));
        document.dispatchEvent(new CustomEvent('nb:toast', { detail: 'hello' }));
        off();
        document.dispatchEvent(new CustomEvent('nb:toast', { detail: 'gone' }));
        return { refused, seen };
      });
      assert.deepEqual(outcome, { refused: 'unknown ostrel event: bogus', seen: ['hello'] });
      assert.ok(consoleLines.some((line) => line.startsWith('ostrel-events handler for nb:toast threw')));
    }));
});

describe('page shortcuts', () => {
  it('switch tabs with Ctrl or Meta and 1-6 outside text fields, and follow jump links', () =>
    withPage({}, async (page) => {
      const outcome = await page.evaluate(() => {
        const activations = [];
        const rail = document.querySelector('nb-rail');
        const activate = rail.activate.bind(rail);
        rail.activate = (tab, options) => {
          activations.push([tab, !!options.focus]);
          activate(tab, options);
        };
        const field = document.createElement('textarea');
        document.body.appendChild(field);
        const press = (key, target, modifiers) => {
          const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...modifiers });
          target.dispatchEvent(event);
          return event.defaultPrevented;
        };
        const prevented = {
          ctrl3: press('3', document.body, { ctrlKey: true }),
          meta6: press('6', document.body, { metaKey: true }),
          plain2: press('2', document.body, {}),
          inField: press('4', field, { ctrlKey: true }),
        };
        const link = document.createElement('a');
        link.setAttribute('data-jump-tab', 'status');
        link.href = '#x';
        link.innerHTML = '<span id="jump-inner">go</span>';
        document.body.appendChild(link);
        const click = new MouseEvent('click', { bubbles: true, cancelable: true });
        document.getElementById('jump-inner').dispatchEvent(click);
        prevented.jump = click.defaultPrevented;
        return { prevented, activations };
      });
      assert.deepEqual(outcome, {
        prevented: { ctrl3: true, meta6: true, plain2: false, inField: false, jump: true },
        activations: [
          ['agents', true],
          ['activity', true],
          ['status', true],
        ],
      });
    }));

  it('Ctrl+F switches to the marketplace and focuses and selects its search on the next frame', () =>
    withPage({}, async (page) => {
      const prevented = await page.evaluate(() => {
        // The shell, not the setup overlay, is on screen.
        document.body.classList.remove('is-setup-mode');
        document.getElementById('mkt-search').value = 'query';
        const event = new KeyboardEvent('keydown', { key: 'f', bubbles: true, cancelable: true, ctrlKey: true });
        document.body.dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(prevented, true);
      await page.clock.runFor(50);
      const after = await page.evaluate(() => ({
        visible: !document.getElementById('nb-panel-marketplace').hidden,
        focused: document.activeElement && document.activeElement.id,
        selected: document.activeElement.selectionEnd - document.activeElement.selectionStart,
      }));
      assert.deepEqual(after, { visible: true, focused: 'mkt-search', selected: 5 });
    }));
});
