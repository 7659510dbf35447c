// The usage and favourite-models cards of the Account tab.
import { t } from '../i18n.js';
import { escapeHtml } from '../utils/escape.js';
import { fmtCompactNumber, fmtCostDelta, fmtUsdMicros } from '../utils/profile-format.js';

const USAGE_WINDOWS = [
  ['d1', 'profile-window-24h'],
  ['d7', 'profile-window-7d'],
  ['d30', 'profile-window-30d'],
];

function usageTile(window, label) {
  const delta = fmtCostDelta(window.cost_microdollars, window.previous_cost_microdollars);
  return `<div class="nb-kpi-card nb-profile-usage__tile">
    <div class="nb-kpi-card__label">${escapeHtml(t(label))}</div>
    <div class="nb-kpi-card__value">${escapeHtml(fmtUsdMicros(window.cost_microdollars))}</div>
    <div class="nb-profile-usage__counts">${escapeHtml(`${fmtCompactNumber(window.tokens)} tokens · ${fmtCompactNumber(window.requests)} req`)}</div>
    ${delta ? `<div class="nb-profile-usage__delta">${escapeHtml(delta)}</div>` : ''}
  </div>`;
}

export function usageCard(profile) {
  const usage = profile.usage;
  const tiles = usage ? USAGE_WINDOWS.filter(([key]) => usage[key]).map(([key, label]) => usageTile(usage[key], label)) : [];
  const body = tiles.length
    ? `<div class="nb-profile-usage__grid">${tiles.join('')}</div>`
    : `<p class="nb-profile-empty">${escapeHtml(t('profile-usage-empty'))}</p>`;
  return `<section class="nb-card nb-profile-card nb-profile-card--usage" data-card="usage" aria-labelledby="nb-profile-usage-h">
    <h3 id="nb-profile-usage-h">${escapeHtml(t('profile-section-usage'))}</h3>${body}</section>`;
}

export function modelsCard(profile) {
  const models = (profile.usage && Array.isArray(profile.usage.top_models) ? profile.usage.top_models : []).slice(0, 5);
  const rows = models.map(
    (entry, index) => `<li class="nb-profile-model">
      <span class="nb-profile-model__rank">#${index + 1}</span>
      <span class="nb-profile-model__name">${escapeHtml(entry.model)}</span>
      <span class="nb-profile-model__share">${escapeHtml(`${(Number(entry.token_share) * 100).toFixed(1)}%`)}</span>
      <span class="nb-profile-model__tokens">${escapeHtml(fmtCompactNumber(entry.tokens))}</span>
      <span class="nb-profile-model__cost">${escapeHtml(fmtUsdMicros(entry.cost_microdollars))}</span>
    </li>`,
  );
  const body = rows.length
    ? `<ol class="nb-profile-models">${rows.join('')}</ol>`
    : `<p class="nb-profile-empty">${escapeHtml(t('profile-models-empty'))}</p>`;
  return `<section class="nb-card nb-profile-card nb-profile-card--models" data-card="models" aria-labelledby="nb-profile-models-h">
    <h3 id="nb-profile-models-h">${escapeHtml(t('profile-section-models'))}</h3>${body}</section>`;
}
