// Whether a "host.changed" changed anything a view shows: the probe times change every probe.
const VOLATILE = new Set(['probed_at_unix', 'last_probe_at_unix', 'ttl_seconds', 'expires_at_unix']);

function stable(value) {
  return JSON.stringify(value, (key, inner) => (VOLATILE.has(key) ? undefined : inner));
}

export function sameHost(a, b) {
  if (!a || !b) return false;
  return stable(a) === stable(b);
}
