// The proxy's running totals in the activity header: compact numbers written straight into the
// counters, which renders leave alone.
export function compactCount(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return '0';
  if (n >= 1000000) return `${(n / 1000000).toFixed(1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(n);
}

const COUNTERS = { messages: 'messages_total', 'tokens-in': 'tokens_in_total', 'tokens-out': 'tokens_out_total' };

export function writeTotals(root, stats) {
  if (!root || !stats) return;
  for (const [name, field] of Object.entries(COUNTERS)) {
    const counter = root.querySelector(`[data-stat="${name}"]`);
    if (!counter) continue;
    const text = compactCount(stats[field] ?? 0);
    if (counter.textContent !== text) counter.textContent = text;
  }
}
