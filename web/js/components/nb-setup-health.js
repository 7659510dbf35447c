// The setup health group of the Status tab: every check, worst first, each with the action that
// fixes it; "Failures only" hides what passed.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { runAction } from '../utils/action.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { fmtRelative } from '../utils/format.js';
import { healthRows, isFailureRow } from '../utils/health-rows.js';
import { repairHost } from '../utils/host-actions.js';
import { toneDot } from '../utils/verdict.js';
import { actionButton, publishGroupTone } from './cloud-status-sections.js';
import { NbElement } from './nb-element.js';

function hostLabel(snapshot, hostId) {
  const host = snapshot && Array.isArray(snapshot.host_apps) ? snapshot.host_apps.find((entry) => entry.id === hostId) : null;
  return (host && host.display_name) || hostId;
}

function rowMarkup(row) {
  const action = row.action
    ? `<button type="button" class="nb-btn-ghost" data-action="health-${attr(row.action.kind)}" data-host="${attr(row.action.hostId)}">${escapeHtml(row.action.label)}</button>`
    : '';
  const tone = row.tone === 'info' ? t('setup-health-info') ?? 'info' : '';
  return (
    `<li class="nb-status__row nb-setup-health__row" data-tone="${attr(row.tone)}">` +
    `<span class="nb-dot ${toneDot(row.tone)}" aria-hidden="true"></span>` +
    `<div><strong>${escapeHtml(row.label)}</strong>${tone ? ` <span class="nb-badge nb-badge--muted">${escapeHtml(tone)}</span>` : ''}` +
    `<p class="nb-status__detail">${escapeHtml(row.value)}</p></div>${action}</li>`
  );
}

class NbSetupHealth extends NbElement {
  onConnect() {
    this._snapshot = null;
    this._failuresOnly = false;
    this.useSnapshot((snapshot) => {
      this._snapshot = snapshot;
      this.invalidate();
    });
    this.registerAction('health-filter', () => {
      this._failuresOnly = !this._failuresOnly;
      this.invalidate();
    });
    this.registerAction('health-run', (trigger) =>
      runAction(trigger, {
        run: () => ostrel.validate(),
        success: (reply) =>
          reply && reply.report && reply.report.any_failed
            ? t('setup-health-ran-failed') ?? 'Re-check finished: some checks failed.'
            : t('setup-health-ran-ok') ?? 'Re-check finished: all checks passed.',
        context: t('setup-health-run') ?? 'Re-check',
      }),
    );
    this.registerAction('health-repair', (trigger) => {
      const hostId = trigger.getAttribute('data-host');
      const name = hostLabel(this._snapshot, hostId);
      return runAction(trigger, {
        run: () => repairHost(hostId),
        success: (path) => t('toast-agent-repaired', { name, path }) ?? `${name} repaired.`,
        context: trigger.textContent,
      });
    });
    this.registerAction('health-sync', (trigger) =>
      runAction(trigger, { run: () => ostrel.sync(), success: t('sync-done') ?? 'Sync finished.', context: trigger.textContent }),
    );
  }

  render() {
    const snapshot = this._snapshot;
    const validated = !!(snapshot && snapshot.last_validation_at_unix);
    const never = t('setup-health-never') ?? 'not checked yet';
    const checked = validated ? t('setup-health-checked', { when: fmtRelative(snapshot.last_validation_at_unix) }) ?? 'checked' : never;
    const rows = healthRows(snapshot);
    const shown = this._failuresOnly ? rows.filter(isFailureRow) : rows;
    const toggle = this._failuresOnly ? t('setup-health-all') ?? 'All checks' : t('setup-health-failures-only') ?? 'Failures only';
    let body;
    if (shown.length) body = `<ul class="nb-setup-health__list">${shown.map(rowMarkup).join('')}</ul>`;
    else body = `<p class="nb-status__detail">${escapeHtml(validated ? t('setup-health-all-passed') ?? 'All checks passed.' : never)}</p>`;
    return (
      `<div class="nb-status__actions nb-setup-health__controls"><span class="nb-status__detail">${escapeHtml(checked)}</span>` +
      `<button type="button" class="nb-btn-ghost" data-action="health-filter">${escapeHtml(toggle)}</button>` +
      actionButton('health-run', t('setup-health-run') ?? 'Re-check') +
      `</div>${body}`
    );
  }

  afterRender() {
    if (!this._snapshot) {
      publishGroupTone(this, null);
      return;
    }
    const health = this._snapshot.health || {};
    const code = health.code || 'not-checked';
    publishGroupTone(this, health.tone || 'unknown', t(`setup-health-label-${code}`) ?? code);
  }
}

if (!customElements.get('nb-setup-health')) customElements.define('nb-setup-health', NbSetupHealth);
