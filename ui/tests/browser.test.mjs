// Loads the built page in Debian's chromium on its simulated backend, checks the start-up flow and
// the language switch, and saves a screenshot per language in test-artifacts/.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = fileURLToPath(new URL('.', import.meta.url));
const dist = join(here, '..', 'dist');
const artifacts = join(here, '..', 'test-artifacts');
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.jpg': 'image/jpeg' };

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
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function main() {
  mkdirSync(artifacts, { recursive: true });
  const server = await serve();
  const profile = mkdtempSync(join(tmpdir(), 'velmor-page-'));
  // A fresh profile folder of its own; playwright passes it as --user-data-dir.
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
    page.on('pageerror', (e) => problems.push('page error: ' + e.message));
    page.on('response', (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico') && problems.push(r.status() + ' ' + r.url()));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);

    // Start-up: the main screen with the sample server status, then the automatic update.
    await page.locator('.titlebar').waitFor();
    await page.locator('.status-pill--on').waitFor();
    assert.equal(await page.locator('.status-pill__count').textContent(), '1\u00a0234');
    await page.locator('.toast--ok', { hasText: 'Обновление завершено · 3 файла' }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('.brand__logo').getAttribute('alt'), 'VELMOR');
    await page.screenshot({ path: join(artifacts, 'page-ru.png') });

    // Language switch: texts change at once; the document keeps its language and title.
    await page.locator('.lang__button').click();
    await page.locator('.menu__item', { hasText: 'EN' }).click();
    await page.locator('.status-pill[aria-label="Server is online: 1,234 players"]').waitFor();
    assert.equal(await page.locator('.status-pill__count').textContent(), '1,234');
    assert.equal(await page.locator('.icon-btn--close').getAttribute('data-tip'), 'Close');
    assert.equal(await page.locator('.lang__code').textContent(), 'EN');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
    assert.equal(await page.title(), 'Velmor Launcher');

    // A tooltip follows the pointer after its delay.
    await page.locator('.icon-btn--close').hover();
    await page.locator('.tip', { hasText: 'Close' }).waitFor();

    // F5 is swallowed by the page's guards.
    assert.equal(
      await page.evaluate(() => !window.dispatchEvent(new KeyboardEvent('keydown', { key: 'F5', cancelable: true }))),
      true,
    );
    await page.locator('.stage__hero').hover();
    await page.screenshot({ path: join(artifacts, 'page-en.png') });

    // A narrower window refits the link row: the links that do not fit move to the "more" menu.
    const visible = () => page.locator('.nav > .nav__link:not(.nav__link--more)').count();
    assert.equal(await visible(), 5);
    await page.setViewportSize({ width: 900, height: 700 });
    await page.locator('.nav__link--more').waitFor();
    const shown = await visible();
    assert.ok(shown > 0 && shown < 5, 'links in the row: ' + shown);
    await page.locator('.nav__link--more').click();
    assert.equal(await page.locator('.nav__more .menu__item').count(), 5 - shown);
    // A press on the stage, found by its laid-out box, closes the menu at once.
    await page.locator('.stage__hero').click();
    await page.locator('.nav__more .menu').waitFor({ state: 'detached' });
    await page.setViewportSize({ width: 1220, height: 700 });
    await page.locator('.nav__link--more').waitFor({ state: 'detached' });

    // The right rail narrows at the start size and widens past 1360 px; the title bar keeps 62 px.
    const width = (sel) => page.locator(sel).evaluate((el) => el.getBoundingClientRect().width);
    assert.equal(await width('.rail'), 330);
    await page.setViewportSize({ width: 1400, height: 700 });
    assert.equal(await width('.rail'), 372);
    assert.equal(await page.locator('.titlebar').evaluate((el) => el.getBoundingClientRect().height), 62);
    assert.deepEqual(problems, []);
  } finally {
    await browser.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
  console.log('browser test passed; screenshots in ' + artifacts);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
