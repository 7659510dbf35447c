// The confirmation the tray's disconnect, reset and removal items open: a modal dialog that
// follows the snapshot's pending device action, runs the confirmed action once, and after a
// removal shows how to delete the application itself.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { escapeHtml } from '../utils/escape.js';
import { trapTab } from '../utils/focus-trap.js';
import { errorText } from '../utils/notify.js';
import { NbElement } from './nb-element.js';

const DEVICE_TEXTS = {
  disconnect: ['device-disconnect-title', 'device-disconnect-body', 'device-disconnect-confirm', 'Disconnect'],
  purge: ['device-purge-title', 'device-purge-body', 'device-purge-confirm', 'Reset everything'],
  'remove-application': ['device-remove-title', 'device-remove-body', 'device-remove-confirm', 'Remove'],
};

const GUIDE_TEXTS = { scoop: 'device-remove-guide-scoop', macos: 'device-remove-guide-macos' };

function deviceTexts(action) {
  const [title, body, confirm, fallback] = DEVICE_TEXTS[action] || DEVICE_TEXTS.purge;
  return { title: t(title) ?? fallback, body: t(body) ?? '', confirm: t(confirm) ?? fallback };
}

class NbDeviceAction extends NbElement {
  onConnect() {
    this._action = null;
    this._busy = false;
    this._guidance = null;
    this._error = '';
    this._inerted = [];
    this.useSnapshot((snapshot) => {
      if (this._busy || this._guidance) return;
      const next = (snapshot && snapshot.pending_device_action) || null;
      if (next === this._action) return;
      if (next) this._show(next);
      else this._close();
    });
    this.registerAction('confirm', () => this._confirm());
    this.registerAction('cancel', () => this.cancel());
    this.registerAction('reveal', () => {
      this._error = '';
      ostrel.revealApplication().catch((error) => {
        this._error = errorText(error);
        this.invalidate();
      });
      this.invalidate();
    });
    this.registerAction('quit', () => ostrel.quit().catch((error) => console.error('quit:', errorText(error))));
    this.registerAction('done', () => this._close());
    const onKey = (event) => {
      if (!this._action) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        if (!this._busy) this.cancel();
        return;
      }
      const dialog = this.querySelector('[role="dialog"]');
      if (dialog) trapTab(event, dialog);
    };
    document.addEventListener('keydown', onKey, true);
    this._unsubscribers.push(() => document.removeEventListener('keydown', onKey, true));
  }

  onDisconnect() {
    this._setOpen(false);
  }

  get action() {
    return this._action;
  }

  cancel() {
    if (!this._action || this._busy) return;
    // After a removal there is nothing left pending to dismiss.
    if (!this._guidance) ostrel.deviceActionDismiss().catch(() => {});
    this._close();
  }

  _show(action) {
    if (!this._action) this._returnFocus = document.activeElement;
    this._action = action;
    this._error = '';
    this._focusFirst = true;
    this._setOpen(true);
    this.invalidate();
  }

  _close() {
    if (!this._action) return;
    this._action = null;
    this._guidance = null;
    this._error = '';
    this._busy = false;
    this._setOpen(false);
    this.invalidate();
    const back = this._returnFocus;
    this._returnFocus = null;
    if (back && back.isConnected && typeof back.focus === 'function') back.focus();
  }

  // Everything beside the dialog and the toasts leaves the tab order and the pointer.
  _setOpen(open) {
    document.body.classList.toggle('is-device-action-open', open);
    if (open) {
      if (this._inerted.length) return;
      for (const el of document.body.children) {
        if (el === this || el.tagName === 'NB-TOAST' || el.tagName === 'SCRIPT' || el.tagName === 'TEMPLATE' || el.inert) continue;
        el.inert = true;
        this._inerted.push(el);
      }
    } else {
      for (const el of this._inerted) el.inert = false;
      this._inerted = [];
    }
  }

  async _confirm() {
    if (this._busy || !this._action) return;
    const action = this._action;
    this._busy = true;
    this._error = '';
    this.invalidate();
    try {
      if (action === 'disconnect') {
        await ostrel.systemDisconnect();
      } else if (action === 'remove-application') {
        const guidance = await ostrel.removalGuidance();
        await ostrel.systemPurge();
        this._guidance = guidance && typeof guidance === 'object' ? guidance : {};
      } else {
        await ostrel.systemPurge();
      }
    } catch (error) {
      this._error = errorText(error);
    }
    this._busy = false;
    if (!this._error && !this._guidance) {
      this._close();
      return;
    }
    this._focusFirst = true;
    this.invalidate();
  }

  _body() {
    const guidance = this._guidance;
    if (guidance) {
      const text = t(GUIDE_TEXTS[guidance.method] || 'device-remove-guide-standalone') ?? '';
      return {
        title: t('device-remove-guide-title') ?? 'Delete the application',
        paragraphs: `<p id="nb-device-action-body">${escapeHtml(text)}</p><p class="nb-device-action__path"><code>${escapeHtml(guidance.path ?? '')}</code></p>`,
        buttons:
          `<button type="button" class="nb-btn-ghost" data-action="reveal"><span class="nb-btn__label">${escapeHtml(t('device-remove-reveal') ?? 'Show application')}</span></button>` +
          `<button type="button" class="nb-btn-ghost" data-action="quit"><span class="nb-btn__label">${escapeHtml(t('device-remove-quit') ?? 'Quit Ostrel')}</span></button>` +
          `<button type="button" class="nb-btn-primary" data-action="done"><span class="nb-btn__label">${escapeHtml(t('device-action-done') ?? 'Done')}</span></button>`,
      };
    }
    const texts = deviceTexts(this._action);
    const busy = this._busy;
    const disabled = busy ? ' disabled' : '';
    // Cancel comes first, so the focus a dialog opens with never rests on the destructive button.
    return {
      title: texts.title,
      paragraphs: `<p id="nb-device-action-body">${escapeHtml(texts.body)}</p>`,
      buttons:
        `<button type="button" class="nb-btn-ghost" data-action="cancel"${disabled}><span class="nb-btn__label">${escapeHtml(t('device-action-cancel') ?? 'Cancel')}</span></button>` +
        `<button type="button" class="nb-btn-danger" data-action="confirm"${disabled}${busy ? ' aria-busy="true"' : ''}>` +
        `<span class="nb-btn__label">${escapeHtml(busy ? (t('device-action-working') ?? 'Working…') : texts.confirm)}</span></button>`,
    };
  }

  render() {
    if (!this._action) return '';
    const view = this._body();
    return (
      `<div class="nb-device-action__backdrop"><div class="nb-device-action__dialog" role="dialog" aria-modal="true" aria-labelledby="nb-device-action-title" aria-describedby="nb-device-action-body"${this._guidance ? ' data-view="guidance"' : ''}>` +
      `<h2 class="nb-device-action__title" id="nb-device-action-title">${escapeHtml(view.title)}</h2>` +
      view.paragraphs +
      `<p class="nb-device-action__error" role="alert">${escapeHtml(this._error)}</p>` +
      `<div class="nb-device-action__buttons">${view.buttons}</div></div></div>`
    );
  }

  afterRender() {
    if (!this._action || !this._focusFirst) return;
    this._focusFirst = false;
    const first = this.querySelector('.nb-device-action__buttons button:not([disabled])');
    if (first) first.focus();
  }
}

if (!customElements.get('nb-device-action')) customElements.define('nb-device-action', NbDeviceAction);
