// Every value interpolated into a view's markup goes through one of these: data from the
// gateway and the host apps, and message texts (their arguments are often data).
const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

// An attribute value, to be written inside double quotes.
export function attr(value) {
  return escapeHtml(value);
}
