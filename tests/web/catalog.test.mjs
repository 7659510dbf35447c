// The compiled en-US message catalog as the page reads it: the page's parser against the native
// reader, the select messages, and a locale file that overrides only some ids.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { browserSuite, catalogReady, loadNativeCatalog } from './support/harness.mjs';

const suite = browserSuite();
const { withPage } = suite;
let nativeCatalog;

before(() => {
  nativeCatalog = loadNativeCatalog();
});

const SELECT_IDS = ['agent-reason-stale', 'agents-banner-more', 'mcp-tools'];

// {id: value} of the catalog the page fetches, through the page's own parser.
function pageCatalog(page) {
  return page.evaluate(async () => {
    const { parseFtl } = await import('/assets/js/i18n-ftl.js');
    const response = await fetch('/assets/i18n/en-US/ostrel.ftl');
    return Object.fromEntries(parseFtl(await response.text()));
  });
}

describe('en-US catalog', () => {
  it('reads every single-line message as the native reader does', () =>
    withPage({}, async (page) => {
      const parsed = await pageCatalog(page);
      assert.deepEqual(Object.keys(parsed).sort(), Object.keys(nativeCatalog).sort());
      assert.equal(Object.keys(parsed).length, 635);
      const multiLine = Object.keys(parsed).filter((id) => parsed[id].includes('\n'));
      assert.deepEqual(multiLine.sort(), SELECT_IDS);
      for (const id of Object.keys(parsed)) {
        if (!multiLine.includes(id)) assert.equal(parsed[id], nativeCatalog[id], id);
      }
    }));

  it('resolves every variant of the select messages', () =>
    withPage({}, async (page) => {
      await catalogReady(page);
      const out = await page.evaluate(async () => {
        const { t, brandArgs } = await import('/assets/js/i18n.js');
        const causes = ['loopback_secret', 'proxy_port', 'managed_servers', 'model_list', 'settings', undefined];
        return {
          app: brandArgs().app,
          stale: causes.map((cause) => t('agent-reason-stale', { cause, keys: 'KEY_A, KEY_B' })),
          more: [1, 2, 0].map((count) => t('agents-banner-more', { count })),
          tools: [1, 2, 0].map((count) => t('mcp-tools', { count })),
        };
      });
      const [secret, port, servers, models, settings, none] = out.stale;
      for (const text of out.stale) {
        assert.ok(text.includes('(KEY_A, KEY_B)'), text);
        assert.ok(!/[{}[\]]/.test(text), text);
      }
      assert.equal(new Set([secret, port, servers, models, settings]).size, 5, out.stale.join('\n'));
      assert.equal(settings, none, 'a cause without its own variant takes the default');
      assert.ok(settings.includes(out.app), settings);
      assert.deepEqual(out.more, ['1 more agent needs you', '2 more agents need you', '0 more agents need you']);
      assert.deepEqual(out.tools, ['1 tool', '2 tools', '0 tools']);
    }));

  it('keeps the English text of every id a locale file does not define', async () => {
    const opened = await suite.open({
      locale: 'de-DE',
      before: () => {
        const realFetch = window.fetch.bind(window);
        window.fetch = (url, ...rest) =>
          String(url).endsWith('/assets/i18n/de-DE/ostrel.ftl')
            ? Promise.resolve(new Response('tray-quit = Beenden\nmcp-tools = { $count } Werkzeuge\n', { status: 200 }))
            : realFetch(url, ...rest);
      },
    });
    try {
      await catalogReady(opened.page);
      const english = await pageCatalog(opened.page);
      const shown = await opened.page.evaluate(async (ids) => {
        const { t } = await import('/assets/js/i18n.js');
        return Object.fromEntries(ids.map((id) => [id, t(id, { count: 2 })]));
      }, Object.keys(english));
      const expected = await opened.page.evaluate(async (catalog) => {
        const { formatMessage } = await import('/assets/js/i18n-ftl.js');
        const { brandArgs } = await import('/assets/js/i18n.js');
        return Object.fromEntries(Object.entries(catalog).map(([id, value]) => [id, formatMessage(value, { ...brandArgs(), count: 2 })]));
      }, english);
      assert.equal(shown['tray-quit'], 'Beenden');
      assert.equal(shown['mcp-tools'], '2 Werkzeuge');
      delete shown['tray-quit'];
      delete shown['mcp-tools'];
      delete expected['tray-quit'];
      delete expected['mcp-tools'];
      assert.deepEqual(shown, expected);
      assert.equal(shown['tray-sync-now'], 'Sync now');
    } finally {
      await opened.close();
    }
  });
});
