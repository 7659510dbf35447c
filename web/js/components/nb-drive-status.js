// The drive folder group of the Status tab: loaded once on connect, then replaced by every
// "drive.changed" the native side sends.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { runAction } from '../utils/action.js';
import { escapeHtml } from '../utils/escape.js';
import { errorText } from '../utils/notify.js';
import { toneDot } from '../utils/verdict.js';
import { actionButton, publishGroupTone } from './cloud-status-sections.js';
import { NbElement } from './nb-element.js';

// What the group shows when there is no record, or the native side could not give one.
export const DRIVE_OFF = Object.freeze({
  verdict: { tone: 'unknown', code: 'off' },
  root: null,
  conflicts: [],
  pending_uploads: 0,
  editing_count: 0,
  last_error: null,
});

const driveRecord = (value) => (value && typeof value === 'object' && value.verdict ? value : DRIVE_OFF);

class NbDriveStatus extends NbElement {
  onConnect() {
    this._record = null;
    this._changed = false;
    this.ostrelSubscribe('drive.changed', (record) => {
      this._changed = true;
      this._record = driveRecord(record);
      this.invalidate();
    });
    ostrel.driveStatus().then(
      (record) => this._loaded(record),
      (error) => {
        console.warn('drive.status failed:', errorText(error));
        this._loaded(null);
      },
    );
    this.registerAction('drive-sync-now', (trigger) =>
      runAction(trigger, { run: () => ostrel.driveSyncNow(), context: t('drive-sync-now') ?? 'Sync now' }),
    );
  }

  // A late reply never replaces what a "drive.changed" already brought.
  _loaded(record) {
    if (this._changed) return;
    this._record = driveRecord(record);
    this.invalidate();
  }

  render() {
    if (!this._record) return `<p class="nb-status__detail">${escapeHtml(t('status-badge-checking') ?? 'checking…')}</p>`;
    const record = this._record;
    const verdict = record.verdict || DRIVE_OFF.verdict;
    const code = String(verdict.code ?? 'off');
    const parts = [t(`drive-status-${code}`) ?? code];
    if (record.pending_uploads > 0) parts.push(t('drive-pending', { count: record.pending_uploads }) ?? `${record.pending_uploads} waiting`);
    if (record.editing_count > 0) parts.push(t('drive-editing', { count: record.editing_count }) ?? `${record.editing_count} editing`);
    const conflicts = (Array.isArray(record.conflicts) ? record.conflicts : [])
      .map(
        (conflict) =>
          `<li class="nb-drive-status__conflict">${escapeHtml(
            t('drive-conflict-row', { path: conflict.path ?? '', sibling: conflict.sibling ?? '' }) ?? `${conflict.path} — ${conflict.sibling}`,
          )}</li>`,
      )
      .join('');
    return (
      `<div class="nb-status__row nb-drive-status__line" data-code="${escapeHtml(code)}">` +
      `<span class="nb-dot ${toneDot(verdict.tone)}" aria-hidden="true"></span>` +
      `<span class="nb-drive-status__state">${escapeHtml(parts.join(' · '))}</span>` +
      actionButton('drive-sync-now', t('drive-sync-now') ?? 'Sync now') +
      `</div>` +
      (record.root ? `<p class="nb-value nb-drive-status__root">${escapeHtml(record.root)}</p>` : '') +
      (record.last_error ? `<p class="nb-status-card__error" role="alert">${escapeHtml(record.last_error)}</p>` : '') +
      (conflicts ? `<ul class="nb-drive-status__conflicts">${conflicts}</ul>` : '')
    );
  }

  afterRender() {
    publishGroupTone(this, this._record ? (this._record.verdict && this._record.verdict.tone) || 'unknown' : null);
  }
}

if (!customElements.get('nb-drive-status')) customElements.define('nb-drive-status', NbDriveStatus);
