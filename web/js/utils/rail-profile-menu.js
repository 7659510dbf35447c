// The account menu's entries and its place on screen: fixed against the viewport, above the
// trigger, never past an edge, so a short window with the rail scrolled still shows it whole.
import { t } from '../i18n.js';

export const MENU_EDGE_PX = 4;

// {left, bottom, minWidth, maxHeight} in px from the trigger's client rectangle.
export function menuPlacement(rect, windowHeight) {
  return {
    left: Math.max(MENU_EDGE_PX, rect.left),
    bottom: Math.max(MENU_EDGE_PX, windowHeight - rect.top + MENU_EDGE_PX),
    minWidth: Math.max(140, rect.width),
    maxHeight: Math.max(120, rect.top - 12),
  };
}

export function placeMenu(menu, trigger) {
  const box = menuPlacement(trigger.getBoundingClientRect(), window.innerHeight);
  menu.style.left = `${box.left}px`;
  menu.style.bottom = `${box.bottom}px`;
  menu.style.minWidth = `${box.minWidth}px`;
  menu.style.maxHeight = `${box.maxHeight}px`;
}

// [{id, label}] in menu order for the update record and the sign-in state.
export function profileMenuItems(update, signedIn) {
  const items = [];
  const version = update && update.version ? ` v${update.version}` : '';
  if (update && update.can_install) items.push({ id: 'install', label: (t('rail-profile-update-to') ?? 'Update to') + version });
  if (update && update.can_restart) items.push({ id: 'restart', label: t('rail-profile-restart-cta') ?? 'Restart to finish updating' });
  if (update && update.can_install && update.notes_url)
    items.push({ id: 'notes', label: t('rail-profile-release-notes') ?? 'Release notes' });
  if (signedIn) items.push({ id: 'logout', label: t('rail-profile-logout') ?? 'Sign out' });
  return items;
}

// The call to action above the trigger, or null.
export function profileCallToAction(update, signedIn) {
  if (!signedIn || !update) return null;
  if (update.can_install) {
    const version = update.version ? ` v${update.version}` : '';
    return { id: 'install', label: (t('rail-profile-update-cta') ?? 'Click here to update') + version };
  }
  if (update.can_restart) return { id: 'restart', label: t('rail-profile-restart-cta') ?? 'Restart to finish updating' };
  return null;
}
