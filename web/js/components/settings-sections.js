// The Settings tab's sections as markup; every value from the record or the snapshot is escaped.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { pinBadge, scheduleText, settingsGatewayMessage } from '../utils/settings-prefs.js';

const term = (id, fallback) => escapeHtml(t(id) ?? fallback);

function settingsRow(labelId, fallback, value, extra = '') {
  return `<dt>${term(labelId, fallback)}</dt><dd><span class="nb-value">${escapeHtml(value || '—')}</span>${extra}</dd>`;
}

// The gateway URL: a value with "Change", or while editing a field with its inline problem.
function gatewayRow(url, editing) {
  if (!editing)
    return settingsRow(
      'settings-gateway-label',
      'Gateway',
      url,
      ` <button type="button" class="nb-btn-ghost" data-action="gateway-edit">${term('settings-action-change-gateway', 'Change')}</button>`,
    );
  const problem = editing.problem ? settingsGatewayMessage(editing.problem) : '';
  return (
    `<dt><label for="nb-settings-gateway">${term('settings-gateway-label', 'Gateway')}</label></dt><dd class="nb-settings__edit">` +
    `<input id="nb-settings-gateway" class="nb-input" type="url" spellcheck="false" autocomplete="off" value="${attr(editing.draft)}" data-input="gateway"` +
    `${problem ? ' aria-invalid="true" aria-describedby="nb-settings-gateway-problem"' : ''}>` +
    `<p id="nb-settings-gateway-problem" class="nb-settings__problem" role="alert">${escapeHtml(problem)}</p>` +
    `<span class="nb-status__actions"><button type="button" class="nb-btn-primary" data-action="gateway-save"${problem ? ' disabled' : ''}>${term('settings-gateway-save', 'Save')}</button>` +
    `<button type="button" class="nb-btn-ghost" data-action="gateway-cancel">${term('settings-gateway-cancel', 'Cancel')}</button></span></dd>`
  );
}

export function pathsSection(record, snapshot, editing) {
  const s = snapshot || {};
  const url = (record && record.gateway_url) || s.gateway_url || '';
  return (
    `<section class="nb-settings__group" data-section="paths"><dl class="nb-kv__grid">` +
    gatewayRow(url, editing) +
    settingsRow('settings-plugins-label', 'Plugins folder', s.plugins_dir) +
    settingsRow('settings-config-label', 'Configuration file', s.config_file) +
    settingsRow('settings-schedule-label', 'Scheduled sync', record ? scheduleText(record.schedule) : '') +
    `</dl></section>`
  );
}

export function malformedBanner(record) {
  if (!record || !record.config_malformed) return '';
  const text = t('settings-config-malformed', { reason: record.config_malformed }) ?? String(record.config_malformed);
  return `<p class="nb-settings__banner" role="alert">${escapeHtml(text)}</p>`;
}

export function appearanceSection(preference) {
  const options = [
    ['system', 'settings-theme-system', 'Match my system'],
    ['light', 'settings-theme-light', 'Light'],
    ['dark', 'settings-theme-dark', 'Dark'],
  ]
    .map(([value, id, fallback]) => `<option value="${value}"${value === preference ? ' selected' : ''}>${term(id, fallback)}</option>`)
    .join('');
  return (
    `<section class="nb-settings__group" data-section="appearance" aria-labelledby="nb-settings-theme-heading">` +
    `<h3 id="nb-settings-theme-heading"><label for="nb-settings-theme">${term('settings-theme-label', 'Appearance')}</label></h3>` +
    `<select id="nb-settings-theme" class="nb-select" data-change="theme">${options}</select></section>`
  );
}

export function securitySection(record) {
  const pinned = record && record.pinned_pubkey;
  const badge = pinBadge(pinned);
  const pin = badge
    ? `<span class="nb-value">${escapeHtml(pinned.value)}</span> <span class="nb-badge nb-badge--${badge.tone}" data-pin-badge>${escapeHtml(badge.text)}</span>`
    : `<span class="nb-value">${term('settings-pin-none', 'Not pinned')}</span>`;
  const cert = (record && record.cert_keystore_ref) || t('settings-mtls-none') || 'Not configured';
  return (
    `<section class="nb-settings__group" data-section="security" aria-labelledby="nb-settings-security-heading">` +
    `<h3 id="nb-settings-security-heading">${term('settings-security-heading', 'Security')}</h3><dl class="nb-kv__grid">` +
    `<dt>${term('settings-pin-label', 'Manifest signing key')}</dt><dd>${pin}</dd>` +
    settingsRow('settings-mtls-label', 'Client certificate', cert) +
    `</dl></section>`
  );
}

export function licensingNote(snapshot) {
  const email = snapshot && snapshot.demo_notice && snapshot.contact_email;
  if (!email) return '';
  return (
    `<p class="nb-settings__licensing">${term('settings-licensing-note-prefix', 'For licensing, write to')} ` +
    `<a href="mailto:${attr(encodeURIComponent(String(email)).replace(/%40/g, '@'))}">${escapeHtml(email)}</a></p>`
  );
}
