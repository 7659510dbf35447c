// Stands in for the view until it is built: present in the page, rendering nothing.
import { definePendingView } from './nb-element.js';

definePendingView('nb-activity-log');
