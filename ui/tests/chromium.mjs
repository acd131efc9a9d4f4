// The browser tests' stage: the built page (ui/dist) served on loopback, and Debian's chromium on
// its simulated backend with a fresh profile folder of its own, one page open on it.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const dist = join(fileURLToPath(new URL('.', import.meta.url)), '..', 'dist');
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.jpg': 'image/jpeg' };

function serve() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    let file = join(dist, path === '/' ? 'index.html' : path);
    try {
      if (!statSync(file).isFile()) file = join(dist, 'index.html');
    } catch {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Runs `run(page, base, problems)` on a page that runs `initScript` in every document it loads;
// `base` is the page's address and `problems` collects the page's errors (a test may add its own
// findings). Passes when `run` does and `problems` stays empty; the browser, the server and the
// profile folder (named after `prefix`) go either way.
export async function inChromium(prefix, initScript, run) {
  const server = await serve();
  const base = `http://127.0.0.1:${server.address().port}/`;
  const profile = mkdtempSync(join(tmpdir(), prefix));
  // playwright passes the profile folder as --user-data-dir.
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1220, height: 700 },
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const problems = [];
  try {
    const page = await browser.newPage();
    // Generous bounds for a loaded machine: a state is waited for, never a time.
    page.setDefaultTimeout(90000);
    await page.addInitScript(initScript);
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    await run(page, base, problems);
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
}
