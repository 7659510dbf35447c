// "Sync failed" above the agent rows: shown by a failed "sync.progress" with its summary and a
// retry, cleared by any other progress event.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { runAction } from '../utils/action.js';
import { escapeHtml } from '../utils/escape.js';
import { NbElement } from './nb-element.js';

class NbSyncBanner extends NbElement {
  onConnect() {
    this._failure = null;
    this.ostrelSubscribe('sync.progress', (payload) => {
      const failed = !!(payload && payload.failed === true);
      const next = failed ? String((payload.summary || t('sync-failed-banner-generic')) ?? 'The last sync did not finish.') : null;
      if (next === this._failure) return;
      this._failure = next;
      this.invalidate();
    });
    this.registerAction('retry', (trigger) =>
      runAction(trigger, { run: () => ostrel.sync(), success: null, context: t('sync-retry') ?? 'Retry sync' }),
    );
  }

  render() {
    if (this._failure === null) return '';
    return (
      `<div class="nb-sync-banner" role="alert"><div class="nb-sync-banner__text">` +
      `<strong class="nb-sync-banner__title">${escapeHtml(t('sync-failed-banner-title') ?? 'Sync failed')}</strong>` +
      `<span class="nb-sync-banner__detail">${escapeHtml(this._failure)}</span></div>` +
      `<button type="button" class="nb-btn-ghost" data-action="retry">${escapeHtml(t('sync-retry') ?? 'Retry sync')}</button></div>`
    );
  }
}

if (!customElements.get('nb-sync-banner')) customElements.define('nb-sync-banner', NbSyncBanner);
