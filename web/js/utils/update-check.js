// The self-update calls the rail profile and the setup wizard share: the periodic check, install
// and restart. Failures of the check are only logged; install and restart toast theirs.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { errorText, notify, notifyErr } from './notify.js';

export const UPDATE_RECHECK_MS = 21600000;

// The snapshot's update record; phase "unknown" when absent.
export function updateRecord(snapshot) {
  const update = snapshot && snapshot.update;
  return update && typeof update === 'object' ? update : { phase: 'unknown' };
}

// One checker per component: it checks on a snapshot when signed in, no update is under way or
// waiting for a restart, and its own last check is at least six hours old.
export function createUpdateCheck() {
  let lastCheck = null;
  return {
    onSnapshot(snapshot) {
      if (!snapshot || snapshot.signed_in !== true) return false;
      const update = updateRecord(snapshot);
      if (update.in_progress === true || update.can_restart === true) return false;
      const now = Date.now();
      if (lastCheck !== null && now - lastCheck < UPDATE_RECHECK_MS) return false;
      lastCheck = now;
      ostrel.updateCheck().catch((error) => console.warn('update check:', errorText(error)));
      return true;
    },
    forget() {
      lastCheck = null;
    },
  };
}

// False when an update is already under way (nothing is sent).
export function installUpdate(update) {
  if (update && update.in_progress === true) return false;
  ostrel.updateInstall().catch((error) => notifyErr(error, t('rail-profile-update-cta') ?? 'Click here to update'));
  return true;
}

export function restartForUpdate() {
  notify(t('toast-update-restarting') ?? 'Restarting to finish the update…', 'info', 4000);
  return ostrel.updateRestart().catch((error) => notifyErr(error, t('rail-profile-restart-cta') ?? 'Restart to finish updating'));
}
