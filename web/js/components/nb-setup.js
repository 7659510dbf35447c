// The full-window setup overlay: decides from each snapshot whether the overlay or the app is
// shown (never flickering while probes land), and renders the brand column with the connect
// step, the agents step with Finish, the "Finishing setup…" loader and the notices.
import { brandArgs, t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { onOstrelEvent } from '../events/ostrel-events.js';
import { escapeHtml } from '../utils/escape.js';
import { errorText, notifyErr } from '../utils/notify.js';
import { createSettleTimer } from '../utils/setup-settle.js';
import { overlayDecision, probeableHosts, stepModel } from '../utils/setup-steps.js';
import { createUpdateCheck, installUpdate, restartForUpdate, updateRecord } from '../utils/update-check.js';
import { NbElement } from './nb-element.js';
import { renderBrand } from './setup-brand.js';
import { renderFinalizing, renderHeading, renderSettleNotice, renderUpdateNotice } from './setup-sections.js';

const SETUP_MODE_CLASS = 'is-setup-mode';

function setSetupMode(on) {
  document.body.classList.toggle(SETUP_MODE_CLASS, on);
}

class NbSetup extends NbElement {
  onConnect() {
    this._snapshot = null;
    this._model = stepModel(null);
    this._leftSetup = false;
    this._finished = false;
    this._confirmEmptyFinish = false;
    this._finishing = false;
    this._syncPlugins = null;
    this._settle = createSettleTimer(() => this.invalidate());
    this._updates = createUpdateCheck();
    const template = this.querySelector('template[data-slot="logo"], template[slot="logo"]');
    this._logo = template ? template.content.cloneNode(true) : null;
    this.useSnapshot((snapshot) => this._onSnapshot(snapshot));
    this.ostrelSubscribe('sync.progress', (progress) => {
      const plugins = progress && progress.plugins;
      this._syncPlugins = plugins && typeof plugins === 'object' ? { done: Number(plugins.done), total: Number(plugins.total) } : null;
      this.invalidate();
    });
    this._unsubscribers.push(onOstrelEvent('setup-open', () => setSetupMode(true)));
    this.registerAction('link', (trigger, event) => {
      event.preventDefault();
      ostrel.openExternalUrl(trigger.getAttribute('href')).catch((error) => notifyErr(error));
    });
    this.registerAction('check-again', () => this._checkAgain());
    this.registerAction('continue-anyway', () => {
      this._leftSetup = true;
      setSetupMode(false);
    });
    this.registerAction('update-install', () => installUpdate(updateRecord(this._snapshot)));
    this.registerAction('update-restart', () => restartForUpdate());
    this.registerAction('finish', () => this._finish());
  }

  onDisconnect() {
    this._settle.stop();
  }

  _onSnapshot(snapshot) {
    this._snapshot = snapshot;
    const model = stepModel(snapshot);
    this._model = model;
    this._settle.update(model.settled);
    if (model.step !== 'agents') this._confirmEmptyFinish = false;
    const decision = overlayDecision(snapshot, model, { leftSetup: this._leftSetup, finished: this._finished });
    this._leftSetup = decision.leftSetup;
    if (decision.setupMode !== null) setSetupMode(decision.setupMode);
    // With the app on screen the account control's own checker covers the update.
    if (document.body.classList.contains(SETUP_MODE_CLASS)) this._updates.onSnapshot(snapshot);
    this.invalidate();
  }

  _checkAgain() {
    this._settle.rearm();
    this.invalidate();
    const report = (error) => {
      console.warn('check again:', errorText(error));
      notifyErr(error, t('setup-retry') ?? 'Check again');
    };
    ostrel.gatewayProbe().catch(report);
    for (const host of probeableHosts(this._snapshot)) ostrel.hostProbe(host.id).catch(report);
  }

  async _finish() {
    if (this._model.firstRunActive || this._finishing) return;
    if (!this._model.anyInstalled && !this._confirmEmptyFinish) {
      this._confirmEmptyFinish = true;
      this.invalidate();
      return;
    }
    this._finishing = true;
    this.invalidate();
    try {
      await ostrel.setupComplete();
      this._finished = true;
      this._leftSetup = true;
      setSetupMode(false);
    } catch (error) {
      notifyErr(error, t('toast-setup-complete-failed') ?? 'Could not finish setup');
    } finally {
      this._finishing = false;
      this.invalidate();
    }
  }

  _build() {
    const data = this.dataset;
    return { version: data.version || '', ostrelVersion: data.ostrelVersion, sha: data.gitSha };
  }

  _appName() {
    const given = this._snapshot && this._snapshot.app_name;
    return typeof given === 'string' && given.trim() ? given : brandArgs().app;
  }

  _renderFinish() {
    const running = this._model.firstRunActive;
    const warning = this._confirmEmptyFinish
      ? `<p class="nb-setup__warning" role="alert">${escapeHtml(t('setup-finish-empty-warning') ?? 'No agent is set up yet.')}</p>`
      : '';
    const label = this._confirmEmptyFinish ? (t('setup-finish-anyway') ?? 'Finish anyway') : (t('setup-finish') ?? 'Finish');
    const inert = running || this._finishing;
    return (
      `<div class="nb-setup__finish" data-key="finish">${warning}` +
      `<button type="button" class="nb-btn-primary" data-action="finish"${inert ? ' disabled' : ''}${this._finishing ? ' aria-busy="true"' : ''}>` +
      `${escapeHtml(label)}</button></div>`
    );
  }

  _renderAgentsStep(hidden) {
    return (
      `<section class="nb-setup__step" data-step="agents" data-key="step-agents"${hidden ? ' hidden' : ''}>` +
      `<nb-setup-agents></nb-setup-agents>${this._renderFinish()}</section>`
    );
  }

  render() {
    const snapshot = this._snapshot;
    const model = this._model;
    const build = this._build();
    const timedOut = this._settle.timedOut();
    const settleNotice = timedOut ? renderSettleNotice(snapshot) : '';
    let panel;
    if (model.finalizing && (!timedOut || model.signedIn)) {
      // A first-use run shows its rows under the loader as they land.
      const run = model.firstRunActive ? this._renderAgentsStep(false) : '';
      panel = renderFinalizing(this._appName(), this._syncPlugins) + run + settleNotice;
    } else {
      panel =
        renderHeading(snapshot, model.step, build.version) +
        `<section class="nb-setup__step" data-step="connect" data-key="step-connect"${model.step === 'connect' ? '' : ' hidden'}>` +
        `<nb-setup-gateway></nb-setup-gateway><nb-setup-purge></nb-setup-purge></section>` +
        this._renderAgentsStep(model.step !== 'agents') +
        settleNotice +
        renderUpdateNotice(snapshot);
    }
    return (
      `<div class="nb-setup__split">${renderBrand(snapshot, this._appName(), build)}` +
      `<section class="nb-setup__panel" data-key="panel" aria-label="Setup">${panel}</section></div>`
    );
  }

  afterRender() {
    const slot = this.querySelector('.nb-setup-brand__logo');
    if (slot && this._logo && !slot.hasChildNodes()) slot.appendChild(this._logo.cloneNode(true));
    document.body.setAttribute('data-setup-step', this._model.step);
  }
}

if (!customElements.get('nb-setup')) customElements.define('nb-setup', NbSetup);
