// The identity and plan cards of the Account tab. Every value comes from the gateway and is
// escaped here.
import { t } from '../i18n.js';
import { escapeHtml } from '../utils/escape.js';
import { fmtDurationLong } from '../utils/format.js';
import { fmtUnixUtc, profileExtraRows, profileInitials } from '../utils/profile-format.js';

const present = (value) => value !== undefined && value !== null && value !== '';

// A definition list of [label, value] pairs, skipping those without a value.
export function profileRows(pairs) {
  const rows = pairs
    .filter(([, value]) => present(value))
    .map(([label, value]) => `<div class="nb-profile-row"><dt>${escapeHtml(label)}</dt><dd>${escapeHtml(value)}</dd></div>`);
  return `<dl class="nb-profile-rows">${rows.join('')}</dl>`;
}

// The session's issuer is not shown: the snapshot carries no part of the credential to read it from.
export function identityCard(profile) {
  const who = profile.identity || {};
  const roles = Array.isArray(who.roles) ? who.roles.filter(present).join(', ') : '';
  const ttl = Number(who.token_ttl_seconds);
  const extra = { ...(who.extra || {}) };
  delete extra.connections;
  const rows = [
    [t('profile-id-email'), who.email],
    [t('profile-id-name'), who.display_name],
    [t('profile-id-user'), who.user_id],
    [t('profile-id-tenant'), who.tenant_id],
    [t('profile-id-provider'), who.provider],
    [t('profile-id-roles'), roles],
    [t('profile-id-expires'), present(who.exp_unix) ? fmtUnixUtc(who.exp_unix) : ''],
    [t('profile-id-gateway'), profile.gateway],
    [t('profile-id-token'), Number.isFinite(ttl) && ttl > 0 && present(who.token_ttl_seconds) ? t('profile-token-value', { ttl: fmtDurationLong(ttl) }) : ''],
    ...profileExtraRows(extra).map((row) => [row.label, row.value]),
  ];
  return `<section class="nb-card nb-profile-card nb-profile-card--identity" data-card="identity" aria-labelledby="nb-profile-identity-h">
    <div class="nb-profile-identity">
      <span class="nb-profile-identity__avatar" aria-hidden="true">${escapeHtml(profileInitials(who.display_name || who.email))}</span>
      <h3 id="nb-profile-identity-h">${escapeHtml(t('profile-section-identity'))}</h3>
    </div>
    ${profileRows(rows)}
  </section>`;
}

export function planCard(profile) {
  const plan = profile.ostrel_profile;
  if (!plan) return '';
  const models = Array.isArray(plan.models) ? plan.models : [];
  const list = models.map((model) => `<li>${escapeHtml(model)}</li>`).join('');
  return `<section class="nb-card nb-profile-card nb-profile-card--plan" data-card="plan" aria-labelledby="nb-profile-plan-h">
    <h3 id="nb-profile-plan-h">${escapeHtml(t('profile-section-plan'))}</h3>
    ${profileRows([
      [t('profile-plan-auth-scheme'), plan.auth_scheme],
      [t('profile-plan-gateway'), plan.inference_gateway_base_url],
      [t('profile-plan-organization'), plan.organization_uuid],
      [t('profile-plan-models'), `${models.length} models`],
    ])}
    ${models.length ? `<details class="nb-profile-plan__models"><summary>${escapeHtml(t('profile-plan-models'))}</summary><ul>${list}</ul></details>` : ''}
  </section>`;
}
