// Markup shared by the Status tab's cards, and the section badge each group publishes.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { publishSectionState } from '../utils/format.js';
import { toneDot, toneSection } from '../utils/verdict.js';

// The badge of the group holding `el`: "checking…" until there is something to judge.
export function publishGroupTone(el, tone, label) {
  const group = el.closest('.nb-status-group');
  const badge = group && group.querySelector('[data-section-badge]');
  if (badge) badge.classList.add('nb-badge');
  if (tone === null) {
    publishSectionState(el, 'probing', t('status-badge-checking') ?? 'checking…');
    return;
  }
  publishSectionState(el, tone, label ?? toneSection(tone));
}

export function detailsList(rows) {
  const items = rows.map(([term, text]) => `<dt>${escapeHtml(term)}</dt><dd class="nb-value">${escapeHtml(text)}</dd>`).join('');
  return `<dl class="nb-kv__grid nb-status-card__details">${items}</dl>`;
}

// One card: title, value, dotted label, error line, details, footer text and actions. `body`
// and `actions` are markup the caller built from escaped parts.
export function statusCard({ card, title, tone, value, label, error, details, footer, actions, body }) {
  return (
    `<article class="nb-status-card" data-card="${attr(card)}" data-tone="${attr(tone)}" aria-label="${attr(title)}">` +
    `<h4 class="nb-status-card__title">${escapeHtml(title)}</h4>` +
    `<p class="nb-kpi-card__value nb-status-card__value">${escapeHtml(value)}</p>` +
    `<p class="nb-status-card__label"><span class="nb-dot ${toneDot(tone)}" aria-hidden="true"></span><span>${escapeHtml(label)}</span></p>` +
    (error ? `<p class="nb-status-card__error" role="alert">${escapeHtml(error)}</p>` : '') +
    (body || '') +
    (details ? detailsList(details) : '') +
    `<div class="nb-status__actions nb-status-card__foot">` +
    (footer ? `<span class="nb-status__detail">${escapeHtml(footer)}</span>` : '') +
    (actions || '') +
    `</div></article>`
  );
}

export function placeholderCard(card, title) {
  const checking = t('status-badge-checking') ?? 'checking…';
  return (
    `<article class="nb-status-card nb-status-card--placeholder" data-card="${attr(card)}" aria-label="${attr(title)}" aria-busy="true">` +
    `<h4 class="nb-status-card__title">${escapeHtml(title)}</h4>` +
    `<p class="nb-kpi-card__value nb-status-card__value">…</p>` +
    `<p class="nb-status-card__label"><span class="nb-dot nb-dot--probing" aria-hidden="true"></span><span>${escapeHtml(checking)}</span></p>` +
    `</article>`
  );
}

export function actionButton(action, label, { disabled = false, kind = 'ghost', data = '' } = {}) {
  return `<button type="button" class="nb-btn-${kind}" data-action="${attr(action)}"${data}${disabled ? ' disabled' : ''}>${escapeHtml(label)}</button>`;
}

// Runs `work` with the trigger disabled; resolves to '' or the failure's text (never rejects).
export async function failureOf(trigger, work, fallback) {
  if (trigger) trigger.disabled = true;
  try {
    await work();
    return '';
  } catch (error) {
    return (error && typeof error.message === 'string' && error.message) || (typeof error === 'string' && error) || fallback;
  } finally {
    if (trigger && trigger.isConnected) trigger.disabled = false;
  }
}
