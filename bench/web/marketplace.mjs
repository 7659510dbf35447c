// The Marketplace view in chromium with a listing of 1,000 plugins and their parts: the first
// render (snapshot, fetch, list and counts), an unchanged snapshot (no fetch, no render), a
// refetch that brings an identical listing, and typing a search term, side by side in one run
// (median of 20 rounds), each span ending with the style and layout it causes.
// Bound: the identical-listing refetch costs at most 0.5 x the first render.
// Needs the test build's asset server and fixture program and the web test packages
// (scripts/setup test asset-server gui-fixtures, scripts/web-setup).
import { median, withBenchPage } from './web-bench.mjs';

const ROUNDS = 20;
const PLUGINS = 1000;
const BOUND = 0.5;

// The shape the native listing writes, grown to PLUGINS plugins with three skills, an agent and
// a hook each.
function bigListing(template) {
  const item = (id, name, plugin, extra = {}) => ({
    id,
    name,
    source: 'tenant',
    path: `/home/user/.local/share/Claude/org-plugins/${plugin}/${id}`,
    summary: `What ${name} does`,
    readme: null,
    plugins: [plugin],
    extra: null,
    ...extra,
  });
  const listing = { ...template, plugins: [], skills: [], hooks: [], agents: [], rules: [] };
  for (let p = 0; p < PLUGINS; p++) {
    const plugin = `plugin-${String(p).padStart(4, '0')}`;
    const skills = [0, 1, 2].map((s) => item(`${plugin}-skill-${s}`, `Skill ${s} of ${plugin}`, plugin));
    listing.skills.push(...skills);
    listing.agents.push(item(`${plugin}-agent`, `Agent of ${plugin}`, plugin));
    listing.hooks.push(item(`${plugin}-hook`, `Hook of ${plugin}`, plugin));
    const children = [...skills.map((s) => ({ kind: 'skills', id: s.id, name: s.name, shared: false })),
      { kind: 'agents', id: `${plugin}-agent`, name: `Agent of ${plugin}`, shared: false },
      { kind: 'hooks', id: `${plugin}-hook`, name: `Hook of ${plugin}`, shared: false }];
    listing.plugins.push({ ...item(plugin, `Plugin ${plugin}`, plugin, { plugins: undefined }), version: '1.0.0', children });
  }
  return listing;
}

let failed = false;
let fixtures;
const answerSnapshot = ({ loadFixtures }) => {
  fixtures = loadFixtures();
  return [(snapshot) => window.__bridge.answer('state.snapshot', { ok: true, value: snapshot }), fixtures['signed-in']];
};
await withBenchPage('web marketplace bench', answerSnapshot, async (page) => {
  const times = await page.evaluate(
    async ({ rounds, listing, snapshot }) => {
      const { refreshSnapshot } = await import('/assets/js/services/state-store.js');
      await refreshSnapshot();
      // The page's own view would fetch and render alongside the measured one.
      document.querySelector('#nb-panel-marketplace nb-marketplace')?.remove();
      const text = JSON.stringify(listing);
      const answerListing = () => window.__bridge.answer('marketplace.list', { ok: true, value: JSON.parse(text) });
      const tick = () => new Promise((resolve) => {
        const channel = new MessageChannel();
        channel.port1.onmessage = resolve;
        channel.port2.postMessage(0);
      });
      const flush = async () => {
        await tick();
        await tick();
        return document.body.offsetHeight;
      };
      const lists = () => window.__bridge.requests.filter((r) => r.cmd === 'marketplace.list').length;
      const host = document.createElement('div');
      host.style.cssText = 'position:fixed;inset:0;height:800px;z-index:50;background:var(--nb-bg)';
      document.body.appendChild(host);
      const out = { first: [], unchanged: [], identical: [], search: [] };
      for (let round = 0; round < rounds; round++) {
        answerListing();
        const el = document.createElement('nb-marketplace');
        let start = performance.now();
        host.appendChild(el);
        while (el.querySelectorAll('nb-marketplace-list [role="option"]').length < 1000) await flush();
        out.first.push(performance.now() - start);
        // The rows' entry animation runs its course before the next spans, as a user would see.
        await Promise.all(el.getAnimations({ subtree: true }).map((animation) => animation.finished));

        const sent = lists();
        const option = el.querySelector('nb-marketplace-list [role="option"]');
        start = performance.now();
        window.__ostrel.emit('state.changed', { ...snapshot, last_probe_at_unix: snapshot.last_probe_at_unix + round + 1 });
        await flush();
        out.unchanged.push(performance.now() - start);
        if (lists() !== sent || el.querySelector('nb-marketplace-list [role="option"]') !== option) throw new Error('an unchanged snapshot fetched or rendered');

        answerListing();
        start = performance.now();
        el.querySelector('nb-marketplace-list').dispatchEvent(new CustomEvent('mkt-refresh', { bubbles: true }));
        while (lists() === sent) await flush();
        await flush();
        out.identical.push(performance.now() - start);
        if (el.querySelector('nb-marketplace-list [role="option"]') !== option) throw new Error('an identical listing rendered anew');

        const field = el.querySelector('#mkt-search');
        start = performance.now();
        field.value = 'plugin-09';
        field.dispatchEvent(new Event('input', { bubbles: true }));
        await flush();
        out.search.push(performance.now() - start);
        if (el.querySelectorAll('nb-marketplace-list [role="option"]').length !== 100) throw new Error('the search shows the wrong items');
        el.remove();
      }
      return out;
    },
    { rounds: ROUNDS, listing: bigListing(fixtures['marketplace-empty']), snapshot: fixtures['signed-in'] },
  );
  const first = median(times.first);
  console.log(`first render     median ${first.toFixed(2)} ms (${PLUGINS} plugins)`);
  for (const [name, values, bound] of [
    ['unchanged', times.unchanged, null],
    ['identical list', times.identical, BOUND],
    ['search typed', times.search, null],
  ]) {
    const ratio = median(values) / first;
    const ok = bound === null || ratio <= bound;
    failed ||= !ok;
    console.log(
      `${name.padEnd(16)} median ${median(values).toFixed(2)} ms vs first render: ratio ${ratio.toFixed(3)}${bound === null ? '' : ` (bound ${bound}) ${ok ? 'ok' : 'OVER'}`}`,
    );
  }
});
process.exit(failed ? 1 : 0);
