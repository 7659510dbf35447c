// The front-end shell in chromium: the index page, boot, the element base class and
// reconciler, the state store, messages, theme, tabs, toasts, actions and the helpers, against
// the snapshots gui-fixtures writes through the program's own encoders.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { axeViolations, browserSuite, catalogReady, loadFixtures, saveScreenshot } from './support/harness.mjs';

const suite = browserSuite();
const { withPage } = suite;
let fixtures;

before(() => {
  fixtures = loadFixtures();
});

const snapshotAnswer = (name) => ({ answers: { 'state.snapshot': { ok: true, value: fixtures[name] } }, after: recordMarks });

// The fake clock's `performance` keeps no entries: the page's marks are recorded here instead.
const recordMarks = () => {
  window.__marks = [];
  performance.mark = (name) => window.__marks.push(name);
};

describe('index page', () => {
  it('holds its parts in document order with their attributes', () =>
    withPage({}, async (page) => {
      const shape = await page.evaluate(() => {
        const order = [
          'meta[name="nb-brand-app"]',
          'meta[name="nb-brand-vendor"]',
          'title',
          'link[rel="icon"][href="data:,"]',
          'link[rel="stylesheet"][href="/assets/css/main.css"]',
          'a.nb-skip-link[href="#main"]',
          'template#tpl-mkt-glyph-plugins',
          'template#tpl-mkt-glyph-folder',
          'template#tpl-host-logo-claude-desktop',
          'template#tpl-host-logo-opencode',
          'template#tpl-mkt-empty-sub-detail',
          'header.nb-topbar',
          'header.nb-topbar nb-sync-pill',
          'header.nb-topbar nb-topbar-menu',
          'main#main.nb-shell',
          'main nb-rail[data-version]',
          'main .nb-content',
          'nb-setup#setup',
          'nb-footer',
          'nb-agent-drawer',
          'nb-device-action',
          'nb-toast',
          'script[src="/assets/js/ipc-bootstrap.js"]:not([type])',
          'script[type="module"][src="/assets/js/index.js"]',
        ];
        const nodes = order.map((selector) => document.querySelector(selector));
        const absent = order.filter((_, i) => !nodes[i]);
        const misordered = order.filter(
          (_, i) => i > 0 && nodes[i] && nodes[i - 1] && !(nodes[i - 1].compareDocumentPosition(nodes[i]) & Node.DOCUMENT_POSITION_FOLLOWING),
        );
        const panels = Array.from(document.querySelectorAll('.nb-content > section.nb-tab__panel')).map((p) => ({
          id: p.id,
          tab: p.dataset.tab,
          role: p.getAttribute('role'),
          labelledBy: p.getAttribute('aria-labelledby'),
          tabindex: p.getAttribute('tabindex'),
        }));
        const groups = Array.from(document.querySelectorAll('#nb-panel-status section.nb-status-group')).map((g) => [
          g.dataset.group,
          g.querySelector('h3') !== null,
          g.querySelector('[data-section-badge]').textContent,
          g.lastElementChild.tagName.toLowerCase(),
        ]);
        const setup = document.getElementById('setup');
        return {
          absent,
          misordered,
          panels,
          groups,
          bodyClasses: Array.from(document.body.classList),
          platformDisplay: document.body.dataset.platformDisplay,
          setupStep: document.body.dataset.setupStep,
          setupData: ['version', 'ostrelVersion', 'gitSha', 'platform', 'platformDisplay'].map((k) => k in setup.dataset),
          logoSlot: setup.querySelector('.nb-setup-brand__logo svg') !== null,
          title: document.title,
          app: document.querySelector('meta[name="nb-brand-app"]').content,
          panelContent: ['agents', 'activity', 'marketplace', 'account', 'settings'].map(
            (tab) => document.querySelector(`#nb-panel-${tab} > [class], #nb-panel-${tab} > *:last-child`).tagName.toLowerCase(),
          ),
        };
      });
      assert.deepEqual(shape.absent, []);
      assert.deepEqual(shape.misordered, []);
      assert.deepEqual(
        shape.panels,
        ['agents', 'activity', 'marketplace', 'account', 'status', 'settings'].map((tab) => ({
          id: `nb-panel-${tab}`,
          tab,
          role: 'tabpanel',
          labelledBy: `nb-tab-${tab}`,
          tabindex: '-1',
        })),
      );
      assert.deepEqual(shape.groups, [
        ['cloud', true, 'Unknown', 'nb-cloud-status'],
        ['proxy', true, 'Unknown', 'nb-proxy-status'],
        // The MCP badge follows the snapshot's tone at once ("warn" when signed out); the others wait for probes.
        ['mcp', true, 'Needs attention', 'nb-mcp-auth-status'],
        ['drive', true, 'Unknown', 'nb-drive-status'],
        ['setup-health', true, 'Not checked yet', 'nb-setup-health'],
      ]);
      assert.deepEqual(shape.bodyClasses, ['is-setup-mode', 'is-platform-linux']);
      assert.equal(shape.platformDisplay, 'Linux');
      assert.equal(shape.setupStep, 'connect');
      assert.deepEqual(shape.setupData, [true, true, true, true, true]);
      assert.equal(shape.logoSlot, true);
      assert.ok(shape.app && !shape.app.includes('__'), shape.app);
      assert.equal(shape.title, shape.app);
      assert.deepEqual(shape.panelContent, ['nb-hosts-list', 'nb-activity-log', 'nb-marketplace', 'nb-profile', 'nb-settings']);
    }));
});

describe('boot', () => {
  it('defines every view, opens on Account, marks the first snapshot and keeps window dragging unbound', () =>
    withPage(snapshotAnswer('signed-in'), async (page) => {
      const outcome = await page.evaluate(async () => {
        const { currentSnapshot } = await import('/assets/js/services/state-store.js');
        const tags = Array.from(document.querySelectorAll('*'))
          .map((el) => el.tagName.toLowerCase())
          .filter((tag) => tag.startsWith('nb-'));
        const top = document.querySelector('.nb-topbar');
        top.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, clientY: 5, detail: 1 }));
        return {
          undefinedViews: tags.filter((tag) => !customElements.get(tag)),
          marked: window.__marks.filter((name) => name === 'nb-first-snapshot').length,
          user: currentSnapshot().verified_identity.email,
          visible: Array.from(document.querySelectorAll('.nb-tab__panel:not([hidden])')).map((p) => p.id),
          theme: document.documentElement.dataset.theme,
          requests: window.__bridge.requests.map((r) => r.cmd),
        };
      });
      assert.deepEqual(outcome, {
        undefinedViews: [],
        marked: 1,
        user: 'ada@example.com',
        visible: ['nb-panel-account'],
        theme: 'light',
        requests: [],
      });
    }));

  it('marks the first snapshot when it failed too, with one "state snapshot" toast', () =>
    withPage(
      {
        after: () => {
          window.__marks = [];
          performance.mark = (name) => window.__marks.push(name);
          window.__toasts = [];
          document.addEventListener('nb:toast', (event) => window.__toasts.push(event.detail.message));
        },
        answers: { 'state.snapshot': { ok: false, error: { scope: 'internal', code: 'internal', message: 'store closed' } } },
      },
      async (page) => {
      const outcome = await page.evaluate(() => ({
        marked: window.__marks.filter((name) => name === 'nb-first-snapshot').length,
        toasts: window.__toasts,
      }));
      assert.deepEqual(outcome, { marked: 1, toasts: ['state snapshot: store closed'] });
      },
    ));

  it('binds window dragging on macOS only, never on interactive elements', () =>
    withPage({}, async (page) => {
      const sent = await page.evaluate(async () => {
        const { initWindowDrag } = await import('/assets/js/utils/window-drag.js');
        const linux = initWindowDrag();
        document.body.classList.replace('is-platform-linux', 'is-platform-macos');
        const mac = initWindowDrag();
        const top = document.querySelector('.nb-topbar');
        const press = (target, extra) =>
          target.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0, clientY: 10, ...extra }));
        press(top, { detail: 1 });
        press(top, { detail: 2 });
        press(top, { detail: 1, button: 2 });
        press(top.querySelector('a'), { detail: 1 });
        press(document.querySelector('nb-topbar-menu'), { detail: 1 });
        return { linux, mac, cmds: window.__bridge.requests.map((r) => r.cmd) };
      });
      assert.deepEqual(sent, { linux: false, mac: true, cmds: ['window.drag', 'window.toggleMaximize'] });
    }));
});

describe('NbElement', () => {
  it('renders once for two invalidations, not at all while disconnected, and turns reactive fields into renders', () =>
    withPage({}, async (page) => {
      const counts = await page.evaluate(async () => {
        const { NbElement, reactive } = await import('/assets/js/components/nb-element.js');
        class Counted extends NbElement {
          render() {
            this.renders = (this.renders || 0) + 1;
            return `<p>${this.label || ''}</p>`;
          }
        }
        reactive(Counted.prototype, 'label');
        customElements.define('x-counted', Counted);
        const el = document.createElement('x-counted');
        document.body.appendChild(el);
        const afterConnect = el.renders;
        el.invalidate();
        el.invalidate();
        await Promise.resolve();
        const afterTwo = el.renders;
        el.label = 'a';
        el.label = 'a';
        await Promise.resolve();
        const afterSet = el.renders;
        const text = el.textContent;
        el.remove();
        el.invalidate();
        el.label = 'b';
        await Promise.resolve();
        return { afterConnect, afterTwo, afterSet, text, detached: el.renders };
      });
      assert.deepEqual(counts, { afterConnect: 1, afterTwo: 2, afterSet: 3, text: 'a', detached: 3 });
    }));

  it('dispatches data-action on click and on Enter/Space of non-native triggers, data-input and data-change', () =>
    withPage({}, async (page) => {
      const seen = await page.evaluate(async () => {
        const { NbElement } = await import('/assets/js/components/nb-element.js');
        const calls = [];
        class Acting extends NbElement {
          onConnect() {
            this.registerAction('go', (trigger, event) => calls.push(`go ${trigger.id} ${event.type}`));
            this.registerAction('input:name', (trigger) => calls.push(`input ${trigger.value}`));
            this.registerAction('change:pick', (trigger) => calls.push(`change ${trigger.checked}`));
          }
          render() {
            return '<div id="row" data-action="go" tabindex="0"><span id="inner">x</span></div><button id="btn" data-action="go">b</button><div id="none" data-action="missing" tabindex="0"></div><input id="name" data-input="name"><input id="pick" type="checkbox" data-change="pick">';
          }
        }
        customElements.define('x-acting', Acting);
        const el = document.createElement('x-acting');
        document.body.appendChild(el);
        const key = (id, k) => {
          const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
          el.querySelector(id).dispatchEvent(event);
          return event.defaultPrevented;
        };
        el.querySelector('#inner').click();
        const prevented = [key('#row', 'Enter'), key('#row', ' '), key('#row', 'a'), key('#btn', 'Enter'), key('#none', 'Enter')];
        el.querySelector('#btn').click();
        const name = el.querySelector('#name');
        name.value = 'typed';
        name.dispatchEvent(new Event('input', { bubbles: true }));
        el.querySelector('#pick').click();
        return { calls, prevented };
      });
      assert.deepEqual(seen, {
        calls: ['go row click', 'go row keydown', 'go row keydown', 'go btn click', 'input typed', 'change true'],
        prevented: [true, true, false, false, false],
      });
    }));

  it('releases its subscriptions on disconnect, logging a throwing one and running the rest', () =>
    withPage(snapshotAnswer('signed-in'), async (page, consoleLines) => {
      const outcome = await page.evaluate(async () => {
        const { NbElement } = await import('/assets/js/components/nb-element.js');
        const seen = [];
        class Listening extends NbElement {
          onConnect() {
            this.ostrelSubscribe('demo', (p) => seen.push(`event ${p}`));
            this._unsubscribers.push(() => {
              throw new Error('release failed');
            });
            this.useSnapshot((s) => seen.push(`snapshot ${s.overall.code}`));
          }
          onDisconnect() {
            seen.push('disconnected');
          }
        }
        customElements.define('x-listening', Listening);
        const el = document.createElement('x-listening');
        document.body.appendChild(el);
        window.__ostrel.emit('demo', 1);
        el.remove();
        window.__ostrel.emit('demo', 2);
        window.__ostrel.emit('state.changed', { overall: { code: 'offline' } });
        return seen;
      });
      assert.deepEqual(outcome, ['snapshot synced', 'event 1', 'disconnected']);
      assert.ok(consoleLines.some((line) => line.startsWith('nb-element unsubscribe threw')));
    }));

  it('renders with the fallback before the catalog and with the catalog text once it is in', async () => {
    const opened = await suite.open({
      before: () => {
        // Holds the catalog back until the test lets it through.
        const realFetch = window.fetch.bind(window);
        window.__catalogGate = new Promise((resolve) => (window.__openCatalog = resolve));
        window.fetch = (url, ...rest) =>
          String(url).includes('/assets/i18n/') ? window.__catalogGate.then(() => realFetch(url, ...rest)) : realFetch(url, ...rest);
      },
    });
    try {
      const { page } = opened;
      const before = await page.evaluate(async () => {
        const { NbElement } = await import('/assets/js/components/nb-element.js');
        const { t } = await import('/assets/js/i18n.js');
        customElements.define(
          'x-early',
          class extends NbElement {
            render() {
              return `<p>${t('sync-cancelled') ?? 'fallback'}</p>`;
            }
          },
        );
        const el = document.createElement('x-early');
        document.body.appendChild(el);
        return el.textContent;
      });
      await page.evaluate(() => window.__openCatalog());
      await catalogReady(page);
      const afterText = await page.evaluate(() => document.querySelector('x-early').textContent);
      assert.deepEqual([before, afterText], ['fallback', 'Sync cancelled.']);
    } finally {
      await opened.close();
    }
  });
});

describe('reconciler', () => {
  it('keeps a keyed row moved to the end, its focus and its scroll position', () =>
    withPage({}, async (page) => {
      const outcome = await page.evaluate(async () => {
        const { patchChildren } = await import('/assets/js/components/reconcile.js');
        const row = (key) =>
          `<div data-key="${key}" class="row" style="height:20px;overflow:auto"><div style="height:200px"><input id="in-${key}"></div></div>`;
        const host = document.createElement('div');
        document.body.appendChild(host);
        host.innerHTML = ['a', 'b', 'c'].map(row).join('');
        const a = host.querySelector('[data-key="a"]');
        host.querySelector('#in-a').focus();
        a.scrollTop = 30;
        patchChildren(host, ['b', 'c', 'a'].map(row).join(''));
        return {
          order: Array.from(host.children).map((el) => el.dataset.key),
          same: host.lastElementChild === a,
          focused: document.activeElement.id,
          scroll: a.scrollTop,
        };
      });
      assert.deepEqual(outcome, { order: ['b', 'c', 'a'], same: true, focused: 'in-a', scroll: 30 });
    }));

  it('makes no DOM mutation for unchanged markup and keeps a user-opened <details> open', () =>
    withPage({}, async (page) => {
      const outcome = await page.evaluate(async () => {
        const { patchChildren } = await import('/assets/js/components/reconcile.js');
        const markup =
          '<details><summary>More</summary><p>text</p></details><ul><li data-key="1">one</li><li data-key="2">two <b>2</b></li></ul><input type="checkbox" checked><nb-unknown><i>own</i></nb-unknown>';
        const host = document.createElement('div');
        document.body.appendChild(host);
        patchChildren(host, markup);
        host.querySelector('details').open = true;
        const observer = new MutationObserver(() => {});
        observer.observe(host, { subtree: true, childList: true, attributes: true, characterData: true });
        patchChildren(host, markup);
        const records = observer.takeRecords().length;
        observer.disconnect();
        return { records, open: host.querySelector('details').open };
      });
      assert.deepEqual(outcome, { records: 0, open: true });
    }));

  // [case, old markup, new markup, expected outerHTML of the host's children, the same first element]
  const cases = [
    ['text is copied', '<p>old</p>', '<p>new</p>', '<p>new</p>', true],
    ['attributes set, changed and removed', '<p class="a" title="t">x</p>', '<p class="b" lang="en">x</p>', '<p class="b" lang="en">x</p>', true],
    ['another tag replaces', '<p>x</p>', '<span>x</span>', '<span>x</span>', false],
    ['another key replaces', '<p data-key="1">x</p>', '<p data-key="2">x</p>', '<p data-key="2">x</p>', false],
    ['an element where text was', 'plain', '<b>bold</b>', '<b>bold</b>', false],
    ['old children past the cursor go', '<p>1</p><p>2</p><p>3</p>', '<p>1</p>', '<p>1</p>', true],
    ['unclaimed keyed children go', '<p data-key="a">a</p><p data-key="b">b</p>', '<p data-key="b">b</p>', '<p data-key="b">b</p>', false],
    ['a keyed row found anywhere', '<p data-key="a">a</p><p>x</p><p data-key="b">b</p>', '<p data-key="b">B</p><p data-key="a">a</p>', '<p data-key="b">B</p><p data-key="a">a</p>', false],
    ['custom elements own their children', '<nb-x a="1"><i>mine</i></nb-x>', '<nb-x a="2"></nb-x>', '<nb-x a="2"><i>mine</i></nb-x>', true],
    ['data-preserve owns its children', '<div data-preserve><i>mine</i></div>', '<div data-preserve class="c"></div>', '<div data-preserve="" class="c"><i>mine</i></div>', true],
    ['details closed in markup stays as the user left it', '<details open><summary>s</summary></details>', '<details><summary>s</summary></details>', '<details open=""><summary>s</summary></details>', true],
  ];

  it('patches by the table of cases', () =>
    withPage({}, async (page) => {
      const results = await page.evaluate(async (rows) => {
        const { patchChildren } = await import('/assets/js/components/reconcile.js');
        return rows.map(([name, before, markup]) => {
          const host = document.createElement('div');
          host.innerHTML = before;
          const first = host.firstChild;
          patchChildren(host, markup);
          return [name, host.innerHTML, host.firstChild === first];
        });
      }, cases);
      assert.deepEqual(
        results,
        cases.map(([name, , , html, same]) => [name, html, same]),
      );
    }));

  it('pushes checked, disabled and value onto the properties', () =>
    withPage({}, async (page) => {
      const outcome = await page.evaluate(async () => {
        const { patchChildren } = await import('/assets/js/components/reconcile.js');
        const host = document.createElement('div');
        document.body.appendChild(host);
        patchChildren(host, '<input id="c" type="checkbox"><button id="b" disabled>b</button><input id="v" value="one">');
        const field = host.querySelector('#v');
        field.value = 'typed';
        patchChildren(host, '<input id="c" type="checkbox" checked><button id="b">b</button><input id="v" value="two">');
        return { checked: host.querySelector('#c').checked, disabled: host.querySelector('#b').disabled, value: field.value };
      });
      assert.deepEqual(outcome, { checked: true, disabled: false, value: 'two' });
    }));
});

describe('state store and session', () => {
  it('keeps one fetch in flight, publishes "state.changed" directly and refetches on the three change events', () =>
    withPage({}, async (page) => {
      const outcome = await page.evaluate(async () => {
        const store = await import('/assets/js/services/state-store.js');
        const count = () => window.__bridge.requests.filter((r) => r.cmd === 'state.snapshot').length;
        const seen = [];
        store.subscribeSnapshot((s) => seen.push(s.marker ?? 'boot'));
        const first = store.refreshSnapshot();
        const same = first === store.refreshSnapshot();
        const oneInFlight = count();
        window.__ostrel.reply(window.__bridge.requests[0].mount, window.__bridge.requests[0].id, { ok: true, value: { marker: 'fetched' } });
        await first;
        window.__ostrel.emit('state.changed', { marker: 'pushed' });
        const afterPush = count();
        for (const channel of ['gateway.changed', 'proxy.changed', 'mcp.changed']) {
          window.__ostrel.emit(channel, {});
          const last = window.__bridge.requests.at(-1);
          window.__ostrel.reply(last.mount, last.id, { ok: true, value: { marker: channel } });
          await store.refreshSnapshot();
        }
        return { same, oneInFlight, afterPush, total: count(), seen, current: store.currentSnapshot().marker };
      });
      assert.deepEqual(outcome, {
        same: true,
        oneInFlight: 1,
        afterPush: 1,
        total: 4,
        seen: ['boot', 'fetched', 'pushed', 'gateway.changed', 'proxy.changed', 'mcp.changed'],
        current: 'mcp.changed',
      });
    }));

  it('keeps the old snapshot on a failed fetch with one toast, and skips a throwing subscriber', () =>
    withPage(snapshotAnswer('signed-in'), async (page, consoleLines) => {
      const outcome = await page.evaluate(async () => {
        const store = await import('/assets/js/services/state-store.js');
        const seen = [];
        store.subscribeSnapshot(() => {
          throw new Error('view broke');
        });
        store.subscribeSnapshot((s) => seen.push(s.overall.code));
        window.__bridge.answer('state.snapshot', { ok: false, error: { scope: 'internal', code: 'internal', message: 'boom' } });
        const toasts = [];
        document.addEventListener('nb:toast', (e) => toasts.push(e.detail.message));
        await store.refreshSnapshot();
        const kept = store.currentSnapshot().overall.code;
        window.__ostrel.emit('state.changed', { overall: { code: 'offline' } });
        return { seen, toasts, kept };
      });
      assert.deepEqual(outcome, { seen: ['synced', 'offline'], toasts: ['state snapshot: boom'], kept: 'synced' });
      assert.ok(consoleLines.some((line) => line.startsWith('state-store subscriber threw')));
    }));

  it('logout resolves to "" or the error text and never throws', () =>
    withPage({}, async (page) => {
      const results = await page.evaluate(async () => {
        const { logout } = await import('/assets/js/services/session-service.js');
        const out = [];
        for (const payload of [
          { ok: true, value: null },
          { ok: false, error: { scope: 'auth', code: 'internal', message: 'keyring locked' } },
          { ok: false, error: { scope: 'auth', code: 'internal' } },
        ]) {
          window.__bridge.answer('logout', payload);
          out.push(await logout());
        }
        return out;
      });
      assert.deepEqual(results, ['', 'keyring locked', 'logout failed']);
    }));
});

describe('messages', () => {
  it('parses the catalog subset and resolves selects and placeables', () =>
    withPage({}, async (page) => {
      const results = await page.evaluate(async () => {
        const { parseFtl, formatMessage } = await import('/assets/js/i18n-ftl.js');
        const catalog = parseFtl(
          [
            '# comment',
            'plain = Hello { $name }!',
            'multi = first',
            '    second',
            '# ends it',
            '  orphan continuation',
            'eq = a = b',
            '= no id',
            'sel = { $count ->',
            '    [one] a { $name }',
            '   *[other] b',
            '  } done',
            'exact = { $state ->',
            '    [ok] fine',
            '    [one] single',
            '   *[other] other',
            '  }',
            'novariants = [{ $x -> }]',
          ].join('\n'),
        );
        const f = (id, args) => formatMessage(catalog.get(id), args || {});
        return {
          ids: Array.from(catalog.keys()),
          multi: catalog.get('multi'),
          eq: catalog.get('eq'),
          plain: f('plain', { name: 'Ada' }),
          missing: f('plain'),
          sel: [1, 0, 2, undefined].map((count) => f('sel', { count, name: 'N' })),
          exact: [f('exact', { state: 'ok' }), f('exact', { state: 1 }), f('exact', { state: 'zzz' })],
          novariants: f('novariants', { x: 1 }),
        };
      });
      assert.deepEqual(results, {
        ids: ['plain', 'multi', 'eq', 'sel', 'exact', 'novariants'],
        multi: 'first\nsecond',
        eq: 'a = b',
        plain: 'Hello Ada!',
        missing: 'Hello !',
        sel: ['a N done', 'b done', 'b done', 'b done'],
        exact: ['fine', 'single', 'other'],
        novariants: '[]',
      });
    }));

  it('merges the locale file over en-US, hydrates as text and warns for a missing id', async () => {
    const opened = await suite.open({
      locale: 'de-DE',
      before: () => {
        const realFetch = window.fetch.bind(window);
        window.__catalogUrls = [];
        window.fetch = (url, ...rest) => {
          window.__catalogUrls.push(String(url));
          if (String(url).endsWith('/assets/i18n/de-DE/ostrel.ftl')) {
            const body = 'sync-cancelled = Abgebrochen.\nmarkup = <b>bold</b> { $app }\nbranded = { $app } by { $vendor }\n';
            return Promise.resolve(new Response(body, { status: 200 }));
          }
          return realFetch(url, ...rest);
        };
      },
    });
    try {
      const { page, consoleLines } = opened;
      await catalogReady(page);
      const outcome = await page.evaluate(async () => {
        const { t, hydrate, locale, brandArgs } = await import('/assets/js/i18n.js');
        const host = document.createElement('div');
        host.innerHTML =
          '<p id="m" data-l10n-id="markup"></p><input id="p" data-l10n-placeholder="sync-cancelled" data-l10n-aria="sync-failure"><p id="gone" data-l10n-id="no-such-id">kept</p>';
        document.body.appendChild(host);
        hydrate(host);
        const metaApp = brandArgs().app;
        const withMetas = t('branded');
        document.querySelectorAll('meta[name^="nb-brand-"]').forEach((m) => m.remove());
        return {
          urls: window.__catalogUrls.filter((u) => u.includes('/i18n/')),
          locale: locale(),
          overridden: t('sync-cancelled'),
          base: t('sync-failure', { error: 'x' }),
          unknown: t('no-such-id') === undefined,
          markupText: host.querySelector('#m').textContent,
          markupChildren: host.querySelector('#m').children.length,
          placeholder: host.querySelector('#p').placeholder,
          aria: host.querySelector('#p').getAttribute('aria-label'),
          gone: host.querySelector('#gone').textContent,
          metaApp,
          withMetas,
          fallback: t('branded'),
          callerWins: t('branded', { app: 'Mine' }),
        };
      });
      assert.deepEqual(outcome.urls.map((u) => new URL(u, 'http://x').pathname), [
        '/assets/i18n/en-US/ostrel.ftl',
        '/assets/i18n/de-DE/ostrel.ftl',
      ]);
      assert.equal(outcome.locale, 'de-DE');
      assert.equal(outcome.overridden, 'Abgebrochen.');
      assert.equal(outcome.base, 'Sync failed: x');
      assert.equal(outcome.unknown, true);
      assert.equal(outcome.markupText, `<b>bold</b> ${outcome.metaApp}`);
      assert.equal(outcome.markupChildren, 0);
      assert.equal(outcome.placeholder, 'Abgebrochen.');
      assert.equal(outcome.aria, 'Sync failed: ');
      assert.equal(outcome.gone, 'kept');
      assert.ok(outcome.withMetas.startsWith(outcome.metaApp + ' by '), outcome.withMetas);
      assert.equal(outcome.fallback, 'nimbrel ostrel by nimbrel');
      assert.equal(outcome.callerWins, 'Mine by nimbrel');
      assert.ok(consoleLines.some((line) => line.startsWith('i18n: no message no-such-id data-l10n-id')), consoleLines.join('\n'));
    } finally {
      await opened.close();
    }
  });

  it('asks for the locale with "_" read as "-" and ignores a missing locale file', async () => {
    const opened = await suite.open({
      before: () => Object.defineProperty(navigator, 'language', { get: () => 'fr_CA' }),
    });
    try {
      await catalogReady(opened.page);
      const outcome = await opened.page.evaluate(async () => {
        const { t, locale } = await import('/assets/js/i18n.js');
        return { locale: locale(), text: t('sync-cancelled') };
      });
      assert.deepEqual(outcome, { locale: 'fr-CA', text: 'Sync cancelled.' });
    } finally {
      await opened.close();
    }
  });
});

describe('theme', () => {
  // [case, system colour scheme, stored value, brand forces dark, data-theme]
  const cases = [
    ['stored light beats a dark system', 'dark', 'light', false, 'light'],
    ['stored dark beats a light system', 'light', 'dark', false, 'dark'],
    ['nothing stored follows the system', 'dark', null, false, 'dark'],
    ['a forced-dark brand ignores storage', 'light', 'light', true, 'dark'],
  ];
  for (const [name, colorScheme, stored, forced, expected] of cases) {
    it(name, () =>
      withPage(
        {
          colorScheme,
          before: `(() => { ${stored ? `localStorage.setItem('ostrel.theme', '${stored}');` : ''} ${forced ? 'window.__NB_FORCE_DARK__ = true;' : ''} })()`,
        },
        async (page) => {
          assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), expected);
        },
      ));
  }

  it('"system" removes the stored key and follows the system and contrast media changes', () =>
    withPage({ colorScheme: 'light' }, async (page) => {
      const stored = await page.evaluate(async () => {
        const { setTheme, themePreference } = await import('/assets/js/theme.js');
        setTheme('dark');
        const dark = [localStorage.getItem('ostrel.theme'), document.documentElement.dataset.theme];
        setTheme('system');
        return { dark, after: localStorage.getItem('ostrel.theme'), preference: themePreference(), theme: document.documentElement.dataset.theme };
      });
      assert.deepEqual(stored, { dark: ['dark', 'dark'], after: null, preference: 'system', theme: 'light' });
      await page.emulateMedia({ colorScheme: 'dark', contrast: 'more' });
      // Media query change events come with one of the browser's next rendering updates.
      const read = () => page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.contrast]);
      let root = await read();
      for (let frame = 0; frame < 100 && root[0] !== 'dark'; frame++) {
        await page.clock.runFor(16);
        await new Promise((resolve) => setTimeout(resolve, 20));
        root = await read();
      }
      assert.deepEqual(root, ['dark', 'elevated']);
    }));
});

describe('tab activation', () => {
  it('Ctrl+3 opens Agents and focuses its panel; Ctrl+F inside a field does nothing', () =>
    withPage({}, async (page) => {
      // The shell, not the setup overlay, is on screen.
      await page.evaluate(() => document.body.classList.remove('is-setup-mode'));
      await page.keyboard.press('Control+3');
      const agents = await page.evaluate(() => ({
        visible: Array.from(document.querySelectorAll('.nb-tab__panel:not([hidden])')).map((p) => p.id),
        focused: document.activeElement.id,
        selected: document.querySelector('[role="tab"][aria-selected="true"]').id,
      }));
      assert.deepEqual(agents, { visible: ['nb-panel-agents'], focused: 'nb-panel-agents', selected: 'nb-tab-agents' });
      const inField = await page.evaluate(() => {
        const field = document.createElement('input');
        document.getElementById('nb-panel-agents').appendChild(field);
        field.focus();
        const event = new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, bubbles: true, cancelable: true });
        field.dispatchEvent(event);
        return {
          prevented: event.defaultPrevented,
          visible: Array.from(document.querySelectorAll('.nb-tab__panel:not([hidden])')).map((p) => p.id),
        };
      });
      assert.deepEqual(inField, { prevented: false, visible: ['nb-panel-agents'] });
    }));

  it('shows the modifier as "Ctrl+" on Linux', () =>
    withPage({}, async (page) => {
      const shown = await page.evaluate(async () => {
        const { shortcut } = await import('/assets/js/utils/rail-tabs.js');
        return [shortcut('3'), document.getElementById('nb-tab-agents').title];
      });
      assert.deepEqual(shown, ['Ctrl+3', 'Ctrl+3']);
    }));
});

describe('toasts', () => {
  const toastState = () => {
    const el = document.querySelector('nb-toast');
    const action = el.querySelector('.nb-toast__action');
    return {
      message: el.querySelector('.nb-toast__message').textContent,
      role: el.getAttribute('role'),
      kind: el.dataset.kind,
      empty: el.hasAttribute('data-empty'),
      action: action.hidden ? null : action.textContent,
    };
  };

  it('shows the same error once when it arrives rejected and on the error channel within 2 s, with the channel action', () =>
    withPage({}, async (page) => {
      const shows = await page.evaluate(async () => {
        const { runAction } = await import('/assets/js/utils/action.js');
        const { ostrel } = await import('/assets/js/ostrel.js');
        const message = document.querySelector('nb-toast .nb-toast__message');
        let mutations = 0;
        new MutationObserver((records) => (mutations += records.length)).observe(message, {
          childList: true,
          characterData: true,
          subtree: true,
        });
        const error = { scope: 'auth', code: 'unauthorized', message: 'token rejected' };
        window.__bridge.answer('sync', { ok: false, error });
        await runAction(null, { run: () => ostrel.sync(), context: 'sync' });
        await Promise.resolve();
        window.__ostrel.emit('error', error);
        await Promise.resolve();
        return mutations;
      });
      assert.equal(shows, 1);
      assert.deepEqual(await page.evaluate(toastState), {
        message: 'sync: token rejected',
        role: 'alert',
        kind: 'error',
        empty: false,
        action: 'Sign in again',
      });
      await page.clock.runFor(2000);
      await page.evaluate(() => window.__ostrel.emit('error', { scope: 'x', code: 'internal', message: 'token rejected' }));
      assert.deepEqual(await page.evaluate(toastState), {
        message: 'token rejected',
        role: 'alert',
        kind: 'error',
        empty: false,
        action: null,
      });
    }));

  // [case, error, action label, the effect of pressing it]
  const actions = [
    ['unauthorized', { scope: 'auth', code: 'unauthorized', message: 'm1' }, 'Sign in again', 'setup-open'],
    ['elevation on identity', { scope: 'identity', code: 'elevation_required', message: 'm2' }, 'Repair as administrator', 'config.repairDir'],
    [
      'elevation for a host',
      { scope: 'host', code: 'elevation_required', message: 'm3', detail: { host_failures: [{ host_id: 'codex', needs_elevation: true }] } },
      'Update as administrator',
      'host.profile.generate codex',
    ],
    ['elevation without a host needing it', { scope: 'host', code: 'elevation_required', message: 'm4', detail: { host_failures: [{ host_id: 'codex', needs_elevation: false }] } }, null, null],
    ['partial', { scope: 'sync', code: 'partial', message: 'm5' }, 'Details', 'status tab'],
    ['anything else', { scope: 'gateway', code: 'unreachable', message: 'm6' }, null, null],
  ];

  it('picks each error code its action, and pressing it runs the action and hides the toast', () =>
    withPage({}, async (page) => {
      const results = await page.evaluate(async (rows) => {
        const out = [];
        for (const [name, error] of rows) {
          const effects = [];
          const onSetup = () => effects.push('setup-open');
          document.addEventListener('setup-open', onSetup);
          window.__bridge.requests.length = 0;
          window.__ostrel.emit('error', error);
          await Promise.resolve();
          const el = document.querySelector('nb-toast');
          const button = el.querySelector('.nb-toast__action');
          const label = button.hidden ? null : button.textContent;
          if (label) {
            button.click();
            await Promise.resolve();
            for (const r of window.__bridge.requests) effects.push(r.args.hostId ? `${r.cmd} ${r.args.hostId}` : r.cmd);
            if (!document.getElementById('nb-panel-status').hidden) effects.push('status tab');
          }
          await Promise.resolve();
          document.removeEventListener('setup-open', onSetup);
          out.push([name, label, effects[0] ?? null, el.hasAttribute('data-empty') || !label]);
          el.hide();
        }
        return out;
      }, actions);
      assert.deepEqual(
        results,
        actions.map(([name, , label, effect]) => [name, label, effect, true]),
      );
    }));

  it('keeps errors until dismissed, times out the rest, and uses role status for non-errors', () =>
    withPage({}, async (page) => {
      await page.evaluate(() => window.__ostrel.emit('error', { scope: 'x', code: 'internal', message: 'sticky' }));
      await page.clock.runFor(60000);
      assert.equal((await page.evaluate(toastState)).message, 'sticky');
      await page.evaluate(() => document.querySelector('nb-toast .nb-toast__dismiss').click());
      await page.evaluate(() => Promise.resolve());
      assert.equal((await page.evaluate(toastState)).empty, true);
      await page.evaluate(async () => {
        const { notify } = await import('/assets/js/utils/notify.js');
        notify('<img src=x onerror="window.__pwned=1">');
      });
      const shown = await page.evaluate(() => ({
        ...(() => {
          const el = document.querySelector('nb-toast');
          return { role: el.getAttribute('role'), kind: el.dataset.kind, images: el.querySelectorAll('img').length };
        })(),
        dismiss: document.querySelector('nb-toast .nb-toast__dismiss').textContent,
      }));
      assert.deepEqual(shown, { role: 'status', kind: 'info', images: 0, dismiss: '×' });
      await page.clock.runFor(5999);
      assert.equal((await page.evaluate(toastState)).empty, false);
      await page.clock.runFor(1);
      assert.equal((await page.evaluate(toastState)).empty, true);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    }));

  it('clears a sign-in toast on a signed-in snapshot and a gateway-unreachable toast once the gateway is ok', () =>
    withPage({}, async (page) => {
      const outcome = await page.evaluate(async (signedIn) => {
        const visible = () => !document.querySelector('nb-toast').hasAttribute('data-empty');
        const tick = () => new Promise((resolve) => queueMicrotask(resolve));
        const out = {};
        window.__ostrel.emit('error', { scope: 'auth', code: 'unauthorized', message: 'expired' });
        await tick();
        window.__ostrel.emit('state.changed', { ...signedIn, verified_identity: null });
        await tick();
        out.stillShownWithoutIdentity = visible();
        window.__ostrel.emit('state.changed', signedIn);
        await tick();
        out.hiddenAfterSignIn = !visible();
        window.__ostrel.emit('error', { scope: 'gateway', code: 'unreachable', message: 'gateway down' });
        await tick();
        window.__ostrel.emit('state.changed', { ...signedIn, gateway_status: { tone: 'warn', code: 'probing' } });
        await tick();
        out.stillShownWhileProbing = visible();
        window.__ostrel.emit('state.changed', signedIn);
        await tick();
        out.hiddenWhenOk = !visible();
        return out;
      }, fixtures['signed-in']);
      assert.deepEqual(outcome, {
        stillShownWithoutIdentity: true,
        hiddenAfterSignIn: true,
        stillShownWhileProbing: true,
        hiddenWhenOk: true,
      });
    }));
});

describe('runAction', () => {
  // [case, outcome of run, remove the trigger while it runs, expected result, toast]
  const cases = [
    ['success', { ok: true, value: 7 }, false, { ok: true, value: 7 }, 'done 7'],
    ['failure', { ok: false, error: { code: 'internal', message: 'broke' } }, false, { ok: false, error: { code: 'internal', message: 'broke' } }, 'saving: broke'],
    ['trigger removed mid-run', { ok: true, value: 1 }, true, { ok: true, value: 1 }, 'done 1'],
  ];

  it('marks the trigger busy, shows exactly one toast and always releases it', () =>
    withPage({}, async (page) => {
      const results = await page.evaluate(async (rows) => {
        const { runAction } = await import('/assets/js/utils/action.js');
        const out = [];
        for (const [, outcome, removeIt] of rows) {
          const button = document.createElement('button');
          document.body.appendChild(button);
          const toasts = [];
          const onToast = (e) => toasts.push([e.detail.kind, e.detail.message]);
          document.addEventListener('nb:toast', onToast);
          let during = null;
          const result = await runAction(button, {
            context: 'saving',
            success: (v) => `done ${v}`,
            run: async () => {
              during = [button.getAttribute('aria-busy'), button.disabled];
              if (removeIt) button.remove();
              if (!outcome.ok) throw outcome.error;
              return outcome.value;
            },
          });
          document.removeEventListener('nb:toast', onToast);
          out.push({ result, during, after: [button.getAttribute('aria-busy'), button.disabled], toasts });
        }
        return out;
      }, cases);
      results.forEach((got, i) => {
        const [name, outcome, removed, expected, toast] = cases[i];
        assert.deepEqual(got.result, expected, name);
        assert.deepEqual(got.during, ['true', true], name);
        // A trigger that left the page is not touched again.
        assert.deepEqual(got.after, removed ? ['true', true] : [null, false], name);
        assert.deepEqual(got.toasts, [[outcome.ok ? 'success' : 'error', toast]], name);
      });
    }));
});

describe('helpers', () => {
  it('format times and durations by the tables', () =>
    withPage({}, async (page) => {
      const results = await page.evaluate(async () => {
        const { fmtRelative, fmtDuration, fmtDurationLong } = await import('/assets/js/utils/format.js');
        const now = Math.floor(Date.now() / 1000);
        const relative = [null, 0, now, now - 4, now - 5, now - 59, now - 60, now - 3599, now - 3600, now - 86400, now + 100];
        const durations = [null, 0, 4, 5, 59, 60, 61, 3599, 3600, 3661, 86400];
        const long = [null, 0, 59, 60, 89, 90, 3599, 3600, 5400, 7200, 86399, 86400, 129600, 172800];
        return {
          relative: relative.map(fmtRelative),
          durations: durations.map(fmtDuration),
          long: long.map(fmtDurationLong),
        };
      });
      assert.deepEqual(results.relative, [
        'never', 'never', 'just now', 'just now', '5s ago', '59s ago', '1m ago', '59m ago', '1h ago', '24h ago', 'just now',
      ]);
      assert.deepEqual(results.durations, ['—', '0s', '4s', '5s', '59s', '1m 0s', '1m 1s', '59m 59s', '1h 0m', '1h 1m', '24h 0m']);
      assert.deepEqual(results.long, [
        '—', 'less than a minute', 'less than a minute', '1 minute', '1 minute', '2 minutes', '60 minutes', '1 hour', '2 hours',
        '2 hours', '24 hours', '1 day', '2 days', '2 days',
      ]);
    }));

  it('pick tone classes, labels and the worst tone', () =>
    withPage({}, async (page) => {
      const results = await page.evaluate(async () => {
        const v = await import('/assets/js/utils/verdict.js');
        const tones = ['ok', 'unknown', 'probing', 'warn', 'err', 'bogus'];
        const states = ['working', 'ready', 'ok', 'attention', 'not-set-up', 'warn', 'needs-approval', 'needs-admin-approval', 'needs-reapply', 'restart-needed', 'down', 'err', 'paused'];
        return {
          dots: tones.map(v.toneDot),
          badges: tones.map(v.toneBadge),
          sections: tones.map(v.toneSection),
          worst: [['ok', 'warn'], ['err', 'warn'], ['bogus', 'ok'], ['ok', 'bogus'], ['unknown', 'bogus'], ['bogus', 'warn'], ['probing', 'unknown']].map(([a, b]) => v.worstTone(a, b)),
          suffixes: states.map(v.badgeSuffix),
          dotClasses: ['ready', 'restart-needed', 'down', 'paused'].map(v.dotClass),
        };
      });
      assert.deepEqual(results, {
        dots: ['nb-dot--ok', 'nb-dot--unknown', 'nb-dot--probing', 'nb-dot--warn', 'nb-dot--err', 'nb-dot--unknown'],
        badges: ['ok', 'muted', 'muted', 'warn', 'err', 'muted'],
        sections: ['Healthy', 'Unknown', 'Checking…', 'Needs attention', 'Failing', 'Unknown'],
        worst: ['warn', 'err', 'bogus', 'bogus', 'unknown', 'warn', 'probing'],
        suffixes: ['ok', 'ok', 'ok', 'warn', 'warn', 'warn', 'warn', 'warn', 'warn', 'warn', 'err', 'err', 'muted'],
        dotClasses: ['nb-dot--ok', 'nb-dot--warn', 'nb-dot--err', 'nb-dot--unknown'],
      });
    }));

  it('compare hosts without the probe times, and spell the host ids once', () =>
    withPage({}, async (page) => {
      const results = await page.evaluate(async (host) => {
        const { sameHost } = await import('/assets/js/utils/host-diff.js');
        const { HOST_IDS } = await import('/assets/js/utils/host-ids.js');
        const reprobed = structuredClone(host);
        reprobed.health.probed_at_unix += 60;
        const renamed = { ...structuredClone(host), display_name: 'Other' };
        return {
          reprobed: sameHost(host, reprobed),
          renamed: sameHost(host, renamed),
          missing: sameHost(host, null),
          ids: HOST_IDS,
        };
      }, fixtures['signed-in'].host_apps[0]);
      assert.deepEqual(results, {
        reprobed: true,
        renamed: false,
        missing: false,
        ids: ['claude-code', 'claude-desktop', 'codex', 'codex-cli', 'opencode', 'opencode-cli', 'hermes'],
      });
    }));

  it('publish a section state to its badge and announce it once', () =>
    withPage({}, async (page) => {
      const results = await page.evaluate(async () => {
        const { publishSectionState } = await import('/assets/js/utils/format.js');
        const el = document.querySelector('nb-proxy-status');
        const badge = el.closest('.nb-status-group').querySelector('[data-section-badge]');
        const region = () => document.querySelector('[role="status"][aria-live="polite"]');
        publishSectionState(el, 'probing', 'Checking');
        const first = [badge.className, badge.textContent, region().textContent];
        publishSectionState(el, 'ok', 'Listening');
        const second = [badge.className, badge.textContent, region().textContent];
        region().textContent = 'cleared';
        publishSectionState(el, 'bogus', 'Listening');
        return { first, second, third: [badge.className, region().textContent] };
      });
      assert.deepEqual(results, {
        first: ['nb-badge nb-badge--warn', 'Checking', 'Local proxy: Checking'],
        second: ['nb-badge nb-badge--ok', 'Listening', 'Local proxy: Listening'],
        third: ['nb-badge nb-badge--muted', 'cleared'],
      });
    }));

  it('announce trims, skips empty and repeated texts', () =>
    withPage({}, async (page) => {
      const texts = await page.evaluate(async () => {
        const { announce, resetAnnouncer } = await import('/assets/js/utils/announce.js');
        const out = [];
        const read = () => {
          const region = document.querySelector('[role="status"][aria-live="polite"][aria-atomic="true"]');
          out.push(region ? region.textContent : null);
        };
        // The sync pill has announced its label during boot.
        resetAnnouncer();
        announce('   ');
        read();
        announce('  Synced  ');
        read();
        document.querySelector('[role="status"][aria-live="polite"][aria-atomic="true"]').textContent = 'x';
        announce('Synced');
        read();
        resetAnnouncer();
        announce('Synced');
        read();
        announce('<b>bold</b>');
        read();
        return out;
      });
      assert.deepEqual(texts, ['', 'Synced', 'x', 'Synced', '<b>bold</b>']);
    }));

  it('moves roving focus by the orientation, with wrap-around, Home and End', () =>
    withPage({}, async (page) => {
      const moves = await page.evaluate(async () => {
        const { handleRovingKey, syncRoving } = await import('/assets/js/utils/roving.js');
        const items = [0, 1, 2].map((i) => {
          const b = document.createElement('button');
          b.id = `r${i}`;
          document.body.appendChild(b);
          return b;
        });
        syncRoving(items, 0);
        const press = (key, current, orientation) => {
          const event = new KeyboardEvent('keydown', { key, cancelable: true });
          const moved = [];
          const index = handleRovingKey(event, items, current, { orientation, onMove: (el) => moved.push(el.id) });
          return [index, event.defaultPrevented, moved[0] ?? null, items.map((b) => b.tabIndex).join('')];
        };
        return [
          press('ArrowDown', 2, 'vertical'),
          press('ArrowUp', 0, 'vertical'),
          press('ArrowDown', -1, 'vertical'),
          press('ArrowLeft', -1, 'horizontal'),
          press('ArrowRight', 0, 'horizontal'),
          press('ArrowDown', 0, 'horizontal'),
          press('Home', 2),
          press('End', 0),
        ];
      });
      assert.deepEqual(moves, [
        [0, true, 'r0', '0-1-1'],
        [2, true, 'r2', '-1-10'],
        [0, true, 'r0', '0-1-1'],
        [2, true, 'r2', '-1-10'],
        [1, true, 'r1', '-10-1'],
        [-1, false, null, '-10-1'],
        [0, true, 'r0', '0-1-1'],
        [2, true, 'r2', '-1-10'],
      ]);
    }));

  it('trap Tab inside a dialog and make the background inert', () =>
    withPage({}, async (page) => {
      const outcome = await page.evaluate(async () => {
        const { trapTab, setBackgroundInert } = await import('/assets/js/utils/focus-trap.js');
        const panel = document.createElement('div');
        panel.innerHTML = '<button id="d1">1</button><button disabled>x</button><span tabindex="0">no</span><a id="d2" href="#">2</a>';
        document.querySelector('nb-agent-drawer').appendChild(panel);
        const tab = (shift) => {
          const event = new KeyboardEvent('keydown', { key: 'Tab', shiftKey: shift, cancelable: true });
          trapTab(event, panel);
          return [event.defaultPrevented, document.activeElement.id];
        };
        document.body.focus();
        const fromOutside = tab(false);
        panel.querySelector('#d2').focus();
        const wrapForward = tab(false);
        const wrapBack = tab(true);
        setBackgroundInert(true, panel);
        const inert = ['.nb-topbar', 'nb-rail', 'main.nb-shell'].map((s) => document.querySelector(s).inert);
        setBackgroundInert(false);
        return { fromOutside, wrapForward, wrapBack, inert, cleared: document.querySelector('main').inert };
      });
      assert.deepEqual(outcome, {
        fromOutside: [true, 'd1'],
        wrapForward: [true, 'd1'],
        wrapBack: [true, 'd2'],
        inert: [true, true, true],
        cleared: false,
      });
    }));
});

describe('escaping', () => {
  const hostile = '<img src=x onerror="window.__pwned=1"> \'quoted\' & "double"';

  it('escapes text and attribute values so hostile snapshot texts render as text', () =>
    withPage(snapshotAnswer('hostile'), async (page) => {
      const outcome = await page.evaluate(async () => {
        const { NbElement } = await import('/assets/js/components/nb-element.js');
        const { escapeHtml, attr } = await import('/assets/js/utils/escape.js');
        const { currentSnapshot, subscribeSnapshot } = await import('/assets/js/services/state-store.js');
        const { t } = await import('/assets/js/i18n.js');
        customElements.define(
          'x-hosts',
          class extends NbElement {
            onConnect() {
              this.useSnapshot(() => this.invalidate());
            }
            render() {
              const s = currentSnapshot();
              if (!s) return '';
              const rows = s.host_apps.map(
                (h) => `<li data-key="${attr(h.id)}" title="${attr(h.description)}">${escapeHtml(h.display_name)}</li>`,
              );
              const failure = s.last_sync_report.host_failures[0].error;
              const message = t('sync-failure', { error: failure }) ?? `Sync failed: ${failure}`;
              return `<ul>${rows.join('')}</ul><p id="fail">${escapeHtml(message)}</p><p id="app" data-name='${attr(s.app_name)}'>${escapeHtml(s.app_name)}</p>`;
            }
          },
        );
        subscribeSnapshot(() => {});
        const el = document.createElement('x-hosts');
        document.body.appendChild(el);
        window.__ostrel.emit('error', { scope: 'sync', code: 'internal', message: currentSnapshot().credential_error });
        await Promise.resolve();
        return {
          images: document.querySelectorAll('img').length,
          names: Array.from(el.querySelectorAll('li')).map((li) => li.textContent),
          titles: Array.from(el.querySelectorAll('li')).map((li) => li.title),
          failure: el.querySelector('#fail').textContent,
          app: [el.querySelector('#app').textContent, el.querySelector('#app').dataset.name],
          toast: document.querySelector('nb-toast .nb-toast__message').textContent,
          escaped: escapeHtml(`<a href="x" title='y'>&amp;</a>`),
          pwned: window.__pwned,
        };
      });
      assert.equal(outcome.images, 0);
      assert.deepEqual(outcome.names, [hostile, hostile]);
      assert.deepEqual(outcome.titles, [hostile, hostile]);
      assert.equal(outcome.failure, `Sync failed: ${hostile}`);
      assert.deepEqual(outcome.app, [hostile, hostile]);
      assert.equal(outcome.toast, hostile);
      assert.equal(outcome.escaped, '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt;');
      assert.equal(outcome.pwned, undefined);
    }));
});

describe('scenarios', () => {
  const scenarios = ['signed-out', 'signed-in', 'first-use', 'degraded', 'many', 'hostile'];

  it('boot on every scenario snapshot the native side sends, without a page error or a missing message', async () => {
    for (const name of scenarios) {
      const errors = [];
      await withPage(snapshotAnswer(name), async (page, consoleLines) => {
        page.on('pageerror', (error) => errors.push(error.message));
        const outcome = await page.evaluate(async () => {
          const { currentSnapshot } = await import('/assets/js/services/state-store.js');
          return {
            marked: window.__marks.filter((name) => name === 'nb-first-snapshot').length,
            keys: Object.keys(currentSnapshot()).length,
            pwned: window.__pwned,
          };
        });
        assert.equal(outcome.marked, 1, name);
        assert.ok(outcome.keys >= 49, `${name}: ${outcome.keys} keys`);
        assert.equal(outcome.pwned, undefined, name);
        assert.deepEqual(
          consoleLines.filter((line) => /threw|failed/.test(line) && !line.startsWith('Failed to load resource')),
          [],
          name,
        );
        await catalogReady(page);
        assert.deepEqual(consoleLines.filter((line) => line.startsWith('i18n: no message')), [], name);
      });
      assert.deepEqual(errors, [], name);
    }
  });

  it('has no serious or critical accessibility violation on any tab, and saves light and dark screenshots', async () => {
    for (const colorScheme of ['light', 'dark']) {
      await withPage({ colorScheme, ...snapshotAnswer('signed-in') }, async (page) => {
        await catalogReady(page);
        assert.deepEqual(await axeViolations(page), [], `${colorScheme} setup overlay`);
        await saveScreenshot(page, `setup-${colorScheme}`);
        await page.evaluate(() => document.body.classList.remove('is-setup-mode'));
        for (const [tab, key] of [['account', '1'], ['marketplace', '2'], ['agents', '3'], ['settings', '4'], ['status', '5'], ['activity', '6']]) {
          await page.keyboard.press(`Control+${key}`);
          assert.equal(await page.evaluate((t) => !document.getElementById(`nb-panel-${t}`).hidden, tab), true, tab);
          assert.deepEqual(await axeViolations(page), [], `${colorScheme} ${tab}`);
          await saveScreenshot(page, `${tab}-${colorScheme}`);
        }
      });
    }
  });
});
