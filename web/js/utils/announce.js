// One polite live region for screen readers; set as text, never markup.
let region = null;
let last = '';

export function announce(text) {
  const trimmed = String(text ?? '').trim();
  if (!trimmed || trimmed === last) return;
  last = trimmed;
  if (!region || !region.isConnected) {
    region = document.createElement('div');
    region.className = 'nb-visually-hidden';
    region.setAttribute('role', 'status');
    region.setAttribute('aria-live', 'polite');
    region.setAttribute('aria-atomic', 'true');
    document.body.appendChild(region);
  }
  region.textContent = trimmed;
}

export function resetAnnouncer() {
  last = '';
  if (region) region.textContent = '';
}
