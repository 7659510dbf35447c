// Personal subscription keys: one slot per provider credential, a key verified by the gateway
// before it is stored. A typed key lives only in the row's draft and the field, both dropped
// when editing ends; it is never logged, shown back, or put into a toast or error text.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { currentSnapshot } from '../services/state-store.js';
import { escapeHtml } from '../utils/escape.js';
import { notifyOk } from '../utils/notify.js';
import { failureBlock, keyRow } from './personal-keys-parts.js';
import { NbElement } from './nb-element.js';

// A failure as the section shows it; the gateway's reason picks the fix.
function keyFailure(error) {
  const detail = error && error.detail;
  return { reason: (detail && detail.reason) || 'gateway_error', message: (error && error.message) || '' };
}

class NbPersonalKeys extends NbElement {
  constructor() {
    super();
    this.addEventListener('focusin', (event) => {
      const input = event.target;
      if (input instanceof HTMLInputElement && input.matches('[data-input="key"]')) this._edit(input.getAttribute('data-credential'), null);
    });
  }

  onConnect() {
    this._rows = [];
    this._ui = new Map();
    this._listError = null;
    this._loadSeq = 0;
    this.registerAction('input:key', (input) => this._edit(input.getAttribute('data-credential'), input.value));
    this.registerAction('save', (button) => this._save(button.getAttribute('data-credential')));
    this.registerAction('remove', (button) => this._remove(button.getAttribute('data-credential')));
    this.registerAction('fix', (button) => this._fix(button.getAttribute('data-fix'), button.getAttribute('data-credential')));
    this.load();
  }

  _state(credential) {
    if (!this._ui.has(credential)) this._ui.set(credential, { editing: false, draft: '', busy: false, error: null });
    return this._ui.get(credential);
  }

  // Focusing starts editing with an empty draft; typing records the draft.
  _edit(credential, value) {
    const ui = this._state(credential);
    if (!ui.editing) {
      ui.editing = true;
      ui.draft = '';
      const input = this._input(credential);
      if (input && value === null) input.value = '';
    }
    if (value !== null) ui.draft = value;
    this.invalidate();
  }

  _input(credential) {
    return [...this.querySelectorAll('[data-input="key"]')].find((el) => el.getAttribute('data-credential') === credential) || null;
  }

  _endEditing(credential) {
    const ui = this._state(credential);
    ui.editing = false;
    ui.draft = '';
    const input = this._input(credential);
    if (input) input.value = '';
  }

  async load() {
    const seq = ++this._loadSeq;
    try {
      const rows = await ostrel.personalKeysList();
      if (seq !== this._loadSeq) return;
      this._rows = Array.isArray(rows) ? rows : [];
      this._listError = null;
    } catch (error) {
      if (seq !== this._loadSeq) return;
      this._listError = keyFailure(error);
    }
    this.invalidate();
  }

  async _save(credential) {
    const ui = this._state(credential);
    const key = ui.draft.trim();
    if (!key) {
      this._edit(credential, null);
      return;
    }
    ui.busy = true;
    ui.error = null;
    this.invalidate();
    try {
      const row = await ostrel.personalKeySet(credential, key, null);
      this._rows = this._rows.map((r) => (r.credential === credential ? row : r));
      this._endEditing(credential);
      notifyOk(t('toast-personal-key-saved'));
    } catch (error) {
      ui.error = keyFailure(error);
    }
    ui.busy = false;
    this.invalidate();
  }

  async _remove(credential) {
    const ui = this._state(credential);
    ui.busy = true;
    ui.error = null;
    this.invalidate();
    try {
      await ostrel.personalKeyRemove(credential);
      notifyOk(t('toast-personal-key-removed'));
      await this.load();
    } catch (error) {
      ui.error = keyFailure(error);
    }
    ui.busy = false;
    this.invalidate();
  }

  async _fix(fix, credential) {
    const ui = credential ? this._state(credential) : null;
    if (fix === 'sign-in') {
      const snapshot = currentSnapshot();
      try {
        await ostrel.signIn((snapshot && snapshot.gateway_url) || '', true);
      } catch (error) {
        if (ui) ui.error = keyFailure(error);
        else this._listError = keyFailure(error);
        this.invalidate();
        return;
      }
      if (ui) ui.error = null;
      await this.load();
    } else if (fix === 'reenter' && ui) {
      ui.error = null;
      this._endEditing(credential);
      this._edit(credential, null);
      const input = this._input(credential);
      if (input) input.focus();
    } else if (fix === 'retry' && ui && ui.draft.trim()) {
      await this._save(credential);
    } else {
      if (ui) ui.error = null;
      await this.load();
    }
  }

  render() {
    if (this._listError)
      return `<section class="nb-card nb-pk" aria-labelledby="nb-pk-h"><h3 id="nb-pk-h">${escapeHtml(t('personal-keys-heading'))}</h3>${failureBlock(this._listError, '')}</section>`;
    if (!this._rows.length) return '';
    return `<section class="nb-card nb-pk" aria-labelledby="nb-pk-h">
      <h3 id="nb-pk-h">${escapeHtml(t('personal-keys-heading'))}</h3>
      <p class="nb-pk__hint">${escapeHtml(t('personal-keys-hint'))}</p>
      <ul class="nb-pk__rows">${this._rows.map((row) => keyRow(row, this._state(row.credential))).join('')}</ul>
    </section>`;
  }
}

if (!customElements.get('nb-personal-keys')) customElements.define('nb-personal-keys', NbPersonalKeys);
