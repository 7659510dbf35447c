// What every browser test shares: the asset server (the program's embedded front end served
// through the "nb" protocol handler), Debian's chromium driven by playwright-core, and pages
// opened with the fake IPC bridge and a fake clock.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { bridgeScript } from './bridge.mjs';

export const assetServerPath = process.env.OSTREL_ASSET_SERVER || '';
export const webNodePath = process.env.OSTREL_WEB_NODE || '';
export const chromiumPath = process.env.OSTREL_CHROMIUM || '/usr/bin/chromium';

// What the tests need and this machine lacks, as texts; empty when everything is there.
export function missing() {
  const out = [];
  if (!assetServerPath || !existsSync(assetServerPath)) out.push('the asset-server program (OSTREL_ASSET_SERVER)');
  if (!webNodePath || !existsSync(path.join(webNodePath, 'node_modules', 'playwright-core')))
    out.push('npm playwright-core under build/test/web-node (scripts/web-setup)');
  if (!existsSync(chromiumPath)) out.push(`chromium at ${chromiumPath} (scripts/packages.txt)`);
  return out;
}

function playwright() {
  return createRequire(path.join(webNodePath, 'package.json'))('playwright-core');
}

const kClockStart = new Date('2026-01-01T00:00:00Z');
const kClockPause = new Date('2026-01-01T01:00:00Z');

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
// script and the page's timers on a paused fake clock. `before` runs as an init script ahead of both.
export async function openPage(browser, origin, { before } = {}) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  if (before) await page.addInitScript(before);
  await page.addInitScript(bridgeScript());
  await page.clock.install({ time: kClockStart });
  await page.goto(`${origin}/index.html`);
  // From here on the page's time moves only when a test runs the clock. The page sets no timer
  // while it loads, so jumping ahead to the pause fires nothing.
  await page.clock.pauseAt(kClockPause);
  return { page, consoleLines, close: () => context.close() };
}
