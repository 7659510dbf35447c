// Markup of the personal keys section: one row per credential slot and the failure block.
// A stored key is never shown back: a configured slot shows a fixed mask.
import { t } from '../i18n.js';
import { escapeHtml, attr } from '../utils/escape.js';

export const PERSONAL_KEY_MASK = '•'.repeat(24);

const FIXES = {
  signed_out: ['sign-in', 'personal-keys-fix-sign-in'],
  key_rejected: ['reenter', 'personal-keys-fix-reenter'],
  not_offered: ['refresh', 'personal-keys-fix-refresh'],
};

// The failure block; `credential` is empty for the whole section.
export function failureBlock(error, credential) {
  const [fix, label] = FIXES[error.reason] || ['retry', 'personal-keys-fix-retry'];
  return `<div class="nb-pk-failure" role="alert">
    <span class="nb-badge nb-badge--err">${escapeHtml(t('personal-keys-badge-failed'))}</span>
    <span class="nb-pk-failure__message">${escapeHtml(error.message || t('personal-keys-error-generic'))}</span>
    <button type="button" class="nb-btn-ghost" data-action="fix" data-fix="${fix}" data-credential="${attr(credential)}">${escapeHtml(t(label))}</button>
  </div>`;
}

export function keyRow(row, ui) {
  const name = row.display_name || row.credential;
  const id = `nb-pk-${String(row.credential).replace(/[^A-Za-z0-9_-]/g, '_')}`;
  const masked = row.configured && !ui.editing;
  const endpoints = Array.isArray(row.endpoints) ? row.endpoints.join(', ') : '';
  return `<li class="nb-pk-row" data-credential="${attr(row.credential)}">
    <div class="nb-pk-row__head">
      <label class="nb-pk-row__name" for="${attr(id)}">${escapeHtml(name)}</label>
      <span class="nb-badge ${row.configured ? 'nb-badge--ok' : 'nb-badge--muted'}">${escapeHtml(t(row.configured ? 'personal-keys-badge-active' : 'personal-keys-badge-missing'))}</span>
    </div>
    <div class="nb-pk-row__edit">
      <input id="${attr(id)}" class="nb-input nb-pk-row__input" type="password" autocomplete="off" spellcheck="false"
        placeholder="${attr(t('personal-keys-placeholder'))}" data-input="key" data-credential="${attr(row.credential)}"
        value="${masked ? PERSONAL_KEY_MASK : ''}"${ui.busy ? ' disabled' : ''}>
      ${ui.editing ? `<button type="button" class="nb-btn-primary" data-action="save" data-credential="${attr(row.credential)}"${ui.draft && !ui.busy ? '' : ' disabled'}>${escapeHtml(t('personal-keys-save'))}</button>` : ''}
      ${row.configured && !ui.editing ? `<button type="button" class="nb-btn-ghost" data-action="remove" data-credential="${attr(row.credential)}"${ui.busy ? ' disabled' : ''}>${escapeHtml(t('personal-keys-remove'))}</button>` : ''}
    </div>
    ${endpoints ? `<p class="nb-pk-row__serves">${escapeHtml(t('personal-keys-serves', { endpoints }))}</p>` : ''}
    ${ui.error ? failureBlock(ui.error, row.credential) : ''}
  </li>`;
}
