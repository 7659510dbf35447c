// Keyed list rendering through NbElement in chromium: the first render of 1,000 rows against a
// re-render with unchanged data and one with a single row changed, side by side in one run
// (median of 20 rounds), each span including the style and layout it causes. Bound: each re-render costs at most 0.5 x the first render.
// Needs the test build's asset server and the web test packages (scripts/setup test asset-server,
// scripts/web-setup); OSTREL_ASSET_SERVER and OSTREL_WEB_NODE override where they are looked for.
import { reportRerenderRatios, withBenchPage } from './web-bench.mjs';

const ROUNDS = 20;
const ROWS = 1000;
const BOUND = 0.5;

let failed = false;
await withBenchPage('web render bench', null, async (page) => {
  const times = await page.evaluate(
    async ({ rounds, rows }) => {
      const { NbElement } = await import('/assets/js/components/nb-element.js');
      const { escapeHtml, attr } = await import('/assets/js/utils/escape.js');
      class BenchList extends NbElement {
        render() {
          const items = (this.items || []).map(
            (item) =>
              `<li data-key="${attr(item.id)}" class="row"><span class="name">${escapeHtml(item.name)}</span><span class="state" title="${attr(item.state)}">${escapeHtml(item.state)}</span></li>`,
          );
          return `<ul>${items.join('')}</ul>`;
        }
      }
      customElements.define('bench-list', BenchList);
      const data = Array.from({ length: rows }, (_, i) => ({ id: `row-${i}`, name: `Row ${i}`, state: i % 3 ? 'ok' : 'warn' }));
      // Each span ends with the style and layout the change costs, as a user waits for it.
      const flush = () => new Promise((resolve) => queueMicrotask(resolve)).then(() => document.body.offsetHeight);
      const out = { first: [], unchanged: [], oneChanged: [] };
      for (let round = 0; round < rounds; round++) {
        const el = document.createElement('bench-list');
        el.items = data;
        let start = performance.now();
        document.body.appendChild(el);
        await flush();
        out.first.push(performance.now() - start);
        el.items = data.slice();
        start = performance.now();
        el.invalidate();
        await flush();
        out.unchanged.push(performance.now() - start);
        const changed = data.slice();
        changed[rows >> 1] = { ...changed[rows >> 1], state: `changed ${round}` };
        el.items = changed;
        start = performance.now();
        el.invalidate();
        await flush();
        out.oneChanged.push(performance.now() - start);
        el.remove();
      }
      return out;
    },
    { rounds: ROUNDS, rows: ROWS },
  );
  failed = !reportRerenderRatios(times, BOUND);
});
process.exit(failed ? 1 : 0);
