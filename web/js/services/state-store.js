// The page's one copy of the state snapshot. Views subscribe here and never fetch their own.
import { ostrel, subscribe } from '../ostrel.js';
import { notifyErr } from '../utils/notify.js';

let snapshot = null;
let inFlight = null;
const subscribers = new Set();
let listening = false;

function deliver(callback, value) {
  try {
    callback(value);
  } catch (err) {
    console.error('state-store subscriber threw', err);
  }
}

function publish(next) {
  snapshot = next;
  for (const callback of Array.from(subscribers)) deliver(callback, next);
}

function listen() {
  if (listening) return;
  listening = true;
  subscribe('state.changed', publish);
  for (const channel of ['gateway.changed', 'proxy.changed', 'mcp.changed']) subscribe(channel, () => refreshSnapshot());
}

export function currentSnapshot() {
  return snapshot;
}

export function refreshSnapshot() {
  listen();
  if (inFlight) return inFlight;
  inFlight = ostrel
    .stateSnapshot()
    .then(
      (next) => {
        publish(next);
        return next;
      },
      (error) => {
        notifyErr(error, 'state snapshot');
        return snapshot;
      },
    )
    .finally(() => {
      inFlight = null;
    });
  return inFlight;
}

export function subscribeSnapshot(callback) {
  listen();
  subscribers.add(callback);
  if (snapshot !== null) deliver(callback, snapshot);
  else refreshSnapshot();
  return () => subscribers.delete(callback);
}
