// The one contract every user action runs under: the trigger is busy while it runs, exactly
// one success or error toast follows, and the trigger is always released.
import { notifyErr, notifyOk } from './notify.js';

function setBusy(trigger, busy) {
  if (!trigger || !trigger.isConnected) return;
  if (busy) {
    trigger.setAttribute('aria-busy', 'true');
    trigger.disabled = true;
  } else {
    trigger.removeAttribute('aria-busy');
    trigger.disabled = false;
  }
}

export async function runAction(trigger, { run, success, context }) {
  setBusy(trigger, true);
  try {
    const value = await run();
    const line = typeof success === 'function' ? success(value) : success;
    if (line) notifyOk(line);
    return { ok: true, value };
  } catch (error) {
    notifyErr(error, context);
    return { ok: false, error };
  } finally {
    setBusy(trigger, false);
  }
}
