// Activity records from the native side ({id, ts_unix, level, line}) as the view shows them,
// and the filter the level buttons and the search field build.
const LEVELS = new Set(['info', 'warn', 'error']);

export function levelOf(value) {
  return LEVELS.has(value) ? value : 'info';
}

// The locale's time of day, or a placeholder when the record carries no time.
export function stampOf(tsUnix) {
  if (typeof tsUnix !== 'number' || !Number.isFinite(tsUnix)) return '--:--:--';
  return new Date(tsUnix * 1000).toLocaleTimeString();
}

export function toDisplayEntry(record) {
  const line = String((record && record.line) ?? '');
  const level = levelOf(record && record.level);
  return { id: record && record.id, text: `[${stampOf(record && record.ts_unix)}] ${line}`, level, meta: { line, level } };
}

// None when nothing narrows the list; else a predicate over display entries.
export function logFilter(query, level) {
  const needle = String(query ?? '').trim().toLowerCase();
  if (!needle && (level === 'all' || !level)) return null;
  return (entry) => {
    if (level === 'warn' && entry.level === 'info') return false;
    if (level === 'error' && entry.level !== 'error') return false;
    return !needle || entry.text.toLowerCase().includes(needle);
  };
}
