// The drawer's detail view of one agent: head, reason and actions, explainers, health, models,
// technical detail and removal.
import { t } from '../i18n.js';
import { escapeHtml } from '../utils/escape.js';
import { fmtDurationLong } from '../utils/format.js';
import { detailButtons } from '../utils/agent-drawer-actions.js';
import { hostName, statusOf } from '../utils/host-actions.js';
import { healthSectionMarkup, modelsSectionMarkup } from './agent-drawer-health.js';
import { buttonMarkup, hostLogoMarkup, sectionMarkup, toneBadgeMarkup } from './agent-drawer-parts.js';

const TOKEN_WARN_SECONDS = 600;

export function goneMarkup(titleId) {
  return {
    head: `<h2 class="nb-agent-drawer__title" id="${titleId}">${escapeHtml(t('agents-detail-gone') ?? 'Agent not available')}</h2>`,
    body: `<p class="nb-agent-drawer__lede">${escapeHtml(t('agents-detail-gone-body') ?? 'This agent is no longer listed on this computer.')}</p>`,
  };
}

function warningsMarkup(status, tokenTtl) {
  const out = [];
  const code = status.action && status.action.code;
  if (code === 'repair') out.push(t('agent-repair-explainer'));
  if (code === 'update' || code === 'update-admin') out.push(t('agent-update-explainer'));
  const ttl = tokenTtl === null || tokenTtl === undefined ? NaN : Number(tokenTtl);
  if (status.isSetUp && Number.isFinite(ttl) && ttl < TOKEN_WARN_SECONDS) out.push(t('host-jwt-warn', { ttl: fmtDurationLong(ttl) }));
  return out
    .filter(Boolean)
    .map((text) => `<p class="nb-agent-drawer__warning">${escapeHtml(text)}</p>`)
    .join('');
}

function technicalMarkup(host) {
  const row = (label, value) => `<div><dt>${escapeHtml(label)}</dt><dd>${escapeHtml(value)}</dd></div>`;
  const rows = [
    row(t('host-kind') ?? 'Agent kind', t(`agent-kind-${host.kind}`) ?? String(host.kind ?? '')),
    row(t('host-config-format') ?? 'Config format', String(host.config_format ?? '')),
    row(t('host-install-label') ?? 'Install action', String(host.install_action_label ?? '')),
  ];
  const profile = host.last_generated_profile;
  if (profile && profile.path) {
    const kb = (Number(profile.bytes || 0) / 1024).toFixed(1);
    rows.push(row(t('host-last-generated') ?? 'Last generated profile', `${profile.path} (${kb} KB)`));
    if (profile.profile_uuid) rows.push(row(t('host-profile-uuid') ?? 'Profile id', String(profile.profile_uuid)));
    if (profile.payload_uuid) rows.push(row(t('host-payload-uuid') ?? 'Payload id', String(profile.payload_uuid)));
  }
  return (
    `<details class="nb-agent-drawer__section nb-agent-tech" data-key="technical"><summary>${escapeHtml(t('agent-section-config') ?? 'Technical detail')}</summary>` +
    `<dl class="nb-agent-tech__rows">${rows.join('')}</dl>` +
    `<details class="nb-agent-tech__keys"><summary>${escapeHtml(t('host-resolved-keys') ?? 'Resolved profile keys')}</summary>` +
    `<p class="nb-agent-drawer__muted">${escapeHtml(t('host-prefs-empty') ?? 'No resolved keys to show.')}</p></details></details>`
  );
}

function removeMarkup(host, status, { confirmRemove, busy }) {
  if (!status.isSetUp || host.can_remove === false) return '';
  const name = hostName(host);
  const body = confirmRemove
    ? `<p class="nb-agent-drawer__confirm" role="status">${escapeHtml(t('agent-remove-confirm', { name }) ?? `Remove ${name}?`)}</p>` +
      `<div class="nb-agent-drawer__buttons">` +
      buttonMarkup({ action: 'remove-confirm', label: t('agent-remove-confirm-button') ?? 'Remove it', style: 'danger', busy: busy === 'remove', disabled: !!busy }) +
      buttonMarkup({ action: 'remove-cancel', label: t('agent-remove-cancel') ?? 'Keep it', disabled: !!busy }) +
      `</div>`
    : `<p class="nb-agent-drawer__muted">${escapeHtml(t('agent-remove-explainer') ?? '')}</p>` +
      buttonMarkup({ action: 'remove-ask', label: t('agent-action-remove') ?? 'Remove agent', style: 'ghost nb-btn-ghost--danger', disabled: !!busy });
  return sectionMarkup('remove', t('agent-section-remove') ?? 'Remove', body);
}

// {head, body} of the detail view; `tokenTtl` is the cached token's seconds left (null without one). `view` carries the drawer's transient state: busy (the
// running action's code), draft, filterBusy, confirmRemove.
export function detailMarkup(host, tokenTtl, titleId, view) {
  const status = statusOf(host);
  const working = t('agent-action-working') ?? 'Working…';
  const buttons = detailButtons(host, status)
    .map((button) =>
      buttonMarkup({
        action: button.code === 'open-config' ? 'open-config' : 'host-action',
        label: view.busy === button.code ? working : button.label,
        style: button.primary ? 'primary' : 'ghost',
        busy: view.busy === button.code,
        disabled: !!view.busy,
        data: ` data-code="${escapeHtml(button.code)}"`,
      }),
    )
    .join('');
  const head =
    hostLogoMarkup(host, 'nb-agent-drawer__logo') +
    `<h2 class="nb-agent-drawer__title" id="${titleId}">${escapeHtml(hostName(host))}</h2>` +
    toneBadgeMarkup(status.tone, status.label);
  const body =
    `<p class="nb-agent-drawer__lede">${escapeHtml(status.reason)}</p>` +
    `<div class="nb-agent-drawer__buttons" data-key="actions">${buttons}</div>` +
    warningsMarkup(status, tokenTtl) +
    healthSectionMarkup(host) +
    modelsSectionMarkup(host, { draft: view.draft, filterBusy: view.filterBusy, busy: !!view.busy }) +
    technicalMarkup(host) +
    removeMarkup(host, status, view);
  return { head, body };
}
