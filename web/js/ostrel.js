// The page's side of the IPC bus: invoke a native command, subscribe to a page event channel,
// and one wrapper per command the views use.
export const READ_TIMEOUT = 30000;

let nextId = 1;

function bus() {
  const b = window.__ostrel;
  if (!b || b.__installed !== true || typeof b.mount !== 'number') {
    throw { scope: 'internal', code: 'internal', message: 'ipc bootstrap missing' };
  }
  return b;
}

export function invoke(cmd, args, options) {
  const b = bus();
  const id = nextId++;
  const timeoutMs = options && options.timeoutMs;
  return new Promise((resolve, reject) => {
    let timer = null;
    if (timeoutMs) {
      timer = setTimeout(() => {
        if (!b.pending.has(id)) return;
        b.pending.delete(id);
        reject({
          scope: 'internal',
          code: 'timeout',
          message: `${cmd} did not reply within ${Math.round(timeoutMs / 1000)}s`,
        });
      }, timeoutMs);
    }
    const done = () => {
      if (timer !== null) clearTimeout(timer);
    };
    b.pending.set(id, {
      resolve: (value) => {
        done();
        resolve(value);
      },
      reject: (error) => {
        done();
        reject(error);
      },
    });
    window.ipc.postMessage(JSON.stringify({ id, mount: b.mount, cmd, args: args ?? {} }));
  });
}

export function subscribe(channel, callback) {
  const b = bus();
  let set = b.subs.get(channel);
  if (!set) {
    set = new Set();
    b.subs.set(channel, set);
  }
  set.add(callback);
  return () => set.delete(callback);
}

const read = { timeoutMs: READ_TIMEOUT };

export const ostrel = {
  invoke,
  subscribe,
  stateSnapshot: () => invoke('state.snapshot', {}, read),
  gatewayProbe: () => invoke('gateway.probe', {}, read),
  profileFetch: () => invoke('profile.fetch', {}, read),
  hostProxyProbe: () => invoke('host.proxy.probe', {}, read),
  personalKeysList: () => invoke('personalKeys.list', {}, read),
  coworkSessions: () => invoke('cowork.sessions', {}, read),
  setupComplete: () => invoke('setup.complete', {}, read),
  diagnosticsInfo: () => invoke('diagnostics.info', {}, read),
  settingsGet: () => invoke('settings.get', {}, read),
  marketplaceList: () => invoke('marketplace.list', {}, read),
  activityRecent: (limit) => invoke('activity.recent', { limit }, read),
  hostProbe: (hostId) => invoke('host.probe', { hostId }, read),
  hostProfileGenerate: (hostId) => invoke('host.profile.generate', { hostId }, read),
  personalKeySet: (credential, apiKey, label) => invoke('personalKeys.set', { credential, apiKey, label }, read),
  gatewaySet: (url) => invoke('gateway.set', { url }),
  login: (token, gateway) => invoke('login', { token, gateway }),
  signIn: (gateway, keepSignedIn) => invoke('session.login', { gateway, keep_signed_in: !!keepSignedIn }),
  hostProfileInstall: (hostId, path) => invoke('host.profile.install', { hostId, path }),
  mcpAuthProbe: (serverId) => invoke('mcp.auth.probe', serverId ? { serverId } : {}),
  hostModelFilterSet: (hostId, protocols) => invoke('host.model-filter.set', { hostId, protocols }),
  hostEnabledSet: (hostId, enabled) => invoke('host.enabled.set', { hostId, enabled }),
  personalKeyRemove: (credential) => invoke('personalKeys.remove', { credential }),
  coworkChooseSession: (path) => invoke('cowork.chooseSession', { path }),
  agentUninstall: (hostId) => invoke('agent.uninstall', { hostId }),
  agentOpenConfig: (hostId) => invoke('agent.openConfig', { hostId }),
  agentOpen: (hostId) => invoke('agent.open', { hostId }),
  agentEnrol: (hostId) => invoke('agent.enrol', { hostId }),
  agentRestart: (hostId) => invoke('agent.restart', { hostId }),
  agentRevealProfile: (hostId) => invoke('agent.revealProfile', { hostId }),
  openDeviceManagement: () => invoke('agent.openDeviceManagement', {}),
  openExternalUrl: (url) => invoke('openExternalUrl', { url }),
  cancel: (scope) => invoke('cancel', { scope: scope ?? 'all' }),
  logout: () => invoke('logout', {}),
  systemPurge: () => invoke('system.purge', {}),
  systemDisconnect: () => invoke('system.disconnect', {}),
  deviceActionDismiss: () => invoke('device.action.dismiss', {}),
  removalGuidance: () => invoke('application.removalGuidance', {}),
  revealApplication: () => invoke('application.reveal', {}),
  sync: () => invoke('sync', {}),
  validate: () => invoke('validate', {}),
  openConfigFolder: () => invoke('openConfigFolder', {}),
  openLogFolder: () => invoke('openLogFolder', {}),
  driveStatus: () => invoke('drive.status', {}, read),
  driveSyncNow: () => invoke('drive.sync_now', {}),
  diagnosticsExportBundle: () => invoke('diagnostics.exportBundle', {}),
  proxyResetSecret: () => invoke('proxy.resetSecret', {}),
  configRepairDir: () => invoke('config.repairDir', {}),
  updateCheck: () => invoke('update.check', {}),
  updateInstall: () => invoke('update.install', {}),
  updateRestart: () => invoke('update.restart', {}),
  quit: () => invoke('quit', {}),
};
