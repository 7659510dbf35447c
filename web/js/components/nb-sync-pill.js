// The top bar's one-dot summary of the whole system: the overall state (a button to the pane
// that explains it), the current sync step, and a cancel button while a sync runs.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { runAction } from '../utils/action.js';
import { announce } from '../utils/announce.js';
import { escapeHtml, attr } from '../utils/escape.js';
import { activateRailTab } from '../utils/rail-tabs.js';
import { toneDot } from '../utils/verdict.js';
import { NbElement } from './nb-element.js';

const PILL_PANES = { 'needs-approval': 'agents', degraded: 'agents', 'needs-sign-in': 'account' };

function overallOf(snapshot) {
  const overall = snapshot && snapshot.overall;
  return {
    tone: (overall && overall.tone) || 'unknown',
    code: (overall && overall.code) || 'needs-sign-in',
  };
}

class NbSyncPill extends NbElement {
  onConnect() {
    this._snapshot = null;
    this._progress = null;
    this.useSnapshot((snapshot) => {
      this._snapshot = snapshot;
      this.invalidate();
    });
    this.ostrelSubscribe('sync.progress', (payload) => {
      this._progress = payload && payload.terminal !== true ? payload : null;
      this.invalidate();
    });
    this.registerAction('open', (trigger) => activateRailTab(trigger.getAttribute('data-pane'), { focus: true }));
    this.registerAction('cancel', (trigger, event) => {
      event.stopPropagation();
      runAction(trigger, {
        run: () => ostrel.cancel('sync'),
        success: t('sync-cancelled') ?? 'Sync cancelled.',
        context: t('sync-cancel-aria') ?? 'Cancel sync',
      });
    });
  }

  render() {
    const snapshot = this._snapshot;
    const { tone, code } = overallOf(snapshot);
    const label = t(`overall-${code}`) ?? code;
    const pane = PILL_PANES[code];
    const inFlight = !!(snapshot && snapshot.sync_in_flight === true);
    const detail = inFlight && this._progress && this._progress.detail ? String(this._progress.detail) : '';
    const summary = snapshot && snapshot.last_sync_summary;
    this.setAttribute('data-state', tone);
    this.title = summary ? (t('last-sync', { summary }) ?? `Last sync: ${summary}`) : (t('last-sync-never') ?? 'Last sync: never');
    this._label = label;
    return (
      `<span class="nb-dot ${toneDot(tone)}" aria-hidden="true"></span>` +
      (pane
        ? `<button type="button" class="nb-sync-pill__label" data-action="open" data-pane="${attr(pane)}">${escapeHtml(label)}</button>`
        : `<span class="nb-sync-pill__label">${escapeHtml(label)}</span>`) +
      (detail ? `<span class="nb-sync-pill__detail">${escapeHtml(detail)}</span>` : '') +
      (inFlight
        ? `<button type="button" class="nb-sync-pill__cancel" data-action="cancel" aria-label="${attr(t('sync-cancel-aria') ?? 'Cancel sync')}">${escapeHtml(t('sync-cancel') ?? 'Cancel')}</button>`
        : '')
    );
  }

  afterRender() {
    announce(this._label);
  }
}

if (!customElements.get('nb-sync-pill')) customElements.define('nb-sync-pill', NbSyncPill);
