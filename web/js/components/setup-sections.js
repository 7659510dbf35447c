// The panel sections of the setup overlay other than the steps themselves: the heading, the
// "Finishing setup…" loader, the settle notice after the time-out and the update notice.
import { t } from '../i18n.js';
import { escapeHtml } from '../utils/escape.js';
import { gatewayTone } from '../utils/gateway.js';
import { updateRecord } from '../utils/update-check.js';

export function renderHeading(snapshot, step, version) {
  const demo = snapshot && typeof snapshot.demo_notice === 'string' && snapshot.demo_notice.trim();
  const stepLabel =
    step === 'agents' ? (t('setup-step-label-agents') ?? 'Step 2 of 2') : (t('setup-step-label-connect') ?? 'Step 1 of 2');
  const eyebrow = `${demo ? `${t('setup-eyebrow-prefix') ?? 'Demo'} · ` : ''}v${version} · ${stepLabel}`;
  return (
    `<header class="nb-setup__heading" data-key="heading"><p class="nb-setup__eyebrow">${escapeHtml(eyebrow)}</p>` +
    `<h1 class="nb-setup__title">${escapeHtml(t('setup-heading') ?? 'Connect this computer')}</h1>` +
    `<p class="nb-setup__lede">${escapeHtml(t('setup-lede') ?? '')}</p></header>`
  );
}

// `plugins`: the sync's {done, total} while it reports plugin steps, else null.
export function renderFinalizing(app, plugins) {
  const progress =
    plugins && Number.isFinite(plugins.total) && plugins.total > 0
      ? `<p class="nb-setup-finalizing__plugins">${escapeHtml(
          t('setup-sync-plugins-progress', { done: plugins.done, total: plugins.total }) ??
            `Installing plugins and skills… ${plugins.done} of ${plugins.total}`,
        )}</p>`
      : '';
  return (
    `<div class="nb-setup-finalizing" role="status" aria-live="polite" data-key="finalizing">` +
    `<span class="nb-setup-finalizing__spinner" aria-hidden="true"></span>` +
    `<h1 class="nb-setup-finalizing__head">${escapeHtml(t('setup-finalizing-head') ?? 'Finishing setup…')}</h1>` +
    `<p class="nb-setup-finalizing__body">${escapeHtml(t('setup-finalizing-body', { app }) ?? '')}</p>${progress}</div>`
  );
}

export function renderSettleNotice(snapshot) {
  const url = (snapshot && snapshot.gateway_url) || '';
  const line =
    gatewayTone(snapshot) === 'err'
      ? (t('setup-settle-unreachable', { url }) ?? `${url} is not answering.`)
      : (t('setup-settle-slow') ?? 'Checking the agents on this computer is taking longer than usual.');
  return (
    `<div class="nb-setup-notice" role="status" data-key="settle"><p>${escapeHtml(line)}</p><div class="nb-setup-notice__actions">` +
    `<button type="button" class="nb-btn-ghost" data-action="check-again">${escapeHtml(t('setup-retry') ?? 'Check again')}</button>` +
    `<button type="button" class="nb-btn-primary" data-action="continue-anyway">${escapeHtml(t('setup-continue-anyway') ?? 'Continue anyway')}</button>` +
    `</div></div>`
  );
}

export function renderUpdateNotice(snapshot) {
  const update = updateRecord(snapshot);
  if (update.can_restart !== true && update.can_install !== true) return '';
  const version = update.version ?? '';
  const restart = update.can_restart === true;
  const line = restart
    ? (t('setup-update-ready', { version }) ?? `Version ${version} is ready; restart to finish updating.`)
    : (t('setup-update-available', { version }) ?? `Version ${version} is available.`);
  return (
    `<div class="nb-setup-notice" role="status" data-key="update"><p>${escapeHtml(line)}</p>` +
    `<button type="button" class="nb-btn-ghost" data-action="${restart ? 'update-restart' : 'update-install'}">` +
    `${escapeHtml(restart ? 'Restart to finish updating' : 'Click here to update')}</button></div>`
  );
}
