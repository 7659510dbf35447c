// The settle gate of the setup overlay: probes that have not landed 12 seconds after the first
// unsettled snapshot let the user check again or continue without them.

export const SETTLE_TIMEOUT_MS = 12000;

// `onTimeout` runs once when the armed timer fires.
export function createSettleTimer(onTimeout) {
  let timer = null;
  let timedOut = false;
  const clear = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const arm = () => {
    clear();
    timer = setTimeout(() => {
      timer = null;
      timedOut = true;
      onTimeout();
    }, SETTLE_TIMEOUT_MS);
  };
  return {
    // Settled clears the timer and the time-out; unsettled arms it once.
    update(settled) {
      if (settled) {
        clear();
        timedOut = false;
      } else if (timer === null && !timedOut) arm();
    },
    // "Check again": the time-out is forgotten and the wait starts over.
    rearm() {
      timedOut = false;
      arm();
    },
    timedOut: () => timedOut,
    stop: clear,
  };
}
