// The Agents list in chromium with 50 host rows (synthetic ids): the first render against a
// re-render with an unchanged snapshot and one with a single row changed (median of 20 rounds),
// each span including the style and layout it causes. Bound: each re-render costs at most
// 0.5 x the first render. That an unchanged snapshot mutates nothing is a browser test, not a timing.
// Needs the test build's asset server and gui-fixtures and the web test packages
// (scripts/setup test asset-server gui-fixtures, scripts/web-setup).
import { reportRerenderRatios, withBenchPage } from './web-bench.mjs';

const ROUNDS = 20;
const HOSTS = 50;
const BOUND = 0.5;

// Fifty copies of the Codex row of the agents scenario, each with an id of its own.
const benchSnapshot = ({ loadFixtures }) => {
  const base = loadFixtures().agents;
  const template = base.host_apps.find((host) => host.id === 'codex');
  return {
    ...base,
    host_apps: Array.from({ length: HOSTS }, (_, i) => ({ ...structuredClone(template), id: `bench-${i}`, display_name: `Agent ${i}` })),
  };
};

let snapshot = null;
let failed = false;
const answerSnapshot = (harness) => {
  snapshot = benchSnapshot(harness);
  return [(value) => window.__bridge.answer('state.snapshot', { ok: true, value }), snapshot];
};
await withBenchPage('web agents bench', answerSnapshot, async (page) => {
  const times = await page.evaluate(
    async ({ rounds, first }) => {
      const { isReady } = await import('/assets/js/i18n.js');
      if (!isReady()) await new Promise((resolve) => document.addEventListener('nb-i18n-ready', resolve, { once: true }));
      document.body.classList.remove('is-setup-mode');
      const panel = document.getElementById('nb-panel-agents');
      panel.hidden = false;
      panel.replaceChildren();
      // Rows render in the microtasks the list queues; the span ends with the layout they cause.
      const flush = async () => {
        for (let i = 0; i < 3; i++) await new Promise((resolve) => queueMicrotask(resolve));
        return document.body.offsetHeight;
      };
      const out = { first: [], unchanged: [], oneChanged: [] };
      for (let round = 0; round < rounds; round++) {
        window.__ostrel.emit('state.changed', first);
        await flush();
        const list = document.createElement('nb-hosts-list');
        let start = performance.now();
        panel.appendChild(list);
        await flush();
        out.first.push(performance.now() - start);
        if (list.querySelectorAll('nb-agent-row .nb-agent-row__name').length !== first.host_apps.length) throw new Error('rows missing');
        const same = structuredClone(first);
        start = performance.now();
        window.__ostrel.emit('state.changed', same);
        await flush();
        out.unchanged.push(performance.now() - start);
        const changed = structuredClone(first);
        changed.host_apps[25].display_name = `Renamed ${round}`;
        start = performance.now();
        window.__ostrel.emit('state.changed', changed);
        await flush();
        out.oneChanged.push(performance.now() - start);
        if (!list.textContent.includes(`Renamed ${round}`)) throw new Error('changed row not shown');
        list.remove();
      }
      return out;
    },
    { rounds: ROUNDS, first: snapshot },
  );
  failed = !reportRerenderRatios(times, BOUND);
});
process.exit(failed ? 1 : 0);
