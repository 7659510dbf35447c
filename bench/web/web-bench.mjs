// What the browser benchmarks share: the test build's programs and packages they run on (the
// environment overrides where they are looked for), the skip when any is missing, and the median.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Runs body(page) on a page of the asset server in chromium with the fake bridge, after the init
// script init(harness) gives as [script, argument] (none without `init`); exits 0 naming what is
// missing when the machine lacks any of it.
export async function withBenchPage(name, init, body) {
  process.env.OSTREL_ASSET_SERVER ||= path.join(top, 'build/test/tests/asset-server');
  process.env.OSTREL_WEB_NODE ||= path.join(top, 'build/test/web-node');
  process.env.OSTREL_GUI_FIXTURES ||= path.join(top, 'build/test/tests/gui-fixtures');
  process.env.OSTREL_WEB_FIXTURES_DIR ||= path.join(top, 'build/test/web-fixtures');
  const harness = await import('../../tests/web/support/harness.mjs');
  const bridge = await import('../../tests/web/support/bridge.mjs');
  const lacking = harness.missing();
  if (lacking.length) {
    console.log(`${name} skipped: missing ${lacking.join(', ')}`);
    process.exit(0);
  }
  const server = await harness.startAssetServer();
  const browser = await harness.launchBrowser();
  try {
    const page = await (await browser.newContext()).newPage();
    await page.addInitScript(bridge.bridgeScript());
    if (init) await page.addInitScript(...init(harness));
    await page.goto(`${server.origin}/index.html`);
    return await body(page);
  } finally {
    await browser.close();
    server.close();
  }
}

export function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}
