// The action a toast offers for an error from the native side, picked by its code and scope.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { repairHost } from '../utils/host-actions.js';
import { activateRailTab } from '../utils/rail-tabs.js';
import { notifyErr, notifyOk } from '../utils/notify.js';

function elevatedHost(error) {
  const failures = error && error.detail && Array.isArray(error.detail.host_failures) ? error.detail.host_failures : [];
  const failure = failures.find((f) => f && f.needs_elevation === true && f.host_id);
  return failure ? failure.host_id : null;
}

// {id, label, run, clearedBySignIn} or null.
export function actionForError(error) {
  const code = error && error.code;
  const scope = error && error.scope;
  if (code === 'unauthorized') {
    return {
      id: 'reauthenticate',
      label: t('sync-reauthenticate') ?? 'Sign in again',
      clearedBySignIn: true,
      run: () => document.dispatchEvent(new CustomEvent('setup-open')),
    };
  }
  if (code === 'elevation_required' && scope === 'identity') {
    return {
      id: 'repair-config',
      label: t('toast-action-repair-admin') ?? 'Repair as administrator',
      clearedBySignIn: false,
      run: () =>
        ostrel.configRepairDir().then(
          () => notifyOk(t('toast-config-dir-repaired') ?? 'Configuration folder repaired. Sign in again.'),
          (err) => notifyErr(err, t('config-dir-repair-failed', { error: '' })?.replace(/:\s*$/, '') ?? 'repair'),
        ),
    };
  }
  const hostId = code === 'elevation_required' ? elevatedHost(error) : null;
  if (hostId) {
    return {
      id: 'update-admin',
      label: t('toast-action-update-admin') ?? 'Update as administrator',
      clearedBySignIn: false,
      run: () =>
        repairHost(hostId).then(
          () => notifyOk(t('toast-agent-repaired-short', { host: hostId }) ?? `${hostId} updated.`),
          (err) => notifyErr(err, hostId),
        ),
    };
  }
  if (code === 'partial') {
    return {
      id: 'details',
      label: t('toast-action-details') ?? 'Details',
      clearedBySignIn: false,
      run: () => activateRailTab('status', { focus: true }),
    };
  }
  return null;
}
