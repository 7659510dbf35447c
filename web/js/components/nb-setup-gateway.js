// The sign-in form of the setup overlay: the gateway URL (saved when the field is left), the
// browser sign-in with its cancel, and the personal access token connect with its time limit.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { gatewayLoginUrl, gatewayTone, gatewayUrlProblem } from '../utils/gateway.js';
import { SIGNIN_CONNECT_LIMIT_MS, SIGNIN_PAT_MASK, probeError, probeLine, targetLine } from '../utils/gateway-signin.js';
import { errorText, notifyErr } from '../utils/notify.js';
import { toneDot } from '../utils/verdict.js';
import { NbElement } from './nb-element.js';

const GATEWAY_FIELD_ID = 'nb-setup-gateway-url';
const PAT_FIELD_ID = 'nb-setup-gateway-pat';

class NbSetupGateway extends NbElement {
  onConnect() {
    this._snapshot = null;
    this._seenUrl = null;
    this._gateway = '';
    this._pat = '';
    this._patSaved = false;
    this._error = null;
    this._pending = false;
    this._pendingSince = 0;
    this._pendingTimer = null;
    this._signingIn = false;
    this._signInRun = 0;
    this._keepSignedIn = true;
    this._lastSaved = null;
    ostrel.gatewayProbe().catch((error) => console.warn('gateway probe:', errorText(error)));
    this.useSnapshot((snapshot) => this._onSnapshot(snapshot));
    this.registerAction('input:gateway', (field) => {
      this._gateway = field.value;
    });
    this.registerAction('input:pat', (field) => {
      this._pat = field.value;
      this._patSaved = false;
    });
    this.registerAction('change:keep', (box) => {
      this._keepSignedIn = box.checked;
    });
    this.registerAction('sign-in', () => this._signIn());
    this.registerAction('cancel', () => this._cancel());
    this.registerAction('connect', () => this._connect());
    this.registerAction('edit', () => this._editToken());
    this.registerAction('open-login', (link, event) => {
      event.preventDefault();
      const href = link.getAttribute('href');
      if (href) ostrel.openExternalUrl(href).catch((error) => notifyErr(error));
    });
    this.addEventListener('submit', (event) => event.preventDefault());
    this.addEventListener('focusout', (event) => {
      if (event.target instanceof HTMLInputElement && event.target.id === GATEWAY_FIELD_ID) this._saveGateway();
    });
    this.addEventListener('focusin', (event) => {
      if (event.target instanceof HTMLInputElement && event.target.id === PAT_FIELD_ID && this._patSaved) this._editToken();
    });
  }

  onDisconnect() {
    this._endPending(null);
  }

  _field(id) {
    return this.querySelector(`#${id}`);
  }

  _onSnapshot(snapshot) {
    this._snapshot = snapshot;
    const url = (snapshot && snapshot.gateway_url) || '';
    const field = this._field(GATEWAY_FIELD_ID);
    const focused = field !== null && document.activeElement === field;
    if (!focused && url !== this._seenUrl) {
      this._gateway = url;
      this._seenUrl = url;
    }
    if (snapshot && snapshot.pat_present === true && !this._pat) this._patSaved = true;
    else if (!(snapshot && snapshot.pat_present === true) && this._patSaved) this._patSaved = false;
    if (this._pending) {
      const resolved =
        snapshot?.signed_in === true || gatewayTone(snapshot) === 'err' || Date.now() - this._pendingSince >= SIGNIN_CONNECT_LIMIT_MS;
      if (resolved) this._endPending(null);
    }
    const fromProbe = probeError(snapshot);
    if (fromProbe) this._error = fromProbe;
    else if (!this._pending) this._error = null;
    this.invalidate();
  }

  // The URL to use, or null after showing what is wrong with it.
  _validUrl() {
    const url = this._gateway.trim();
    const problem = gatewayUrlProblem(url);
    if (!problem) return url;
    this._error = t(problem) ?? problem;
    this.invalidate();
    return null;
  }

  async _saveGateway() {
    const url = this._gateway.trim();
    if (url === this._lastSaved) return;
    const problem = gatewayUrlProblem(url);
    if (problem) {
      this._error = t(problem) ?? problem;
      this.invalidate();
      return;
    }
    this._lastSaved = url;
    try {
      await ostrel.gatewaySet(url);
    } catch (error) {
      this._lastSaved = null;
      const context = t('setup-gateway-save-failed') ?? 'Could not save the gateway';
      this._error = `${context}: ${errorText(error)}`;
      notifyErr(error, context);
      this.invalidate();
    }
  }

  async _signIn() {
    const url = this._validUrl();
    if (url === null) return;
    const box = this.querySelector('[data-change="keep"]');
    if (box) this._keepSignedIn = box.checked;
    this._lastSaved = url;
    this._signingIn = true;
    this._error = null;
    const run = ++this._signInRun;
    this.invalidate();
    try {
      await ostrel.signIn(url, this._keepSignedIn);
    } catch (error) {
      if (run === this._signInRun) this._error = `Sign-in failed: ${errorText(error)}`;
    } finally {
      if (run === this._signInRun) this._signingIn = false;
      this.invalidate();
    }
  }

  _cancel() {
    // The abandoned sign-in's reply no longer speaks for the form.
    this._signInRun++;
    ostrel.cancel('login').catch((error) => console.warn('cancel sign-in:', errorText(error)));
    this._signingIn = false;
    this._error = null;
    this.invalidate();
  }

  _endPending(error) {
    if (this._pendingTimer !== null) clearTimeout(this._pendingTimer);
    this._pendingTimer = null;
    this._pending = false;
    if (error) this._error = error;
    this.invalidate();
  }

  async _connect() {
    if (this._pending) return;
    const url = this._validUrl();
    if (url === null) return;
    this._pending = true;
    this._pendingSince = Date.now();
    this._error = null;
    this._pendingTimer = setTimeout(() => {
      this._pendingTimer = null;
      if (this._pending) this._endPending('Connection attempt timed out.');
    }, SIGNIN_CONNECT_LIMIT_MS);
    this.invalidate();
    const token = this._pat.trim();
    if (this._patSaved && !token) {
      try {
        await ostrel.gatewaySet(url);
        this._lastSaved = url;
        await ostrel.gatewayProbe();
      } catch (error) {
        this._endPending(`Probe failed: ${errorText(error)}`);
      }
      return;
    }
    if (!token) {
      this._endPending('Paste your personal access token.');
      return;
    }
    try {
      await ostrel.login(token, url);
    } catch (error) {
      this._endPending(`Login failed: ${errorText(error)}`);
    }
  }

  _editToken() {
    this._patSaved = false;
    this._pat = '';
    const field = this._field(PAT_FIELD_ID);
    if (field) {
      field.value = '';
      if (document.activeElement !== field) field.focus();
    }
    this.invalidate();
  }

  _renderSignIn(toneOk) {
    const snapshot = this._snapshot || {};
    if (this._signingIn)
      return (
        `<div class="nb-setup-gateway__waiting" role="status" data-key="waiting"><span class="nb-setup-gateway__spinner" aria-hidden="true"></span>` +
        `<span>${escapeHtml(t('setup-signing-in') ?? 'Waiting for your browser…')}</span>` +
        `<button type="button" class="nb-btn-ghost" data-action="cancel">${escapeHtml(t('setup-sign-in-cancel') ?? 'Cancel')}</button></div>`
      );
    const label = snapshot.sign_in_label || t('setup-sign-in-default') || 'Sign in';
    const hint = toneOk
      ? snapshot.sign_in_hint || t('setup-sign-in-hint') || ''
      : (t('setup-gateway-required') ?? 'Sign-in opens once the gateway answers.');
    const disabled = this._pending || !toneOk;
    return (
      `<div class="nb-setup-gateway__signin" data-key="signin">` +
      `<button type="button" class="nb-btn-primary" data-action="sign-in" aria-describedby="nb-setup-gateway-hint"${disabled ? ' disabled' : ''}>${escapeHtml(label)}</button>` +
      `<p class="nb-setup-gateway__hint" id="nb-setup-gateway-hint">${escapeHtml(hint)}</p></div>`
    );
  }

  _renderToken() {
    const login = gatewayLoginUrl(this._gateway);
    const openLogin = escapeHtml(t('setup-pat-open-login') ?? 'Open the gateway login →');
    const link = login
      ? `<a class="nb-setup-gateway__link" href="${attr(login)}" data-action="open-login">${openLogin}</a>`
      : `<a class="nb-setup-gateway__link" aria-disabled="true">${openLogin}</a>`;
    const edit = this._patSaved
      ? `<button type="button" class="nb-btn-ghost" data-action="edit">${escapeHtml(t('setup-pat-edit') ?? 'Edit')}</button>`
      : '';
    return (
      `<details class="nb-setup-gateway__token" data-key="token"><summary>${escapeHtml(t('setup-pat-summary') ?? 'Use a personal access token instead')}</summary>` +
      `<label class="nb-setup-gateway__label" for="${PAT_FIELD_ID}">${escapeHtml(t('setup-pat-label') ?? 'Personal access token')}</label>` +
      `<div class="nb-setup-gateway__row"><input class="nb-input" id="${PAT_FIELD_ID}" type="password" autocomplete="off" spellcheck="false" data-input="pat" ` +
      `placeholder="${attr(t('setup-pat-placeholder') ?? 'nb-prod-…')}" value="${attr(this._patSaved ? SIGNIN_PAT_MASK : this._pat)}">${edit}</div>` +
      `<p class="nb-setup-gateway__hint">${escapeHtml(t('setup-pat-hint') ?? '')} ${link}</p>` +
      `<button type="button" class="nb-btn-ghost" data-action="connect"${this._pending ? ' disabled aria-busy="true"' : ''}>` +
      `${escapeHtml(this._pending ? (t('setup-connecting') ?? 'Connecting…') : (t('setup-connect') ?? 'Connect'))}</button></details>`
    );
  }

  render() {
    const snapshot = this._snapshot;
    const probe = probeLine(snapshot);
    const toneOk = gatewayTone(snapshot) === 'ok';
    const error = this._error
      ? `<p class="nb-setup-gateway__error" role="alert" data-key="error">${escapeHtml(this._error)}</p>`
      : '';
    return (
      `<form class="nb-setup-gateway" novalidate data-key="form">` +
      `<label class="nb-setup-gateway__label" for="${GATEWAY_FIELD_ID}">${escapeHtml(t('setup-gateway-label') ?? 'Gateway URL')}</label>` +
      `<input class="nb-input" id="${GATEWAY_FIELD_ID}" type="url" inputmode="url" autocomplete="url" spellcheck="false" data-input="gateway" ` +
      `placeholder="${attr(t('setup-gateway-placeholder') ?? 'https://gateway.example.com')}" value="${attr(this._gateway)}"` +
      `${this._error ? ' aria-invalid="true"' : ''}>` +
      `<p class="nb-setup-gateway__probe${probe.muted ? ' nb-setup-gateway__probe--muted' : ''}"><span class="nb-dot ${toneDot(probe.tone)}" aria-hidden="true"></span>` +
      `<span>${escapeHtml(probe.text)}</span></p>` +
      `<p class="nb-setup-gateway__target">${escapeHtml(targetLine(snapshot))}</p>${error}` +
      this._renderSignIn(toneOk) +
      `<label class="nb-setup-gateway__keep"><input type="checkbox" data-change="keep"${this._keepSignedIn ? ' checked' : ''}> ` +
      `${escapeHtml(t('setup-keep-signed-in') ?? 'Keep me signed in')}</label>` +
      this._renderToken() +
      `</form>`
    );
  }
}

if (!customElements.get('nb-setup-gateway')) customElements.define('nb-setup-gateway', NbSetupGateway);
