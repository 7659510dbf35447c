// What every browser test shares: the asset server (the program's embedded front end served
// through the "nb" protocol handler), Debian's chromium driven by playwright-core, and pages
// opened with the fake IPC bridge and a fake clock.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { after, before } from 'node:test';
import path from 'node:path';
import { bridgeScript } from './bridge.mjs';

export const assetServerPath = process.env.OSTREL_ASSET_SERVER || '';
export const webNodePath = process.env.OSTREL_WEB_NODE || '';
export const guiFixturesPath = process.env.OSTREL_GUI_FIXTURES || '';
export const fixturesDir = process.env.OSTREL_WEB_FIXTURES_DIR || '';
export const screenshotsDir = process.env.OSTREL_WEB_SCREENSHOTS || '';
export const chromiumPath = process.env.OSTREL_CHROMIUM || '/usr/bin/chromium';

// What the tests need and this machine lacks, as texts; empty when everything is there.
export function missing() {
  const out = [];
  if (!assetServerPath || !existsSync(assetServerPath)) out.push('the asset-server program (OSTREL_ASSET_SERVER)');
  if (!webNodePath || !existsSync(path.join(webNodePath, 'node_modules', 'playwright-core')))
    out.push('npm playwright-core under build/test/web-node (scripts/web-setup)');
  if (!guiFixturesPath || !existsSync(guiFixturesPath)) out.push('the gui-fixtures program (OSTREL_GUI_FIXTURES)');
  if (!existsSync(chromiumPath)) out.push(`chromium at ${chromiumPath} (scripts/packages.txt)`);
  return out;
}

function playwright() {
  return createRequire(path.join(webNodePath, 'package.json'))('playwright-core');
}

const kClockStart = new Date('2026-01-01T00:00:00Z');
const kClockPause = new Date('2026-01-01T01:00:00Z');

// The state snapshots of the test scenarios, written by gui-fixtures through the program's own
// encoders: {name: snapshot}.
let fixtureCache = null;
const fixturesFolder = () => fixturesDir || path.join(process.cwd(), 'web-fixtures');

export function loadFixtures() {
  if (fixtureCache) return fixtureCache;
  const dir = fixturesFolder();
  mkdirSync(dir, { recursive: true });
  const run = spawnSync(guiFixturesPath, [dir], { stdio: 'inherit' });
  if (run.status !== 0) throw new Error(`gui-fixtures exited with ${run.status}`);
  const out = {};
  const names = ['signed-out', 'signed-in', 'first-use', 'degraded', 'many', 'hostile'];
  names.push('update-available', 'update-downloading', 'update-ready', 'update-failed');
  names.push('device-disconnect', 'device-purge', 'device-remove-application', 'activity-mixed', 'agents', 'agents-more');
  names.push('marketplace-listing', 'marketplace-listing-next', 'marketplace-empty', 'marketplace-hostile');
  for (const name of names)
    out[name] = JSON.parse(readFileSync(path.join(dir, `${name}.json`), 'utf8'));
  fixtureCache = out;
  return out;
}

// The native reader's text of every message id of the compiled catalog, written by gui-fixtures
// beside the snapshots: {id: text}.
export function loadNativeCatalog() {
  loadFixtures();
  return JSON.parse(readFileSync(path.join(fixturesFolder(), 'native-catalog.json'), 'utf8'));
}

export async function saveScreenshot(page, name) {
  const dir = screenshotsDir || path.join(process.cwd(), 'web-screenshots');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, `${name}.png`), await page.screenshot({ fullPage: true }));
}

// axe-core's serious and critical violations on the page, as "rule: target" texts. axe waits
// on timers, so the paused clock is stepped until it answers.
export async function axeViolations(page) {
  const source = readFileSync(path.join(webNodePath, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
  await page.evaluate(source);
  await page.evaluate(() => {
    window.__axeDone = null;
    window.axe.run(document, { resultTypes: ['violations'] }).then(
      (result) =>
        (window.__axeDone = result.violations
          .filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)),
      (error) => (window.__axeDone = [`axe failed: ${error}`]),
    );
  });
  for (;;) {
    const done = await page.evaluate(() => window.__axeDone);
    if (done) return done;
    await page.clock.runFor(100);
  }
}

export async function startAssetServer() {
  const child = spawn(assetServerPath, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const newline = text.indexOf('\n');
      if (newline >= 0) resolve(Number(text.slice(0, newline)));
    });
    child.on('exit', (code) => reject(new Error(`asset-server exited with ${code}`)));
  });
  return { origin: `http://127.0.0.1:${port}`, close: () => child.kill() };
}

export async function launchBrowser() {
  const args = [
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-default-apps',
    '--disable-sync',
    '--no-first-run',
    '--no-default-browser-check',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  // launch() gives every run a fresh temporary profile.
  return playwright().chromium.launch({ executablePath: chromiumPath, headless: true, args });
}

// A fresh context and page at the index, with the fake bridge installed before any page
// script and the page's timers on a paused fake clock. `before` runs as an init script ahead of
// both, `after` once the clock is in (the fake clock brings its own `performance`); `answers` ({command: reply payload}) are given to the bridge before the page boots
// (by default the boot's "state.snapshot" gets the signed-out scenario, so loading sets no
// timer due before the clock's pause, and jumping there fires nothing: the account control's
// six-hourly update check is the only timer set while loading, besides the setup overlay's 12 s
// settle time-out, which the jump fires: the signed-out scenario lists no host, so it never settles). Once loaded, the boot's requests
// and the answers are cleared, so a test sees only its own.
export async function openPage(browser, origin, { before, after, answers, colorScheme, locale } = {}) {
  const context = await browser.newContext({ colorScheme: colorScheme || 'light', locale: locale || 'en-US' });
  const page = await context.newPage();
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  if (before) await page.addInitScript(before);
  await page.addInitScript(bridgeScript());
  // The Activity tab's history request is answered empty unless a test says otherwise, so its
  // deadline sets no timer that the jump to the pause would fire.
  const given = {
    'activity.recent': { ok: true, value: { entries: [] } },
    ...(answers || { 'state.snapshot': { ok: true, value: loadFixtures()['signed-out'] } }),
  };
  await page.addInitScript((table) => {
    for (const [cmd, payload] of Object.entries(table)) window.__bridge.answer(cmd, payload);
  }, given);
  await page.clock.install({ time: kClockStart });
  if (after) await page.addInitScript(after);
  await page.goto(`${origin}/index.html`);
  // From here on the page's time moves only when a test runs the clock. No timer set while the
  // page loads is due within the hour, so jumping ahead to the pause fires nothing.
  await page.clock.pauseAt(kClockPause);
  await page.evaluate(() => {
    window.__bridge.requests.length = 0;
    window.__bridge.answers.clear();
  });
  return { page, consoleLines, close: () => context.close() };
}

// Answers the oldest unanswered request of a command, as the native side would later.
export const answerLate = (page, cmd, payload) =>
  page.evaluate(
    ([name, reply]) => {
      const request = window.__bridge.requests.find((r) => r.cmd === name && !r.answered);
      request.answered = true;
      window.__ostrel.reply(request.mount, request.id, reply);
    },
    [cmd, payload],
  );

// Resolves once the page's message catalog is in.
export function catalogReady(page) {
  return page.evaluate(async () => {
    const { isReady } = await import('/assets/js/i18n.js');
    if (!isReady()) await new Promise((resolve) => document.addEventListener('nb-i18n-ready', resolve, { once: true }));
  });
}

// One asset server and browser for a test file: registers their start and stop, and returns
// `withPage(options, body)`, which runs body(page, consoleLines) on a fresh page and closes it.
export function browserSuite() {
  const suite = {};
  before(async () => {
    suite.server = await startAssetServer();
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    suite.server?.close();
  });
  suite.open = (options) => openPage(suite.browser, suite.server.origin, options);
  suite.withPage = async (options, body) => {
    const opened = await suite.open(options);
    try {
      await body(opened.page, opened.consoleLines);
    } finally {
      await opened.close();
    }
  };
  return suite;
}

// Bridge answers: a reply carrying `value`, or an internal error with `message`.
export const okReply = (value) => ({ ok: true, value });
export const failReply = (message) => ({ ok: false, error: { scope: 'internal', code: 'internal', message } });

// An init script keeping every toast the page raises in window.__toasts as {message, kind}.
export const recordToasts = () => {
  window.__toasts = [];
  document.addEventListener('nb:toast', (event) => window.__toasts.push({ message: event.detail.message, kind: event.detail.kind }));
};
