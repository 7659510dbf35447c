// Dragging the window by its top edge, on macOS only; other platforms keep the system frame.
import { invoke } from '../ostrel.js';

const DRAG_BAND_PX = 28;
const INTERACTIVE =
  'a, button, input, select, textarea, label, summary, [role="menu"], [role="menuitem"], [role="tab"], [contenteditable=""], [contenteditable="true"], [data-no-window-drag], nb-topbar-menu';

function send(cmd) {
  invoke(cmd, {}).catch((err) => console.error(`${cmd} failed`, err));
}

export function initWindowDrag(doc = document) {
  if (!doc.body.classList.contains('is-platform-macos')) return false;
  doc.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const target = event.target;
    const inBand = event.clientY < DRAG_BAND_PX || target.closest('.nb-topbar, [data-window-drag]');
    if (!inBand || target.closest(INTERACTIVE)) return;
    send(event.detail >= 2 ? 'window.toggleMaximize' : 'window.drag');
  });
  return true;
}
