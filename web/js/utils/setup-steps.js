// The setup wizard's step model and its overlay decision, from one snapshot and the two latches
// the overlay keeps between snapshots (`leftSetup`: the app proper has been shown; `finished`:
// Finish was pressed and recorded in this page).

const hostsOf = (snapshot) => (Array.isArray(snapshot && snapshot.host_apps) ? snapshot.host_apps : []);

// Hosts the native side can probe; the others never report health.
export function probeableHosts(snapshot) {
  return hostsOf(snapshot).filter((host) => host && host.can_verify !== false);
}

export function stepModel(snapshot) {
  const probeable = probeableHosts(snapshot);
  const settled = probeable.length > 0 && probeable.every((host) => host.health !== null && host.health !== undefined);
  const anyInstalled = hostsOf(snapshot).some((host) => host && host.verdict && host.verdict.is_installed === true);
  const firstRun = (snapshot && snapshot.first_run) || {};
  const onboarded = snapshot?.agents_onboarded === true || firstRun.done === true;
  const signedIn = snapshot?.signed_in === true;
  const firstRunActive = firstRun.active === true;
  return {
    settled,
    anyInstalled,
    onboarded,
    step: signedIn && !anyInstalled && !onboarded ? 'agents' : 'connect',
    firstRunActive,
    signedIn,
    finalizing: signedIn && (!settled || firstRunActive),
  };
}

// {setupMode: true | false | null (leave the overlay as it is), leftSetup}.
export function overlayDecision(snapshot, model, { leftSetup, finished }) {
  if (model.firstRunActive) return { setupMode: true, leftSetup: false };
  const verified = snapshot && snapshot.verified_identity;
  const identified = !!(verified && verified.user_id);
  const latch = leftSetup && identified;
  const gateway = snapshot && snapshot.gateway_status;
  if (!gateway || gateway.settled !== true || !model.settled) return { setupMode: null, leftSetup: latch };
  if (latch) return { setupMode: null, leftSetup: true };
  const agentsNeeded = !model.anyInstalled && !finished && !model.onboarded;
  const needed = !model.signedIn || agentsNeeded;
  return { setupMode: needed, leftSetup: !needed };
}
