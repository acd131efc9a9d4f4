// The page for players who use it through a screen reader, the keyboard alone, a larger zoom or
// reduced motion, in Debian's chromium on its simulated backend, in both languages:
// - the focus never on the body after an action removes or hides the focused control (the
//   install dialog's sub-folder button, the what's-new card, Skip on the failed self-update card),
//   and Tab and Shift+Tab going round the page's ends;
// - the progress of a start-up update, an install and a launcher download heard from a live region
//   that was there before the work began;
// - every control, menu, list, tab and dialog step named, in the accessibility tree chromium gives
//   assistive technology, at 100 % and 200 %;
// - two quick Alt+ArrowDown moving a row two places;
// - at 200 % (the start size shown as 610 x 350) and 150 %, every control in view and whole when
//   focused, no box that hides its overflow scrolled by a focus, and each settings switch in view
//   with its input;
// - with reduced motion the slider staying on its slide, its arrows and dots still turning it;
// - axe-core finding nothing serious or critical at 200 %.
// The test waits for states, and moves the page's clock itself where time must pass.
import assert from 'node:assert/strict';
import { makeTranslator } from '../src/i18n/text.js';
import { accessibility } from './accessibility.mjs';
import { inChromium } from './chromium.mjs';
import { recorders } from './recorders.mjs';

const LONG = { timeout: 30000 };
const SIZES = { 100: { width: 1220, height: 700 }, 150: { width: 813, height: 467 }, 200: { width: 610, height: 350 } };

const arm = (page) => page.evaluate(() => (window.__armed = true));
async function noBodyFocus(page, what) {
  assert.deepEqual(await page.evaluate(() => window.__body.splice(0)), [], 'the focus fell to the body: ' + what);
}
const at = (page, selector) => page.waitForFunction((s) => document.activeElement?.matches(s) === true, selector);

// Walks that end with the focused control gone.
async function focusWalks(page, base, lang) {
  const t = makeTranslator(lang);
  const q = lang === 'en' ? '&lang=en' : '';

  // The sub-folder button of an occupied folder, pressed with Enter: the focus goes on to Install.
  await page.goto(base + '?install' + q);
  await page.locator('.progress__status', { hasText: t('status.noGameShort') }).waitFor(LONG);
  await arm(page);
  await page.locator('.split__main:not([aria-disabled])').focus();
  await page.keyboard.press('Enter');
  await page.locator('.install').waitFor();
  await page.locator('.install .input').fill('/home/player/Games');
  await page.locator('.install__sub').waitFor(LONG);
  await page.locator('.install__sub').focus();
  await page.keyboard.press('Enter');
  await page.locator('.install__sub').waitFor({ state: 'detached' });
  await at(page, '.install__go:not([disabled])');
  await noBodyFocus(page, 'the sub-folder button');
  await page.keyboard.press('Escape');
  await page.locator('.install').waitFor({ state: 'detached' });
  await noBodyFocus(page, 'closing the install dialog');

  // The what's-new card, closed by its button: the focus is on Play.
  await page.goto(base + '?whatsnew' + q);
  await page.locator('.selfupd__title', { hasText: t('whatsnew.title') }).waitFor();
  await arm(page);
  await at(page, '.selfupd .btn--primary');
  await page.keyboard.press('Enter');
  await page.locator('.selfupd').waitFor({ state: 'detached' });
  await at(page, '.split__main');
  await noBodyFocus(page, 'the what\'s-new card');

  // The failed self-update, skipped by the keyboard: the focus is on Play.
  await page.goto(base + '?launcher' + q);
  await page.locator('.selfupd__error').waitFor(LONG);
  await arm(page);
  await page.locator('.selfupd .btn--ghost', { hasText: t('selfupd.skip') }).focus();
  await page.keyboard.press('Enter');
  await page.locator('.selfupd').waitFor({ state: 'detached' });
  await at(page, '.split__main');
  await noBodyFocus(page, 'Skip on the self-update card');

  // Tab past the last control comes round to the first, Shift+Tab before the first to the last.
  const ends = () =>
    page.evaluate(() => {
      const list = [...document.querySelectorAll('a[href], button, input, select, textarea, [tabindex]')].filter(
        (el) => !el.disabled && el.tabIndex >= 0 && el.checkVisibility({ visibilityProperty: true }),
      );
      list.at(-1).focus();
      return [list[0].outerHTML.slice(0, 80), list.at(-1).outerHTML.slice(0, 80)];
    });
  const focusedHtml = () => page.evaluate(() => document.activeElement.outerHTML.slice(0, 80));
  const [first, last] = await ends();
  await page.keyboard.press('Tab');
  assert.equal(await focusedHtml(), first, 'Tab from the last control');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focusedHtml(), last, 'Shift+Tab from the first control');
  await noBodyFocus(page, 'Tab round the page');
}

// The progress of each kind of work reaches a live region that was there before it.
async function progressHeard(page, base, lang) {
  const t = makeTranslator(lang);
  const q = lang === 'en' ? '&lang=en' : '';
  const tenths = Array.from({ length: 11 }, (_, i) => t('status.downloaded', { n: i * 10 }));
  const downloading = (text) => tenths.includes(text);
  const heard = () => page.evaluate(() => window.__heard.splice(0));

  // The start-up update: its tenths, a few words each and never one per event, and its result.
  await page.goto(base + '?' + q.slice(1));
  await page.locator('.toast--ok', { hasText: t('status.done') }).waitFor(LONG);
  let said = await heard();
  assert.ok(said.includes(tenths[10]), 'the start-up update, heard: ' + JSON.stringify(said));
  assert.ok(said.filter(downloading).length <= tenths.length, 'one word per tenth: ' + JSON.stringify(said));
  assert.ok(said.some((text) => text.startsWith(t('status.done'))), 'its result, heard: ' + JSON.stringify(said));

  // A first install.
  await page.goto(base + '?install' + q);
  await page.locator('.progress__status', { hasText: t('status.noGameShort') }).waitFor(LONG);
  await heard();
  await page.locator('.split__main').click();
  await page.locator('.install__go:not([disabled])').waitFor(LONG);
  await page.locator('.install__go').click();
  await page.locator('.settle__dir').waitFor(LONG);
  said = await heard();
  assert.ok(said.includes(tenths[10]), 'the install, heard: ' + JSON.stringify(said));

  // The launcher's own download, read inside its card; its failure comes as an alert.
  await page.goto(base + '?launcher' + q);
  await page.locator('.selfupd__error').waitFor(LONG);
  said = await heard();
  assert.ok(said.some(downloading), 'the launcher download, heard: ' + JSON.stringify(said));
  assert.equal(await page.locator('.selfupd [role="alert"]', { hasText: t('err.launcherChecksum') }).count(), 1);
}

// The roles that must carry a name in the accessibility tree, and those found without one.
const NAMED = new Set(['button', 'menu', 'menuitem', 'listbox', 'option', 'combobox', 'tab', 'tablist', 'tabpanel', 'dialog', 'grid', 'row', 'columnheader', 'textbox', 'checkbox', 'switch', 'slider', 'spinbutton', 'progressbar', 'link', 'group']);
async function unnamed(page, state) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    return nodes
      .filter((n) => !n.ignored && NAMED.has(n.role?.value) && !(n.name?.value ?? '').trim())
      .map((n) => state + ': ' + n.role.value + ' #' + n.backendDOMNodeId);
  } finally {
    await cdp.detach();
  }
}

// Every state with a menu, a list, a tab or a dialog step, each looked at for unnamed nodes.
async function names(page, base, lang) {
  const t = makeTranslator(lang);
  const q = lang === 'en' ? '&lang=en' : '';
  const out = [];
  const look = async (state) => out.push(...(await unnamed(page, state)));
  await page.goto(base + '?' + q.slice(1));
  await page.locator('.toast--ok', { hasText: t('status.done') }).waitFor(LONG);
  await look('main');
  await page.locator('.lang__button').click();
  await page.locator('.lang .menu').waitFor();
  await look('language menu');
  await page.keyboard.press('Escape');
  await page.locator('.split__toggle').click();
  await page.locator('.split .menu').waitFor();
  await look('profile menu');
  await page.keyboard.press('Escape');
  await page.locator(`.titlebar .icon-btn[aria-label="${t('nav.settings')}"]`).click();
  for (const tab of ['general', 'video', 'about']) {
    await page.locator('.settings .tab', { hasText: t('settings.tab.' + tab) }).click();
    await page.locator('.settings .tab--on', { hasText: t('settings.tab.' + tab) }).waitFor();
    await look('settings ' + tab);
  }
  await page.keyboard.press('Escape');
  await page.locator('.settings').waitFor({ state: 'detached' });

  // The sign-in dialog's steps, each named after its own heading.
  const dialogName = () => page.locator('.auth[role="dialog"]').getAttribute('aria-label');
  await page.locator('.accounts__add').click();
  await page.locator('.auth').waitFor();
  assert.equal(await dialogName(), t('auth.titleSignIn'));
  await look('sign-in');
  await page.locator(`.auth input[aria-label="${t('auth.login')}"]`).fill('NameHero');
  await page.locator('.auth input[type="password"]').fill('hunter2');
  await page.keyboard.press('Enter');
  await page.locator('.otp__cell').first().and(page.locator(':focus')).waitFor(LONG);
  assert.equal(await dialogName(), t('auth.codeTitle'));
  await look('code');
  await page.locator('.auth__link', { hasText: t('auth.toBackup') }).click();
  await page.locator('.auth__backup').waitFor();
  assert.equal(await dialogName(), t('auth.backupTitle'));
  await page.locator('.auth__link', { hasText: t('auth.toApp') }).click();
  await page.locator('.otp__cell').first().and(page.locator(':focus')).waitFor(LONG);
  await page.keyboard.type('123456');
  await page.locator('.dropdown__button:not(.dropdown__button--loading)').waitFor(LONG);
  assert.equal(await dialogName(), t('auth.doneTitle'));
  await page.locator('.dropdown__button').click();
  await page.locator('.dropdown__list').waitFor();
  await look('character list');
  await page.keyboard.press('Escape');
  await page.locator('.dropdown__list').waitFor({ state: 'detached' });
  await page.keyboard.press('Escape');
  await page.locator('.auth').waitFor({ state: 'detached' });
  return out;
}

// Two quick Alt+ArrowDown on a row, the second pressed before the first is answered.
async function quickMoves(page, base) {
  await page.goto(base);
  await page.locator('.toast--ok').first().waitFor(LONG);
  const logins = () => page.locator('.account__text').allTextContents();
  const before = await logins();
  await page.locator('.account').first().focus();
  await page.keyboard.press('Alt+ArrowDown');
  await page.keyboard.press('Alt+ArrowDown');
  const want = [before[1], before[2], before[0], ...before.slice(3)];
  await page.waitForFunction((w) => [...document.querySelectorAll('.account__text')].map((el) => el.textContent).join() === w.join(), want);
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('.account__text')?.textContent), before[0]);
}

// In the page: each control under `scope` focused in turn; those that are then not wholly in the
// window or are cut by a box that hides its overflow, and the boxes that hide their overflow
// and yet were scrolled by a focus. The window's own scroll goes back to the top afterwards.
function focusedInView(scope) {
  const controls = [...document.querySelectorAll(scope)].filter((el) => el.tabIndex >= -1 && !el.disabled && el.checkVisibility({ visibilityProperty: true }));
  const out = [];
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  const label = (el) => el.className + ' "' + (el.getAttribute('aria-label') ?? el.textContent).trim().slice(0, 24) + '"';
  const hidden = (value) => value === 'hidden' || value === 'clip';
  const hides = (el) => (el.scrollTop > 0 && hidden(getComputedStyle(el).overflowY)) || (el.scrollLeft > 0 && hidden(getComputedStyle(el).overflowX));
  for (const el of controls) {
    el.focus({ preventScroll: false });
    if (document.activeElement !== el) continue;
    const r = el.getBoundingClientRect();
    if (r.left < -0.5 || r.top < -0.5 || r.right > vw + 0.5 || r.bottom > vh + 0.5) out.push('outside the window: ' + label(el));
    // Nothing lies over its centre (the toasts, which go by themselves, are set aside).
    const top = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    if (top && !el.contains(top) && !top.closest('.toasts, .tip')) out.push('covered by ' + top.className + ': ' + label(el));
    for (let box = el.parentElement; box && box !== document.documentElement; box = box.parentElement) {
      const s = getComputedStyle(box);
      const clips = s.overflowX !== 'visible' || s.overflowY !== 'visible';
      if (!clips) continue;
      const b = box.getBoundingClientRect();
      if (r.left < b.left - 0.5 || r.right > b.right + 0.5 || r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5) {
        out.push('cut by ' + box.className + ': ' + label(el));
        break;
      }
    }
    for (const box of document.querySelectorAll('*')) {
      if (hides(box) && !box.matches('input, textarea')) {
        out.push('scrolled with no scrollbar: ' + box.className + ' by ' + label(el));
        box.scrollTop = 0;
        box.scrollLeft = 0;
      }
    }
  }
  document.activeElement?.blur();
  for (const box of document.querySelectorAll('.window, .dialog__body')) box.scrollTop = 0;
  return out;
}

const CONTROLS = 'button, input, [role="row"], [role="tab"], a[href]';
// The switches of the open dialog, each focused: its drawn track must be in view with it.
function switchesInView() {
  const out = [];
  for (const input of document.querySelectorAll('.switch input')) {
    input.focus();
    const track = input.closest('.switch').querySelector('.switch__track').getBoundingClientRect();
    const body = input.closest('.dialog__body, .dialog').getBoundingClientRect();
    if (track.top < body.top - 0.5 || track.bottom > body.bottom + 0.5 || track.top < 0 || track.bottom > innerHeight) out.push(input.closest('.switch').textContent.trim());
  }
  return out;
}

async function zoomed(page, base, lang, size) {
  const t = makeTranslator(lang);
  const q = lang === 'en' ? 'lang=en' : '';
  const out = [];
  const check = async (state, scope = CONTROLS) => out.push(...(await page.evaluate(focusedInView, scope)).map((line) => size + ' % ' + state + ': ' + line));
  await page.setViewportSize(SIZES[size]);
  for (const start of ['', 'install', 'long&many']) {
    await page.goto(base + '?' + [start, q].filter(Boolean).join('&'));
    await page.locator('.progress__status', { hasText: start === 'install' ? t('status.noGameShort') : t('status.upToDate') }).waitFor(LONG);
    await page.locator('.hero__dot, .hero__empty').first().waitFor();
    await check('main ' + start);
    if (start !== '') continue;
    await page.locator(`.titlebar .icon-btn[aria-label="${t('nav.settings')}"]`).click();
    for (const tab of ['general', 'video', 'about']) {
      await page.locator('.settings .tab', { hasText: t('settings.tab.' + tab) }).click();
      await page.locator('.settings .tab--on', { hasText: t('settings.tab.' + tab) }).waitFor();
      if (tab === 'video') await page.locator('.level--master').waitFor(LONG);
      await check('settings ' + tab, '.settings button, .settings input:not(.switch input)');
      out.push(...(await page.evaluate(switchesInView)).map((name) => size + ' % settings ' + tab + ': switch out of view: ' + name));
    }
    await page.keyboard.press('Escape');
    await page.locator('.settings').waitFor({ state: 'detached' });
    await page.locator('.accounts__add').click();
    await page.locator('.auth').waitFor();
    await check('sign-in', '.auth button, .auth input');
    await page.keyboard.press('Escape');
    await page.locator('.auth').waitFor({ state: 'detached' });
    // Two clients in game: Stop beside Play.
    await page.locator('.account').nth(1).click({ modifiers: ['Control'] });
    await page.locator('.split__main:not([aria-disabled])').click();
    await page.locator('.btn--stop').waitFor(LONG);
    await check('playing', '.actionbar button');
  }
  await page.goto(base + '?install' + (q ? '&' + q : ''));
  await page.locator('.progress__status', { hasText: t('status.noGameShort') }).waitFor(LONG);
  await page.locator('.split__main').click();
  await page.locator('.install').waitFor();
  await page.locator('.install .input').fill('/home/player/Games');
  await page.locator('.install__sub').waitFor(LONG);
  await check('install', '.install button, .install input:not(.switch input)');
  out.push(...(await page.evaluate(switchesInView)).map((name) => size + ' % install: switch out of view: ' + name));
  await page.keyboard.press('Escape');
  await page.setViewportSize(SIZES[100]);
  return out;
}

// The text spacing that WCAG 1.4.12 asks a page to bear: the logins, characters and tile texts
// of the sample data still show whole.
async function textSpacing(page, base, lang) {
  await page.goto(base + (lang === 'en' ? '?lang=en' : ''));
  await page.locator('.toast--ok').first().waitFor(LONG);
  await page.addStyleTag({
    content: '* { line-height: 1.5 !important; letter-spacing: 0.12em !important; word-spacing: 0.16em !important; } p { margin-bottom: 2em !important; }',
  });
  // The tiles fit their texts at each render, as they would at a start with this style: a row
  // picked renders them again.
  await page.locator('.account').nth(1).click();
  await page.locator('.account--on').nth(0).and(page.locator('.account').nth(1)).waitFor();
  const cut = await page.evaluate(() =>
    [...document.querySelectorAll('.account__text, .account__nick, .accounts__cols span, .quick__title, .quick__text, .tile__label')]
      .filter((el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)
      .map((el) => el.className + ' "' + el.textContent + '"'),
  );
  assert.deepEqual(cut, [], 'cut with text spacing in ' + lang);
}

// With reduced motion asked for, the slider stays however long the clock runs; its arrows and
// dots still turn it; without, it turns.
async function reducedMotion(page, base) {
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await page.clock.install();
  await page.goto(base);
  await page.locator('.hero__dot').nth(1).waitFor(LONG);
  await page.locator('.progress').hover();
  const title = () => page.locator('.hero__title').textContent();
  const first = await title();
  await page.clock.runFor(60000);
  assert.equal(await title(), first, 'the slider turned by itself with reduced motion');
  await page.locator('.hero__arrow').last().click();
  assert.notEqual(await title(), first, 'the next arrow');
  await page.locator('.hero__dot').first().click();
  assert.equal(await title(), first, 'the first dot');
  await page.locator('.progress').hover();
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  await page.evaluate(() => document.activeElement?.blur());
  await page.clock.runFor(20000);
  assert.notEqual(await title(), first, 'without reduced motion the slider turns');
}

async function main() {
  await inChromium('velmor-reach-', recorders, async (page, base) => {
    for (const lang of ['ru', 'en']) {
      await focusWalks(page, base, lang);
      await progressHeard(page, base, lang);
      for (const size of [100, 200]) {
        await page.setViewportSize(SIZES[size]);
        assert.deepEqual(await names(page, base, lang), [], 'unnamed at ' + size + ' % in ' + lang);
      }
      await page.setViewportSize(SIZES[100]);
      for (const size of [150, 200]) assert.deepEqual(await zoomed(page, base, lang, size), [], 'zoom in ' + lang);
      await textSpacing(page, base, lang);
    }
    await quickMoves(page, base);
    await page.setViewportSize(SIZES[200]);
    for (const lang of ['ru', 'en']) assert.deepEqual(await accessibility(page, base, lang), [], 'axe at 200 % in ' + lang);
    await page.setViewportSize(SIZES[100]);
    await reducedMotion(page, base);
  });
  console.log('reach test passed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
