// What the browser benchmarks share: the test build's programs and packages they run on (the
// environment overrides where they are looked for), the skip when any is missing, and the median.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const top = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Runs body({browser, origin, harness, bridgeScript}) with the asset server and chromium up;
// exits 0 naming what is missing when the machine lacks any of it.
export async function withBenchBrowser(name, body) {
  process.env.OSTREL_ASSET_SERVER ||= path.join(top, 'build/test/tests/asset-server');
  process.env.OSTREL_WEB_NODE ||= path.join(top, 'build/test/web-node');
  process.env.OSTREL_GUI_FIXTURES ||= path.join(top, 'build/test/tests/gui-fixtures');
  process.env.OSTREL_WEB_FIXTURES_DIR ||= path.join(top, 'build/test/web-fixtures');
  const harness = await import('../../tests/web/support/harness.mjs');
  const { bridgeScript } = await import('../../tests/web/support/bridge.mjs');
  const lacking = harness.missing();
  if (lacking.length) {
    console.log(`${name} skipped: missing ${lacking.join(', ')}`);
    process.exit(0);
  }
  const server = await harness.startAssetServer();
  const browser = await harness.launchBrowser();
  try {
    return await body({ browser, origin: server.origin, harness, bridgeScript });
  } finally {
    await browser.close();
    server.close();
  }
}

// Runs body(page) on a page of the asset server in chromium with the fake bridge, after the init
// script init(harness) gives as [script, argument] (none without `init`).
export function withBenchPage(name, init, body) {
  return withBenchBrowser(name, async ({ browser, origin, harness, bridgeScript }) => {
    const page = await (await browser.newContext()).newPage();
    await page.addInitScript(bridgeScript());
    if (init) await page.addInitScript(...init(harness));
    await page.goto(`${origin}/index.html`);
    return body(page);
  });
}

export function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// The render benchmarks' verdict: each re-render's median span (`times`: {first, unchanged,
// oneChanged}, milliseconds) against the first render's, one line each; true when every ratio
// is within the bound.
export function reportRerenderRatios(times, bound) {
  const first = median(times.first);
  let within = true;
  for (const [name, values] of [['unchanged', times.unchanged], ['one row changed', times.oneChanged]]) {
    const ratio = median(values) / first;
    const ok = ratio <= bound;
    within &&= ok;
    console.log(
      `${name.padEnd(16)} median ${median(values).toFixed(2)} ms vs first render ${first.toFixed(2)} ms: ratio ${ratio.toFixed(3)} (bound ${bound}) ${ok ? 'ok' : 'OVER'}`,
    );
  }
  return within;
}
