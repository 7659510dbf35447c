// The Activity tab taking in a busy program's lines (100 a second) in chromium: 20,000 "log"
// events delivered in bursts of 500 through the page bus to the virtual list, side by side with
// the same lines appended to a plain list of one element per line in the same page (alternating,
// each round on a fresh page, median of the rounds). Each span runs from the first burst until
// the list has settled: its frame rendered and the layout it causes done. Then the view jumps to
// the middle of the 20,000 lines: the next frame must show that line with at most
// ceil(h / 18) + 20 rows.
// Bound: the virtual list takes at most 0.2 x the plain list's time.
// Needs the test build's asset server and fixture program and the web test packages
// (scripts/setup test asset-server gui-fixtures, scripts/web-setup); OSTREL_ASSET_SERVER,
// OSTREL_GUI_FIXTURES and OSTREL_WEB_NODE override where they are looked for.
import { median, withBenchBrowser } from './web-bench.mjs';

const ROUNDS = 5;
const LINES = 20000;
const BURST = 500;
const BOUND = 0.2;

// A fresh page on the Activity tab, signed in, with an empty history.
async function activityPage({ browser, origin, bridgeScript }, snapshot) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.addInitScript(bridgeScript());
  await page.addInitScript((value) => {
    window.__bridge.answer('state.snapshot', { ok: true, value });
    window.__bridge.answer('activity.recent', { ok: true, value: { entries: [] } });
  }, snapshot);
  await page.goto(`${origin}/index.html`);
  await page.evaluate(async () => {
    const { isReady } = await import('/assets/js/i18n.js');
    if (!isReady()) await new Promise((resolve) => document.addEventListener('nb-i18n-ready', resolve, { once: true }));
    document.body.classList.remove('is-setup-mode');
    const { activateRailTab } = await import('/assets/js/utils/rail-tabs.js');
    activateRailTab('activity');
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  });
  return { page, close: () => context.close() };
}

// Milliseconds from the first burst until the list settled. `kind` "virtual" sends the lines
// through the page bus to the Activity tab; "plain" appends them to a list of its own, as big
// as the tab's log box, following the tail the same way.
const takeIn = (page, kind) =>
  page.evaluate(
    async ({ kind, lines, burst }) => {
      const { toDisplayEntry } = await import('/assets/js/utils/log-format.js');
      const box = document.querySelector('nb-activity-log [data-log]');
      let plain = null;
      if (kind === 'plain') {
        const holder = document.createElement('div');
        holder.className = box.className;
        holder.style.height = `${box.clientHeight}px`;
        holder.style.overflow = 'auto';
        plain = document.createElement('ul');
        holder.appendChild(plain);
        box.replaceWith(holder);
        plain.holder = holder;
      }
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      // A new task between bursts, as each burst is a script of its own; setTimeout would add
      // its nesting clamp to both sides.
      const channel = new MessageChannel();
      const task = () => new Promise((resolve) => {
        channel.port1.onmessage = () => resolve();
        channel.port2.postMessage(0);
      });
      const levels = ['info', 'info', 'info', 'warn', 'error'];
      const start = performance.now();
      for (let from = 0; from < lines; from += burst) {
        for (let i = from; i < from + burst; i += 1) {
          const record = { id: i + 1, ts_unix: 1767229200 + Math.floor(i / 100), level: levels[i % levels.length], line: `request ${i + 1} forwarded to the gateway` };
          if (plain) {
            const entry = toDisplayEntry(record);
            const row = document.createElement('li');
            row.className = `nb-log__row nb-log__line--${entry.level}`;
            row.textContent = entry.text;
            plain.appendChild(row);
          } else {
            window.__ostrel.emit('log', record);
          }
        }
        if (plain) plain.holder.scrollTop = plain.holder.scrollHeight;
        await task();
      }
      await frame();
      await frame();
      void document.body.offsetHeight;
      return performance.now() - start;
    },
    { kind, lines: LINES, burst: BURST },
  );

// Jumps the virtual list to its middle line; what the next frame shows.
const jumpToMiddle = (page) =>
  page.evaluate(async (lines) => {
    const box = document.querySelector('nb-activity-log [data-log]');
    await new Promise((resolve) => requestAnimationFrame(resolve));
    box.scrollTop = (lines / 2) * 18;
    box.dispatchEvent(new Event('scroll'));
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const rows = [...box.querySelectorAll('li')];
    const middle = `request ${lines / 2 + 1} forwarded`;
    return {
      rows: rows.length,
      limit: Math.ceil(box.clientHeight / 18) + 20,
      shown: rows.some((row) => row.textContent.includes(middle)),
    };
  }, LINES);

let failed = false;
await withBenchBrowser('web activity bench', async (bench) => {
  const snapshot = bench.harness.loadFixtures()['signed-in'];
  const times = { virtual: [], plain: [] };
  let jump = null;
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const kind of round % 2 ? ['plain', 'virtual'] : ['virtual', 'plain']) {
      const { page, close } = await activityPage(bench, snapshot);
      times[kind].push(await takeIn(page, kind));
      if (kind === 'virtual' && !jump) jump = await jumpToMiddle(page);
      await close();
    }
  }
  const virtual = median(times.virtual);
  const plain = median(times.plain);
  const ratio = virtual / plain;
  const fast = ratio <= BOUND;
  const jumped = jump.shown && jump.rows <= jump.limit;
  failed = !fast || !jumped;
  console.log(
    `take in ${LINES} lines: virtual list median ${virtual.toFixed(1)} ms vs plain list ${plain.toFixed(1)} ms: ratio ${ratio.toFixed(3)} (bound ${BOUND}) ${fast ? 'ok' : 'OVER'}`,
  );
  console.log(
    `jump to the middle: ${jump.rows} rows (limit ${jump.limit}), middle line ${jump.shown ? 'shown' : 'NOT shown'} in the next frame ${jumped ? 'ok' : 'FAILED'}`,
  );
});
process.exit(failed ? 1 : 0);
