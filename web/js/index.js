// Boot: binds the page events; the views are added by the front-end shell.
import { initOstrelEvents } from './events/ostrel-events.js';

initOstrelEvents();
