// The web render benchmarks' verdict: each re-render's median span against the first render's,
// printed one line each; true when every ratio is within the bound.
function median(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// `times`: {first, unchanged, oneChanged}, each a list of milliseconds.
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
