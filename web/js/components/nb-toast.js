// The page's one toast: requests arrive as "nb:toast" DOM events and as errors on the native
// "error" channel. Texts are set as text content, never as markup.
import { t } from '../i18n.js';
import { attr } from '../utils/escape.js';
import { NbElement } from './nb-element.js';
import { actionForError } from './toast-actions.js';

const DEDUPE_MS = 2000;
const DEFAULT_DURATION_MS = 6000;

class NbToast extends NbElement {
  onConnect() {
    this._message = '';
    this._kind = 'info';
    this._action = null;
    this._gatewayDown = false;
    this._lastKey = null;
    this._lastShownAt = -Infinity;
    this._timer = null;
    this.registerAction('toast-action', () => {
      const action = this._action;
      this.hide();
      if (action) action.run();
    });
    this.registerAction('toast-dismiss', () => this.hide());
    this._onToast = (event) => this._fromDomEvent(event.detail || {});
    document.addEventListener('nb:toast', this._onToast);
    this._unsubscribers.push(() => document.removeEventListener('nb:toast', this._onToast));
    this.ostrelSubscribe('error', (error) => this._fromError(error || {}));
    this.useSnapshot((snapshot) => this._onSnapshot(snapshot));
  }

  onDisconnect() {
    clearTimeout(this._timer);
  }

  get visible() {
    return this._message !== '';
  }

  _fromError(error) {
    const message = (typeof error.message === 'string' && error.message) || 'error';
    // The same failure may already be showing from its rejected request: keep one toast, and
    // this copy's action.
    const action = actionForError(error);
    const gatewayDown = error.scope === 'gateway' && error.code === 'unreachable';
    if (this._isRepeat(message) && this.visible) {
      this._action = action;
      this._gatewayDown = gatewayDown;
      this.invalidate();
      return;
    }
    if (this._show(message, 'error', 0, message)) {
      this._action = action;
      this._gatewayDown = gatewayDown;
      this.invalidate();
    }
  }

  _fromDomEvent({ message, kind, duration, key }) {
    if (this._show(String(message ?? ''), kind || 'info', duration ?? DEFAULT_DURATION_MS, key)) {
      this._action = null;
      this._gatewayDown = false;
    }
  }

  _isRepeat(key) {
    return key !== undefined && key !== null && key === this._lastKey && Date.now() - this._lastShownAt < DEDUPE_MS;
  }

  _show(message, kind, duration, key) {
    const dedupeKey = key ?? message;
    if (!message || this._isRepeat(dedupeKey)) return false;
    this._lastKey = dedupeKey;
    this._lastShownAt = Date.now();
    this._message = message;
    this._kind = kind;
    clearTimeout(this._timer);
    this._timer = duration > 0 ? setTimeout(() => this.hide(), duration) : null;
    this.invalidate();
    return true;
  }

  hide() {
    clearTimeout(this._timer);
    this._timer = null;
    this._message = '';
    this._action = null;
    this._gatewayDown = false;
    this.invalidate();
  }

  _onSnapshot(snapshot) {
    if (!this.visible || !snapshot) return;
    const signedIn = !!(snapshot.verified_identity && snapshot.verified_identity.user_id);
    if (this._action && this._action.clearedBySignIn && signedIn) this.hide();
    else if (this._gatewayDown && snapshot.gateway_status && snapshot.gateway_status.tone === 'ok') this.hide();
  }

  // The texts are set in afterRender as text content; data-preserve keeps the reconciler off them.
  render() {
    const visible = this.visible;
    const dismiss = t('toast-dismiss') ?? 'Dismiss';
    return `<div class="nb-toast__body"><p class="nb-toast__message" data-preserve></p><button type="button" class="nb-toast__action" data-action="toast-action" data-preserve${visible && this._action ? '' : ' hidden'}></button><button type="button" class="nb-toast__dismiss" data-action="toast-dismiss" aria-label="${attr(dismiss)}"${visible ? '' : ' hidden'}>×</button></div>`;
  }

  afterRender() {
    this.setAttribute('role', this._kind === 'error' ? 'alert' : 'status');
    this.setAttribute('data-kind', this._kind);
    this.toggleAttribute('data-empty', !this.visible);
    setText(this.querySelector('.nb-toast__message'), this._message);
    setText(this.querySelector('.nb-toast__action'), this._action ? this._action.label : '');
  }
}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

if (!customElements.get('nb-toast')) customElements.define('nb-toast', NbToast);
