// Activity records from the native side ({id, ts_unix, level, line}) as the view shows them,
// and the filter the level buttons and the search field build.
const LEVELS = new Set(['info', 'warn', 'error']);

export function levelOf(value) {
  return LEVELS.has(value) ? value : 'info';
}

// toLocaleTimeString's own defaults, built once, and the last second formatted: a formatter
// per line was most of what a burst of lines cost, and a burst mostly shares its second.
let timeFormat = null;
let lastStamp = { tsUnix: NaN, text: '' };

// The locale's time of day, or a placeholder when the record carries no time.
export function stampOf(tsUnix) {
  if (typeof tsUnix !== 'number' || !Number.isFinite(tsUnix)) return '--:--:--';
  if (tsUnix === lastStamp.tsUnix) return lastStamp.text;
  timeFormat ||= new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });
  lastStamp = { tsUnix, text: timeFormat.format(new Date(tsUnix * 1000)) };
  return lastStamp.text;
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
