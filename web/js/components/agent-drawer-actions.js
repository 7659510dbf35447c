// The drawer's own calls, each reporting once: success toast or an error toast named after it.
// They never reject; each resolves to what the drawer needs to know next.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { hostName, repairHost } from '../utils/host-actions.js';
import { reportHostSuccess } from '../utils/host-action-messages.js';
import { notify, notifyAction, notifyErr, notifyOk } from '../utils/notify.js';

async function reported(run, context) {
  try {
    return await run();
  } catch (error) {
    notifyErr(error, context);
    return undefined;
  }
}

export function openHostConfig(host) {
  return reported(() => ostrel.agentOpenConfig(host.id), t('agent-action-open-config') ?? 'Show config file');
}

// "removed" (the drawer closes), "manual", "nothing" or "failed".
export async function removeHost(host) {
  const name = hostName(host);
  const outcome = await reported(async () => {
    const reply = await ostrel.agentUninstall(host.id);
    if (reply && reply.removed === true) {
      notifyOk(t('toast-agent-removed', { name }) ?? `${name} removed.`);
      return 'removed';
    }
    const instruction = reply && reply.instruction;
    if (instruction) {
      notifyAction(t('toast-agent-remove-manual', { name, instruction }) ?? `${name}: ${instruction}`);
      return 'manual';
    }
    notify(t('toast-agent-remove-nothing', { name }) ?? `Nothing of ${name} was left to remove.`, 'info', 6000);
    return 'nothing';
  }, t('agent-action-remove') ?? 'Remove agent');
  return outcome ?? 'failed';
}

export async function addHost(host) {
  const name = hostName(host);
  const path = await reported(() => repairHost(host.id), t('agent-action-add') ?? 'Add');
  if (path !== undefined) reportHostSuccess(host.id, t('toast-agent-added', { name, path }) ?? `${name} added.`);
  return path !== undefined;
}

export async function turnOffHost(host) {
  const name = hostName(host);
  const done = await reported(async () => {
    await ostrel.hostEnabledSet(host.id, false);
    return true;
  }, t('agent-action-turn-off') ?? 'Turn off');
  if (done) notifyOk(t('toast-agent-turned-off', { name }) ?? `${name} turned off.`);
  return !!done;
}

// `protocols`: the list to save ([] = all models), or null to go back to the default.
export async function setModelFilter(host, protocols) {
  const reset = protocols === null;
  const done = await reported(
    async () => {
      await ostrel.hostModelFilterSet(host.id, protocols);
      return true;
    },
    reset ? (t('host-model-filter-reset') ?? 'Reset to default') : (t('host-model-filter-save') ?? 'Save filter'),
  );
  if (done) notifyOk(reset ? (t('toast-model-filter-reset') ?? 'Model filter reset to default.') : (t('toast-model-filter-saved') ?? 'Model filter saved.'));
  return !!done;
}
