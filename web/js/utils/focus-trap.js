// Modal panels: Tab cycles inside, and the rest of the window is inert while one is open.
const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]';

function focusables(panel) {
  return Array.from(panel.querySelectorAll(FOCUSABLE)).filter((el) => {
    if (el.hasAttribute('tabindex') && !el.matches('a[href], button, input, select, textarea, summary')) {
      if (Number(el.getAttribute('tabindex')) <= 0) return false;
    }
    return el.getClientRects().length > 0;
  });
}

export function trapTab(event, panel) {
  if (event.key !== 'Tab') return;
  const items = focusables(panel);
  if (!items.length) return;
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (!panel.contains(active)) {
    event.preventDefault();
    (event.shiftKey ? last : first).focus();
  } else if (event.shiftKey && active === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}

export function setBackgroundInert(inert, keep) {
  for (const selector of ['.nb-topbar', 'nb-rail', 'main.nb-shell', 'nb-activity-log']) {
    for (const el of document.querySelectorAll(selector)) {
      if (keep && el.contains(keep)) continue;
      el.inert = !!inert;
    }
  }
}
