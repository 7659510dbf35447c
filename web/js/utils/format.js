// Times as the views show them, and the section badges of the Status tab.
import { announce } from './announce.js';
import { toneBadge } from './verdict.js';

function none(value) {
  return value === undefined || value === null || Number.isNaN(Number(value));
}

// `unix` in seconds; 0 or none is "never".
export function fmtRelative(unix) {
  if (none(unix) || !unix) return 'never';
  const ago = Math.max(0, Math.floor(Date.now() / 1000 - Number(unix)));
  if (ago < 5) return 'just now';
  if (ago < 60) return `${ago}s ago`;
  if (ago < 3600) return `${Math.floor(ago / 60)}m ago`;
  return `${Math.floor(ago / 3600)}h ago`;
}

export function fmtDuration(seconds) {
  if (none(seconds)) return '—';
  const s = Math.max(0, Math.floor(Number(seconds)));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

function plural(count, unit) {
  return `${count} ${unit}${count === 1 ? '' : 's'}`;
}

export function fmtDurationLong(seconds) {
  if (none(seconds)) return '—';
  const s = Number(seconds);
  if (s < 60) return 'less than a minute';
  if (s < 3600) return plural(Math.round(s / 60), 'minute');
  if (s < 86400) return plural(Math.round(s / 3600), 'hour');
  return plural(Math.round(s / 86400), 'day');
}

const BADGE_CLASSES = ['ok', 'warn', 'err', 'muted'];

export function publishSectionState(el, tone, label) {
  const group = el && el.closest('.nb-status-group');
  const badge = group && group.querySelector('[data-section-badge]');
  if (!badge) return;
  const kind = tone === 'probing' ? 'warn' : toneBadge(tone);
  for (const name of BADGE_CLASSES) badge.classList.toggle(`nb-badge--${name}`, name === kind);
  const text = String(label ?? '');
  if (badge.textContent === text) return;
  badge.textContent = text;
  const heading = group.querySelector('h2, h3');
  announce(`${heading ? heading.textContent.trim() : ''}: ${text}`);
}
