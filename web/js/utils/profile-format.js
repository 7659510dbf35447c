// Formatters of the account views.

const absent = (value) => value === undefined || value === null || value === '';

export function fmtCompactNumber(value) {
  if (absent(value) || !Number.isFinite(Number(value))) return '—';
  const n = Number(value);
  if (Math.abs(n) >= 1e6) return `${(n / 1e6).toFixed(2)}M`;
  if (Math.abs(n) >= 1e3) return `${(n / 1e3).toFixed(1)}k`;
  return String(n);
}

// Micro-dollars; small amounts keep enough decimals to stay distinct from zero.
export function fmtUsdMicros(micros) {
  if (absent(micros) || !Number.isFinite(Number(micros))) return '—';
  const dollars = Number(micros) / 1e6;
  const size = Math.abs(dollars);
  const decimals = size >= 100 ? 0 : size >= 1 ? 2 : size >= 0.01 ? 3 : 5;
  return `$${dollars.toFixed(decimals)}`;
}

// Empty when there is nothing to compare with (a missing value or a previous cost of 0).
export function fmtCostDelta(current, previous) {
  if (absent(current) || absent(previous)) return '';
  const before = Number(previous);
  if (!Number.isFinite(before) || before === 0 || !Number.isFinite(Number(current))) return '';
  const change = Math.round(((Number(current) - before) / before) * 100);
  return `${change > 0 ? '+' : ''}${change}% vs prev`;
}

export function fmtIsoRelative(text) {
  if (absent(text)) return '—';
  const at = Date.parse(String(text));
  if (Number.isNaN(at)) return '—';
  const ago = Math.max(0, Math.floor((Date.now() - at) / 1000));
  if (ago < 60) return `${ago}s ago`;
  if (ago < 3600) return `${Math.floor(ago / 60)}m ago`;
  if (ago < 86400) return `${Math.floor(ago / 3600)}h ago`;
  return `${Math.floor(ago / 86400)}d ago`;
}

export function fmtUnixUtc(unix) {
  if (absent(unix) || !Number.isFinite(Number(unix))) return '—';
  const date = new Date(Number(unix) * 1000);
  if (Number.isNaN(date.getTime())) return '—';
  return `${date.toISOString().slice(0, 19).replace('T', ' ')} UTC`;
}

// The claims of a three-part dotted token; none for anything else.
export function decodeJwtClaims(token) {
  const parts = typeof token === 'string' ? token.split('.') : [];
  if (parts.length !== 3 || !parts[1]) return null;
  try {
    const base64 = parts[1].replace(/-/g, '+').replace(/_/g, '/');
    const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
    const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder().decode(bytes));
    return claims && typeof claims === 'object' && !Array.isArray(claims) ? claims : null;
  } catch {
    return null;
  }
}

const isScalar = (value) => ['string', 'number', 'boolean'].includes(typeof value);

function extraValue(key, value) {
  if (Array.isArray(value)) return value.filter((item) => isScalar(item) && item !== '').join(', ');
  if (typeof value === 'boolean') return value ? 'Yes' : 'No';
  if (value === null || typeof value === 'object') return '';
  if (key.endsWith('_unix') && typeof value === 'number' && Number.isFinite(value)) return new Date(value * 1000).toLocaleString();
  return String(value);
}

// [{label, value}] for each key of a flat object that has a value to show.
export function profileExtraRows(extra) {
  if (!extra || typeof extra !== 'object' || Array.isArray(extra)) return [];
  const rows = [];
  for (const [key, value] of Object.entries(extra)) {
    const shown = extraValue(key, value);
    if (shown === '') continue;
    const words = key.replace(/_unix$/, '').replace(/_/g, ' ');
    rows.push({ label: words.charAt(0).toUpperCase() + words.slice(1), value: shown });
  }
  return rows;
}

// The first two letters of the identity, upper-cased; "NB" when it has none.
export function profileInitials(identity) {
  const letters = String(identity ?? '').match(/\p{L}/gu) || [];
  return letters.length ? letters.slice(0, 2).join('').toUpperCase() : 'NB';
}
