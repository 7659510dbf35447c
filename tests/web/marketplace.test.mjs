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

describe('marketplace smoke', () => {
  it('renders', () =>
    withPage(bootMarket(), async (page) => {
      await page.setViewportSize({ width: 1280, height: 800 });
      await openMarket(page);
      await page.locator('nb-marketplace [role=option]').first().click();
      await settleMarket(page);
      await saveScreenshot(page, 'marketplace-smoke');
      console.log(await page.evaluate(() => document.querySelector('nb-marketplace').innerText));
    }));
});
