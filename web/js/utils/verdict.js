// Tones (ok < unknown < probing < warn < err) and the classes and labels picked by them.
import { t } from '../i18n.js';

const RANK = { ok: 0, unknown: 1, probing: 2, warn: 3, err: 4 };
const SECTION_FALLBACK = {
  ok: 'Healthy',
  unknown: 'Unknown',
  probing: 'Checking…',
  warn: 'Needs attention',
  err: 'Failing',
};

function known(tone) {
  return Object.prototype.hasOwnProperty.call(RANK, tone);
}

export function toneDot(tone) {
  return `nb-dot--${known(tone) ? tone : 'unknown'}`;
}

export function toneBadge(tone) {
  return tone === 'ok' || tone === 'warn' || tone === 'err' ? tone : 'muted';
}

export function toneSection(tone) {
  const key = known(tone) ? tone : 'unknown';
  return t(`tone-section-${key}`) ?? SECTION_FALLBACK[key];
}

export function worstTone(a, b) {
  const rank = (tone) => (known(tone) ? RANK[tone] : RANK.unknown);
  return rank(b) > rank(a) ? b : a;
}

const SUFFIX = new Map([
  ...['working', 'ready', 'ok'].map((s) => [s, 'ok']),
  ...['attention', 'not-set-up', 'warn', 'needs-approval', 'needs-admin-approval', 'needs-reapply', 'restart-needed'].map(
    (s) => [s, 'warn'],
  ),
  ...['down', 'err'].map((s) => [s, 'err']),
]);

export function badgeSuffix(state) {
  return SUFFIX.get(state) || 'muted';
}

export function dotClass(state) {
  const suffix = badgeSuffix(state);
  return `nb-dot--${suffix === 'muted' ? 'unknown' : suffix}`;
}
