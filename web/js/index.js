// Boot: the base class, theme, messages, page events and window dragging, then every view
// (each defines its element; those already in the page upgrade and render with the English
// fallbacks). The catalog loads without holding the page back; the views render again once it is in.
import './components/nb-element.js';
import { initTheme } from './theme.js';
import { init as initI18n } from './i18n.js';
import { initOstrelEvents } from './events/ostrel-events.js';
import { initWindowDrag } from './utils/window-drag.js';
import './components/nb-cloud-status.js';
import './components/nb-proxy-status.js';
import './components/nb-mcp-auth-status.js';
import './components/nb-drive-status.js';
import './components/nb-overall-badge.js';
import './components/nb-sync-pill.js';
import './components/nb-topbar-menu.js';
import './components/nb-rail-profile.js';
import './components/nb-footer.js';
import './components/nb-rail.js';
import './components/nb-setup-health.js';
import './components/nb-toast.js';
import './components/nb-activity-log.js';
import './components/nb-agent-row.js';
import './components/nb-agent-drawer.js';
import './components/nb-device-action.js';
import './components/nb-hosts-list.js';
import './components/nb-settings.js';
import './components/nb-profile.js';
import './components/nb-personal-keys.js';
import './components/nb-marketplace.js';
import './components/nb-marketplace-list.js';
import './components/nb-marketplace-detail.js';
import './components/nb-setup.js';
import './components/nb-setup-gateway.js';
import './components/nb-setup-purge.js';
import './components/nb-setup-agents.js';
import { refreshSnapshot } from './services/state-store.js';

initTheme();
initOstrelEvents();
initWindowDrag();
initI18n().catch((err) => console.error('i18n init failed', err));
// Renders queued by the snapshot's subscribers run before this continuation.
refreshSnapshot().then(() => performance.mark('nb-first-snapshot'));
