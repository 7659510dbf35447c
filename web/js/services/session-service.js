// Signing out: resolves to "" or the error text, never rejects.
import { ostrel } from '../ostrel.js';

export async function logout() {
  try {
    await ostrel.logout();
    return '';
  } catch (error) {
    return (error && typeof error.message === 'string' && error.message) || 'logout failed';
  }
}
