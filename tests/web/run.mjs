// Runs the browser tests with Node's test runner; exits 77 (ctest's skip), naming what is
// missing, when the packages, the browser or the asset server are not there.
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { missing } from './support/harness.mjs';

const lacking = missing();
if (lacking.length) {
  console.log(`web tests skipped: missing ${lacking.join(', ')}`);
  process.exit(77);
}
const dir = path.dirname(fileURLToPath(import.meta.url));
const files = readdirSync(dir).filter((name) => name.endsWith('.test.mjs')).map((name) => path.join(dir, name));
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { stdio: 'inherit' });
process.exit(run.status ?? 1);
