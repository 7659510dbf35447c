// The folded "remove everything" tool under the sign-in form: explainer, one confirmation, and
// one "system.purge" however often the button is pressed.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { escapeHtml } from '../utils/escape.js';
import { notifyErr } from '../utils/notify.js';
import { NbElement } from './nb-element.js';

class NbSetupPurge extends NbElement {
  onConnect() {
    this._confirming = false;
    this._purging = false;
    this.registerAction('purge-ask', () => {
      this._confirming = true;
      this.invalidate();
    });
    this.registerAction('purge-keep', () => {
      this._confirming = false;
      this.invalidate();
    });
    this.registerAction('purge-confirm', () => this._purge());
  }

  async _purge() {
    if (this._purging) return;
    this._purging = true;
    this.invalidate();
    try {
      await ostrel.systemPurge();
    } catch (error) {
      notifyErr(error, t('toast-purge-failed') ?? 'Remove everything failed');
    } finally {
      this._purging = false;
      this._confirming = false;
      this.invalidate();
    }
  }

  render() {
    const body = this._confirming
      ? `<p class="nb-setup-purge__confirm" role="alert">${escapeHtml(t('setup-purge-confirm') ?? 'Remove everything? This cannot be undone.')}</p>` +
        `<div class="nb-setup-purge__actions">` +
        `<button type="button" class="nb-btn-danger" data-action="purge-confirm"${this._purging ? ' aria-busy="true" aria-disabled="true"' : ''}>` +
        `${escapeHtml(this._purging ? (t('setup-purge-working') ?? 'Removing…') : (t('setup-purge-confirm-button') ?? 'Yes, remove it all'))}</button>` +
        `<button type="button" class="nb-btn-ghost" data-action="purge-keep"${this._purging ? ' disabled' : ''}>${escapeHtml(t('setup-purge-cancel') ?? 'Keep it')}</button></div>`
      : `<button type="button" class="nb-btn-ghost nb-btn-ghost--danger" data-action="purge-ask">${escapeHtml(t('setup-purge-button') ?? 'Remove everything')}</button>`;
    return (
      `<details class="nb-setup-purge" data-key="purge"><summary>${escapeHtml(t('setup-purge-summary') ?? 'Start over on this computer')}</summary>` +
      `<p class="nb-setup-purge__explainer">${escapeHtml(t('setup-purge-explainer') ?? '')}</p>${body}</details>`
    );
  }
}

if (!customElements.get('nb-setup-purge')) customElements.define('nb-setup-purge', NbSetupPurge);
