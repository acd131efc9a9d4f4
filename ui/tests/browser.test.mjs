// Loads the built page in Debian's chromium on its simulated backend and plays whole sessions in
// both languages: start-up with the automatic update, two accounts launched and stopped, the news
// slider, the notice, a new account signed in with a confirmation code and its character, the
// settings saved and reset, a first install into a chosen folder with shortcuts; then the
// self-update and what's-new cards, the media rules of the style sheet at two window widths, the
// title bar's menus and the page's guards; tooltips on focus; the accounts card and the tiles at the
// window's start size with their texts whole and words unbroken; and a table of long and hostile texts (tiles, slides,
// logins, labels, a 2,000-character error, right-to-left texts, a hundred accounts) checked by
// layout in both languages, and the keyboard kept inside every dialog; the menus, the settings' list
// and the tooltips by keyboard alone; axe-core on the main screen and every dialog in both
// languages, which must find nothing serious or critical. Screenshots of every screen go to
// test-artifacts/ (the layout cases as after-*.png). Elements are found by their locators and
// pressed where their layout puts them; the test waits for states, never for time.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeTranslator, pluralForm } from '../src/i18n/text.js';
import { accessibility } from './accessibility.mjs';
import { inChromium } from './chromium.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const artifacts = join(here, '..', 'test-artifacts');
const LONG = { timeout: 20000 };

// Records every state of the progress row (status line, percent) as the page draws it, so the
// test can check the order of an update's phases after the fact.
function recordProgress() {
  window.__seen = [];
  new MutationObserver(() => {
    const status = document.querySelector('.progress__status')?.textContent ?? '';
    const pct = document.querySelector('.progress__pct')?.textContent ?? '';
    const last = window.__seen.at(-1);
    if (!last || last[0] !== status || last[1] !== pct) window.__seen.push([status, pct]);
  }).observe(document, { subtree: true, childList: true, characterData: true });
  // Every button that shows a spinner, measured the moment it does: the spinner's size, and
  // whether the label is whole and stays inside the button. A busy state may be short; the
  // observer sees it whatever the test is doing then.
  window.__busy = {};
  new MutationObserver(() => {
    for (const spin of document.querySelectorAll('.btn > .spinner')) {
      const button = spin.parentElement;
      const label = button.querySelector('.split__label') ?? button;
      const b = button.getBoundingClientRect();
      const s = spin.getBoundingClientRect();
      // The label's own text, wherever it sits in the button.
      const words = document.createRange();
      words.selectNodeContents(label);
      if (label === button) words.setStartAfter(spin);
      const l = words.getBoundingClientRect();
      const text = button.textContent;
      const seen = {
        spinner: [Math.round(s.width), Math.round(s.height)],
        whole: label.scrollWidth <= label.clientWidth,
        inside: s.left >= b.left && l.right <= b.right + 0.5 && s.right <= l.left + 0.5,
      };
      const before = window.__busy[text];
      window.__busy[text] = before ? { spinner: before.spinner[0] < seen.spinner[0] ? before.spinner : seen.spinner, whole: before.whole && seen.whole, inside: before.inside && seen.inside } : seen;
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}

// Texts cut without an ellipsis under the given roots. An element with text of its own that
// overflows its box must end in an ellipsis or a line clamp; inside a box that hides its overflow
// it must lie wholly within it; inside a scrolling box wholly within or wholly out of view.
function cutTexts(roots) {
  const out = [];
  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
  for (const root of document.querySelectorAll(roots)) {
    for (const el of [root, ...root.querySelectorAll('*')]) {
      if (!ownText(el) || !el.checkVisibility({ visibilityProperty: true })) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      const cs = getComputedStyle(el);
      const name = el.className + ' "' + el.textContent.slice(0, 24) + '"';
      const clamped = cs.webkitLineClamp !== 'none' && cs.webkitLineClamp !== '';
      if (el.scrollWidth > el.clientWidth + 1 && cs.textOverflow !== 'ellipsis' && !clamped) out.push('wide, no ellipsis: ' + name);
      if (el.scrollHeight > el.clientHeight + 1 && cs.overflowY === 'hidden' && !clamped) out.push('tall, no clamp: ' + name);
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        const ac = getComputedStyle(a);
        if (ac.overflowX === 'visible' && ac.overflowY === 'visible') continue;
        const b = a.getBoundingClientRect();
        const inside = r.left >= b.left - 1 && r.right <= b.right + 1 && r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
        const away = r.bottom <= b.top + 1 || r.top >= b.bottom - 1 || r.right <= b.left + 1 || r.left >= b.right - 1;
        const scrolls = /auto|scroll/.test(ac.overflowX + ac.overflowY);
        if (scrolls && away) break;
        if (!inside) {
          out.push('clipped by ' + a.className + ': ' + name);
          break;
        }
      }
    }
  }
  return out;
}

// Controls under the given selectors that a press at their centre would not reach, and news
// elements whose boxes overlap the accounts panel, the action bar or the title bar.
function covered(selectors) {
  const out = [];
  for (const el of document.querySelectorAll(selectors)) {
    if (!el.checkVisibility({ visibilityProperty: true })) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const list = el.closest('.accounts__list')?.getBoundingClientRect();
    if (list && (y < list.top || y > list.bottom)) continue;
    const hit = document.elementFromPoint(x, y);
    if (!hit || !el.contains(hit)) out.push((el.className || el.tagName) + ' "' + el.textContent.slice(0, 20) + '" under ' + (hit?.className ?? 'nothing'));
  }
  const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5;
  // What of an element shows: its box cut by every ancestor that hides its overflow.
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    let [left, top, right, bottom] = [r.left, r.top, r.right, r.bottom];
    for (let a = el.parentElement; a; a = a.parentElement) {
      const ac = getComputedStyle(a);
      if (ac.overflowX === 'visible' && ac.overflowY === 'visible') continue;
      const c = a.getBoundingClientRect();
      [left, top, right, bottom] = [Math.max(left, c.left), Math.max(top, c.top), Math.min(right, c.right), Math.min(bottom, c.bottom)];
    }
    return { left, top, right, bottom, width: right - left, height: bottom - top };
  };
  for (const news of document.querySelectorAll('.hero, .hero *, .tiles, .tiles *, .banner')) {
    const n = shown(news);
    if (n.width <= 0 || n.height <= 0) continue;
    for (const region of document.querySelectorAll('.accounts, .actionbar, .titlebar')) {
      if (overlap(n, region.getBoundingClientRect())) out.push(news.className + ' over ' + region.className);
    }
  }
  return out;
}

// Rows of the accounts list cut by its visible area.
const cutRows = () => {
  const list = document.querySelector('.accounts__list').getBoundingClientRect();
  return [...document.querySelectorAll('.account')].filter((row) => {
    const r = row.getBoundingClientRect();
    return !(r.bottom <= list.bottom + 0.5 && r.top >= list.top - 0.5) && !(r.top >= list.bottom - 0.5 || r.bottom <= list.top + 0.5);
  }).map((row) => row.dataset.account);
};

// Buttons whose icon is drawn smaller than it is asked for.
const smallIcons = () =>
  [...document.querySelectorAll('.btn svg.icon, .icon-btn svg.icon, .btn > .spinner')]
    .filter((el) => el.checkVisibility())
    .filter((el) => {
      const r = el.getBoundingClientRect();
      const want = el.classList.contains('spinner') ? 15 : Number(el.getAttribute('width'));
      return Math.round(r.width) !== want || Math.round(r.height) !== want;
    })
    .map((el) => el.parentElement.className + ' ' + el.getAttribute('class'));

// An open list or menu is opaque: its background has no transparency.
const opaque = (selector) => (el) => getComputedStyle(el).backgroundColor.startsWith('rgb(') || 'see-through ' + selector;

async function layoutHolds(page, roots, controls) {
  assert.deepEqual(await page.evaluate(cutTexts, roots), [], 'texts cut under ' + roots);
  assert.deepEqual(await page.evaluate(covered, controls), [], 'controls covered');
  assert.deepEqual(await page.evaluate(smallIcons), [], 'icons at their size');
}
const CONTROLS = '.accounts button, .accounts [role="option"], .actionbar button, .titlebar button, .hero button';
const REGIONS = '.titlebar, .banner, .hero, .rail, .actionbar';

// Finite animations (a dialog rising, a toast sliding in) are shown at their end.
const shot = (page, name) => page.screenshot({ path: join(artifacts, name + '.png'), animations: 'disabled' });
const texts = (locator) => locator.evaluateAll((els) => els.map((el) => el.textContent));
const box = (page, selector) => page.locator(selector).first().evaluate((el) => el.getBoundingClientRect().width);
const style = (page, selector, property) => page.locator(selector).first().evaluate((el, p) => getComputedStyle(el)[p], property);

async function session(page, url, lang) {
  const t = makeTranslator(lang);
  await page.goto(url);
  await page.locator('.titlebar').waitFor();
  await page.locator('.status-pill--on').waitFor();

  // Start-up runs the quick check and the automatic update; the progress shows while it works.
  await page.locator('.progress__pct').waitFor(LONG);
  await shot(page, `update-${lang}`);
  await page.locator('.toast--ok', { hasText: t('status.done') + ' · ' + pluralForm(lang, 3, 'files') }).waitFor(LONG);
  await page.locator('.progress__status', { hasText: t('status.upToDate') }).waitFor();
  const seen = await page.evaluate(() => window.__seen);
  const status = seen.map(([s]) => s);
  const first = (text) => status.findIndex((s) => s.startsWith(text));
  const order = [t('status.scanning'), t('status.downloading', { file: '' }), t('status.applying'), t('status.upToDate')].map(first);
  assert.ok(order.every((i, k) => i >= 0 && (k === 0 || i > order[k - 1])), 'phases in order: ' + JSON.stringify(status));
  assert.ok(seen.some(([, pct]) => /^([1-9]|[1-9][0-9])%$/.test(pct)), 'a percent under way: ' + JSON.stringify(seen));

  // The notice and the news.
  const notice = { ru: 'В четверг с 06:00 до 08:00 по серверу — профилактика.', en: 'Maintenance on Thursday from 06:00 to 08:00 server time.' };
  assert.equal(await page.locator('.banner__text').textContent(), notice[lang]);
  await shot(page, `main-${lang}`);
  // With the notice the rail is short: the list ends between two rows, its cells ellipsised.
  await page.locator('.hero__title').hover();
  await layoutHolds(page, REGIONS, CONTROLS);
  assert.deepEqual(await page.evaluate(cutRows), []);
  // The tiles keep their height beside the notice, their texts whole; the accounts give way.
  assert.deepEqual(await page.evaluate(tilesShown), ['92', '92']);
  assert.deepEqual(await page.evaluate(tileTextsCut), []);
  assert.ok((await page.evaluate(rowsInView)) >= 3, 'rows in view');
  // The card's own texts show whole, the hint with no tooltip over the rows.
  assert.deepEqual(await page.evaluate(footShown), footWhole(t));
  await shot(page, `after-accounts-notice-${lang}`);

  // Two accounts selected: the first one by a plain click, the second with Ctrl.
  await page.locator('.account[data-account="a1"]').click();
  await page.locator('.account[data-account="a2"]').click({ modifiers: ['Control'] });
  await page.locator('.accounts__hint', { hasText: t('accounts.selected', { n: 2 }) }).waitFor();
  assert.equal(await page.locator('.split__count').textContent(), '2');

  // Play starts both; their rows show them in game and the stop button comes.
  await page.locator('.split__main').click();
  await page.locator('.toast--ok', { hasText: t('status.clientsRunning', { n: 2 }) }).waitFor();
  await page.locator('.account--playing').nth(1).waitFor();
  assert.deepEqual(await page.evaluate((label) => window.__busy[label], t('action.starting')), { spinner: [15, 15], whole: true, inside: true });
  // Play is disabled now; its tooltip says why.
  assert.equal(await page.locator('.split__main').isDisabled(), true);
  await page.locator('.progress').hover();
  await page.locator('.split__main').hover();
  await page.locator('.tip', { hasText: t('action.alreadyPlaying') }).waitFor();
  assert.deepEqual(await page.evaluate(tipWhole), { inside: true, natural: true });
  await shot(page, `play-${lang}`);

  // The stop dialog lists both clients; stopping them clears the marks.
  await keysStay(page, '.dialog', page.locator('.btn--stop'));
  await page.locator('.btn--stop').click();
  const rows = await texts(page.locator('.stop-list__name'));
  assert.deepEqual(rows, ['Инейра (frostmage)', 'Бастион (ironwall)']);
  assert.equal((await texts(page.locator('.stop-list__pid'))).length, 2);
  await shot(page, `stop-${lang}`);
  await page.locator('.dialog .btn--primary', { hasText: t('stop.confirmN', { n: 2 }) }).click();
  await page.locator('.toast--ok', { hasText: t('stop.done') }).waitFor();
  await page.locator('.btn--stop').waitFor({ state: 'detached' });
  assert.deepEqual(await page.evaluate((label) => window.__busy[label], t('stop.closing')), { spinner: [15, 15], whole: true, inside: true });
  assert.equal(await page.locator('.account--playing').count(), 0);

  // The slider steps with its arrows while the pointer rests on it (which holds the automatic
  // advance), and advances by itself once the pointer has left.
  const dot = () => page.locator('.hero__dot').evaluateAll((els) => els.findIndex((el) => el.classList.contains('hero__dot--on')));
  await page.locator('.hero').hover();
  const at = await dot();
  await page.locator(`.hero__arrow[aria-label="${t('hero.next')}"]`).click();
  assert.equal(await dot(), (at + 1) % 3);
  await page.locator(`.hero__arrow[aria-label="${t('hero.prev')}"]`).click();
  assert.equal(await dot(), at);
  await page.locator('.progress').hover();
  await page.waitForFunction((from) => {
    const dots = [...document.querySelectorAll('.hero__dot')];
    return dots.findIndex((el) => el.classList.contains('hero__dot--on')) === (from + 1) % dots.length;
  }, at, LONG);
  await shot(page, `news-${lang}`);

  await signIn(page, t);
  await settings(page, t);
  await install(page, url + (url.includes('?') ? '&' : '?') + 'install', t);
}

// A new account: login and password, the code step (a wrong code first), the character.
async function signIn(page, t) {
  await page.locator('.accounts__add').click();
  await page.locator('.auth__title', { hasText: t('auth.titleSignIn') }).waitFor();
  const login = page.locator('.auth__input').first();
  // Focus moves to the login field once the dialog has drawn; wait for that state, not a moment.
  await page.waitForFunction((label) => document.activeElement?.getAttribute('aria-label') === label, t('auth.login'), LONG);
  assert.deepEqual(await page.locator('.auth__input').evaluateAll((els) => els.map((el) => el.spellcheck)), [false, false]);
  await login.fill('NewHero');
  await page.locator('.auth__input[type="password"]').fill('hunter2');
  await page.keyboard.press('Enter');
  await page.locator('.auth__title', { hasText: t('auth.codeTitle') }).waitFor(LONG);
  // The typed password waits in its own (hidden) field alone, and nowhere in the document.
  assert.deepEqual(
    await page.evaluate(() => [document.body.innerHTML.includes('hunter2'), [...document.querySelectorAll('input')].filter((el) => el.value === 'hunter2').map((el) => el.type)]),
    [false, ['password']],
  );
  // The digits go to the focused cell: type them once the first cell has the focus, not before.
  await page.locator('.otp__cell').first().and(page.locator(':focus')).waitFor(LONG);
  await page.keyboard.type('000000');
  await page.locator('.auth__box', { hasText: t('err.auth.badCode') }).waitFor(LONG);
  await page.locator('.otp__cell').first().and(page.locator(':focus')).waitFor();
  // The red cells still show which one has the focus.
  assert.equal(await page.locator('.otp').evaluate((row) => {
    const look = (el) => { const cs = getComputedStyle(el); return cs.borderColor + cs.boxShadow; };
    return look(row.children[0]) !== look(row.children[1]);
  }), true, 'focus shown in the code cells after a wrong code');
  await shot(page, `signin-code-${t.lang}`);
  // The backup code's field: as high as the sign-in fields, its focus shown as theirs is.
  await page.locator('.auth__link', { hasText: t('auth.toBackup') }).click();
  const backup = page.locator('.auth__backup');
  await backup.and(page.locator(':focus')).waitFor();
  const field = (focused) => backup.evaluate((el, focused) => {
    if (!focused) el.blur();
    return [Math.round(el.getBoundingClientRect().height), getComputedStyle(el).borderColor];
  }, focused);
  const [[high, ring], [, rest]] = [await field(true), await field(false)];
  assert.equal(high, 46);
  assert.notEqual(ring, rest, 'focus shown on the backup field');
  await page.locator('.auth__link', { hasText: t('auth.toApp') }).click();
  await page.locator('.otp__cell').first().and(page.locator(':focus')).waitFor();
  await page.keyboard.type('123456');
  await page.locator('.auth__title', { hasText: t('auth.doneTitle') }).waitFor(LONG);
  await page.locator('.dropdown__button').click();
  await page.locator('.dropdown__option').nth(2).waitFor();
  await page.keyboard.press('ArrowDown');
  await shot(page, `signin-character-${t.lang}`);
  await shot(page, `after-character-list-${t.lang}`);
  assert.equal(await page.locator('.dropdown__list').evaluate(opaque('.dropdown__list')), true);
  assert.equal(await page.evaluate(() => [...document.querySelectorAll('input')].some((el) => el.value === 'hunter2')), false);
  await page.keyboard.press('Enter');
  const chosen = (await page.locator('.dropdown__button .dropdown__label').textContent()) ?? '';
  assert.notEqual(chosen, '');
  await page.locator('.auth__form .btn--primary').click();
  await page.locator('.auth').waitFor({ state: 'detached' });
  const row = page.locator('.account--on');
  assert.equal(await row.locator('.account__text').textContent(), 'newhero');
  assert.equal(await row.locator('.account__nick').textContent(), chosen);
}

// The settings: a value changed and saved, seen again on reopening, the graphics, and a reset.
async function settings(page, t) {
  const gear = page.locator(`.titlebar .icon-btn[aria-label="${t('nav.settings')}"]`);
  await gear.click();
  await page.locator('.settings .tab--on', { hasText: t('settings.tab.general') }).waitFor();
  await page.locator('.settings .select2__button').click();
  assert.equal(await page.locator('.select2__list').evaluate(opaque('.select2__list')), true);
  await page.locator('.select2__item', { hasText: t('settings.afterLaunch.close') }).click();
  await shot(page, `settings-${t.lang}`);
  await page.locator('.settings__save').click();
  await page.locator('.toast--ok', { hasText: t('common.saved') }).waitFor();
  await page.locator('.settings').waitFor({ state: 'detached' });
  await gear.click();
  assert.equal(await page.locator('.settings .select2__button').textContent(), t('settings.afterLaunch.close'));
  await page.locator('.settings .tab', { hasText: t('settings.tab.video') }).click();
  const master = page.locator('.level--master');
  await master.waitFor();
  await master.locator('.slider').focus();
  await page.keyboard.press('Home');
  await page.locator('.level--master .level__value', { hasText: t('quality.off') }).waitFor();
  await shot(page, `settings-graphics-${t.lang}`);
  await page.locator('.settings .tab', { hasText: t('settings.tab.about') }).click();
  page.once('dialog', (prompt) => prompt.accept());
  await page.locator('.about__reset').click();
  await page.locator('.settings').waitFor({ state: 'detached' });
  // The defaults speak Russian.
  const ru = makeTranslator('ru');
  await page.locator(`.titlebar .icon-btn[aria-label="${ru('nav.settings')}"]`).click();
  assert.equal(await page.locator('.settings .select2__button').textContent(), ru('settings.afterLaunch.minimize'));
  await page.keyboard.press('Escape');
  await page.locator('.settings').waitFor({ state: 'detached' });
}

// No client yet: the Install button, the folder picked, an occupied folder refused until a
// sub-folder is chosen, the download, the shortcuts.
async function install(page, url, t) {
  await page.goto(url);
  const go = page.locator('.split__main', { hasText: t('action.install') });
  await go.waitFor();
  await page.locator('.progress__status', { hasText: t('status.noGameShort') }).waitFor(LONG);
  await keysStay(page, '.install', go);
  await go.click();
  const field = page.locator('.install .input');
  await page.locator('.install__lead', { hasText: t('install.size', { files: pluralForm(t.lang, 3, 'files'), size: '33.0 MB' }) }).waitFor();
  await page.locator('.install .field__row .btn').click();
  await page.waitForFunction(() => document.querySelector('.install .input')?.value === '/home/player/Games/Velmor Quorvath 1.4.2');
  // Without the focus, the field shows the end of the path: the folder being chosen.
  assert.equal(await field.evaluate(endShown), true, 'the end of the picked folder');
  // A long path typed in and left: the field shows its end once the engine has handled the blur.
  const long = '/home/player/' + 'Very long folder name/'.repeat(6) + 'Velmor';
  await field.fill(long);
  await page.keyboard.press('Tab');
  await page.waitForFunction((selector) => document.activeElement !== document.querySelector(selector), '.install .input');
  await page.waitForFunction(endShown, await field.elementHandle());
  await shot(page, `after-install-typed-${t.lang}`);
  // Two occupied folders: one whose sub-folder button is short enough to stand beside the
  // warning (the text would be squeezed to a word a line), and the one installed into.
  for (const [dir, name] of [['/home/player', 'short'], ['/home/player/Games', '']]) {
    await field.fill(dir);
    await page.locator('.install__sub', { hasText: dir + '/Velmor Quorvath 1.4.2' }).waitFor();
    assert.equal(await page.locator('.install__go').isDisabled(), true);
    await shot(page, `install-occupied${name && '-' + name}-${t.lang}`);
    await shot(page, `after-install-occupied${name && '-' + name}-${t.lang}`);
    // The warning reads as a paragraph over the sub-folder button; the whole dialog, switches and
    // buttons included, lies in the window without scrolling.
    const fit = await page.evaluate(() => {
      const dialog = document.querySelector('.install').getBoundingClientRect();
      const body = document.querySelector('.install .dialog__body');
      const note = document.querySelector('.install .note--warn');
      const text = note.querySelector(':scope > span').getBoundingClientRect();
      const sub = document.querySelector('.install__sub').getBoundingClientRect();
      return {
        inWindow: dialog.top >= 0 && dialog.bottom <= innerHeight && dialog.left >= 0 && dialog.right <= innerWidth,
        scrolls: body.scrollHeight > body.clientHeight + 1,
        paragraph: text.width >= 0.8 * (note.clientWidth - 40),
        under: sub.top >= text.bottom - 0.5 && sub.right <= note.getBoundingClientRect().right,
      };
    });
    assert.deepEqual(fit, { inWindow: true, scrolls: false, paragraph: true, under: true }, dir);
    assert.deepEqual(await page.evaluate(cutTexts, '.install'), []);
    assert.deepEqual(await page.evaluate(covered, '.install button, .install .switch'), []);
  }
  await page.locator('.install__sub').click();
  await page.locator('.install__go:not([disabled])').waitFor();
  assert.equal(await field.inputValue(), '/home/player/Games/Velmor Quorvath 1.4.2');
  assert.equal(await field.evaluate(endShown), true, 'the end of the sub-folder');
  await shot(page, `install-${t.lang}`);
  await page.locator('.install__go').click();
  await page.locator('.install').waitFor({ state: 'detached' });
  // The busy button ends by itself: the recorder measured its spinner (window.__busy, below).
  await page.locator('.progress__pct').waitFor(LONG);
  await page.locator('.toast--ok', { hasText: t('install.shortcutDone', { n: 2 }) }).waitFor(LONG);
  await page.locator('.split__main', { hasText: t('action.play') }).waitFor(LONG);
  assert.deepEqual(await page.evaluate((label) => window.__busy[label], t('action.installing')), { spinner: [15, 15], whole: true, inside: true });
  await page.locator('.selfupd').waitFor({ state: 'detached', ...LONG });
  await shot(page, `installed-${t.lang}`);
}

// The long and hostile texts of the demo's "?long" start, each case checked by layout: a tile and a
// slide of 400 characters, 50,000 slides, a notice of 400 characters, logins and nicks at their
// limits (and a word of twenty W), the Play button's busy label.
async function longTexts(page, base, lang) {
  const t = makeTranslator(lang);
  await page.goto(base + '?long' + (lang === 'en' ? '&lang=en' : ''));
  await page.locator('.hero__arrow').first().waitFor(LONG);
  await page.locator('.account').nth(5).waitFor();
  await page.locator('.tiles > :nth-child(4)').waitFor({ state: 'attached' });
  await page.locator('.toast--ok', { hasText: t('status.done') }).waitFor(LONG);
  await page.locator('.hero__title').hover();
  const cases = [
    ['news', async () => {
      await layoutHolds(page, REGIONS, CONTROLS);
      // The long texts are there, clamped (or, a word longer than the line, ellipsised): not a
      // shorter document that would pass anyway.
      const clamped = await page.locator('.quick__title, .quick__text, .hero__title, .hero__text, .banner__text').evaluateAll((els) => els.filter((el) => el.checkVisibility()).map((el) => el.scrollHeight > el.clientHeight || el.scrollWidth > el.clientWidth));
      assert.ok(clamped.length >= 4 && clamped.every(Boolean), 'clamped: ' + clamped);
      // A run of 400 letters, wider than its tile at any size: drawn at the
      // smallest size on one line that ends in an ellipsis, which both engines draw.
      const wide = await page.locator('.quick__title, .quick__text').evaluateAll((els) =>
        els.filter((el) => el.scrollWidth > el.clientWidth + 0.5).map((el) => [el.textContent.slice(0, 3), ...['whiteSpace', 'textOverflow', 'fontSize'].map((p) => getComputedStyle(el)[p])]));
      assert.deepEqual(wide, [['xxx', 'nowrap', 'ellipsis', '11px'], ['yyy', 'nowrap', 'ellipsis', '11px']]);
      // Four tiles with long texts beside the notice keep their height, and the list keeps
      // three rows in view at the start size.
      assert.deepEqual(await page.evaluate(tilesShown), ['92', '92', '92', '92']);
      assert.ok((await page.evaluate(rowsInView)) >= 3, 'rows in view');
      const dots = await page.locator('.hero__dot').count();
      assert.ok(dots > 1 && dots <= 9, 'dots: ' + dots);
      await page.locator(`.hero__arrow[aria-label="${t('hero.next')}"]`).click();
      await page.locator(`.hero__dot--on[aria-label="${t('hero.slide', { n: 2 })}"]`).waitFor();
      await page.locator(`.hero__arrow[aria-label="${t('hero.prev')}"]`).click();
      await page.locator(`.hero__arrow[aria-label="${t('hero.prev')}"]`).click();
      await page.locator(`.hero__dot--on[aria-label="${t('hero.slide', { n: 50000 })}"]`).waitFor();
      await page.locator('.hero__title').hover();
      await layoutHolds(page, '.hero', '.hero button');
    }],
    ['accounts', async () => {
      // Add and Create reach their own buttons, never a tile under them.
      await page.locator('.accounts__add').click();
      await page.locator('.auth').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('.auth').waitFor({ state: 'detached' });
      assert.deepEqual(await page.evaluate(cutRows), []);
      await page.locator('.accounts__list').evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
      await page.waitForFunction(cutRowsInPage);
      await page.locator('.hero__title').hover();
      await layoutHolds(page, '.rail', '.accounts button, .accounts [role="option"]');
    }],
    ['rtl', async () => {
      // A right-to-left nick and tile title, each cut to one line, keep their start; the tile's
      // paragraph reads right to left.
      await page.locator('.account[data-account="a7"]').scrollIntoViewIfNeeded();
      await page.waitForFunction(cutRowsInPage);
      for (const selector of ['.account[data-account="a7"] .account__nick', '.tiles > :first-child .quick__title', '.tiles > :first-child .quick__text']) {
        assert.deepEqual(await page.evaluate(startShown, selector), { direction: 'rtl', start: true }, selector);
      }
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.tiles > :first-child .quick__text')).textAlign), 'start');
      await page.locator('.hero__title').hover();
      await layoutHolds(page, '.rail', '.accounts button, .accounts [role="option"]');
    }],
    ['error-signin', async () => {
      // A 2,000-character error in the sign-in dialog: read by scrolling its box; the fields and
      // the submit button stay in view.
      await page.locator('.accounts__add').click();
      await page.locator('.auth input[aria-label="' + t('auth.login') + '"]').fill('someone');
      await page.locator('.auth input[type="password"]').fill('wrong');
      await page.keyboard.press('Enter');
      await page.locator('.auth__box').waitFor(LONG);
      await boundedText(page, '.auth__box > span', '.auth', '.auth__input, .auth .btn--primary');
      await keysStay(page, '.auth', null);
      await page.keyboard.press('Escape');
      await page.locator('.auth').waitFor({ state: 'detached' });
    }],
    ['error-graphics', async () => {
      // The same error from the game settings read: a bounded toast, its text and Try again in
      // the Graphics tab; trying again loads the tab.
      await page.locator(`.titlebar .icon-btn[aria-label="${t('nav.settings')}"]`).click();
      await page.locator('.settings .tab', { hasText: t('settings.tab.video') }).click();
      await page.locator('.toast--error').waitFor();
      await boundedText(page, '.toast--error .toast__text', '.toast--error', '.settings__retry');
      await boundedText(page, '.settings__error > span', '.settings .dialog__body', '.settings__retry, .settings__save');
      await shot(page, `after-long-error-toast-${lang}`);
      await page.locator('.settings__retry').click();
      await page.locator('.level--master').waitFor();
      await page.keyboard.press('Escape');
      await page.locator('.settings').waitFor({ state: 'detached' });
    }],
    ['keys', async () => {
      // Every dialog of this start keeps the keyboard and gives the focus back.
      await keysStay(page, '.settings', page.locator(`.titlebar .icon-btn[aria-label="${t('nav.settings')}"]`));
      await keysStay(page, '.auth', page.locator('.accounts__add'));
      await keysStay(page, '.auth', page.locator('.account[data-account="a2"] .account__edit'));
      await keysStay(page, '.dialog', page.locator('.account[data-account="a2"] .account__delete'));
      await keysStay(page, '.dialog', page.locator('.actions__verify'));
    }],
    ['play-starting', async () => {
      await page.locator('.account[data-account="a1"]').click();
      await page.locator('.split__main:not([disabled])').click();
      // The start's spinner ends by itself; the recorder measured it (window.__busy).
      await page.locator('.account--playing[data-account="a1"]').waitFor(LONG);
      assert.deepEqual(await page.evaluate((label) => window.__busy[label], t('action.starting')), { spinner: [15, 15], whole: true, inside: true });
      await keysStay(page, '.dialog', page.locator('.account[data-account="a1"] .account__stop'));
    }],
  ];
  for (const [name, check] of cases) {
    await check();
    await shot(page, `after-long-${name}-${lang}`);
  }
}

// A hundred accounts, with the sample news and with the long texts: three rows stay in view.
async function manyAccounts(page, base) {
  for (const start of ['?many', '?many&long']) {
    await page.goto(base + start);
    await page.locator('.account').nth(99).waitFor({ state: 'attached' });
    await page.locator('.tiles > :first-child').waitFor();
    await page.locator('.hero__title').hover();
    assert.ok((await page.evaluate(rowsInView)) >= 3, 'rows in view with ' + start);
    assert.deepEqual(await page.evaluate(footShown), footWhole(makeTranslator('ru')), start);
    await layoutHolds(page, '.rail', '.accounts button, .accounts [role="option"]');
    await shot(page, 'after-rows' + start.replace(/[?&]/g, '-'));
  }
}

// The same test as cutRows, as a predicate to wait on (scroll snapping may settle a frame later).
function cutRowsInPage() {
  const list = document.querySelector('.accounts__list').getBoundingClientRect();
  return [...document.querySelectorAll('.account')].every((row) => {
    const r = row.getBoundingClientRect();
    return (r.bottom <= list.bottom + 0.5 && r.top >= list.top - 0.5) || r.top >= list.bottom - 0.5 || r.bottom <= list.top + 0.5;
  });
}

// The keyboard in an open dialog: opened from `opener` with Enter, the focus goes inside; Tab and
// Shift+Tab, pressed more times than it has controls, never leave it and reach more than one of
// them; `close` (Escape unless given) closes it, and the focus is back on the opener.
const focusIn = (selector) => document.querySelector(selector)?.contains(document.activeElement) === true;
async function keysStay(page, dialog, opener, close = () => page.keyboard.press('Escape')) {
  if (opener) {
    await opener.focus();
    await page.keyboard.press('Enter');
  }
  await page.locator(dialog).first().waitFor();
  await page.waitForFunction(focusIn, dialog);
  const count = await page.locator(dialog).first().evaluate((el) => el.querySelectorAll('button, input, [tabindex]').length);
  for (const key of ['Tab', 'Shift+Tab']) {
    const seen = new Set();
    for (let i = 0; i < count + 2; i += 1) {
      await page.keyboard.press(key);
      const at = await page.evaluate((selector) => {
        const el = document.activeElement;
        return document.querySelector(selector).contains(el) ? el.className + '|' + (el.getAttribute('aria-label') ?? el.textContent) : 'outside: ' + el.className;
      }, dialog);
      assert.ok(!at.startsWith('outside'), key + ' left ' + dialog + ': ' + at);
      seen.add(at);
    }
    assert.ok(seen.size > 1 || count < 2, key + ' stays on one control of ' + dialog);
  }
  if (!close) return;
  await close();
  await page.locator(dialog).first().waitFor({ state: 'detached' });
  if (opener) assert.equal(await opener.evaluate((el) => el === document.activeElement), true, 'focus back on the opener of ' + dialog);
}

// A text that may be long: it lies inside `frame`, scrolls inside its own box (its whole text is
// there) and wraps its long runs; the controls lie inside the window, and a press at their centre
// reaches them (nothing covers them, no scrolled box hides them).
async function boundedText(page, text, frame, controls) {
  const got = await page.evaluate(([text, frame, controls]) => {
    const el = document.querySelector(text);
    const r = el.getBoundingClientRect();
    const f = document.querySelector(frame).getBoundingClientRect();
    const within = (a, b) => a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5 && a.left >= b.left - 0.5 && a.right <= b.right + 0.5;
    const view = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
    return {
      length: el.textContent.length,
      inFrame: within(r, f),
      scrolls: el.scrollHeight > el.clientHeight + 1,
      wraps: el.scrollWidth <= el.clientWidth + 1,
      controls: [...document.querySelectorAll(controls)].map((c) => {
        const b = c.getBoundingClientRect();
        const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
        return within(b, view) && c.contains(hit);
      }),
    };
  }, [text, frame, controls]);
  assert.deepEqual(got, { length: 2000, inFrame: true, scrolls: true, wraps: true, controls: got.controls.map(() => true) }, text);
  assert.ok(got.controls.length > 0, 'controls of ' + frame);
}

// Right-to-left texts take their direction from their characters: the element is right to left
// and the first character of its text lies inside its box, so a cut keeps the start.
const startShown = (selector) => {
  const el = document.querySelector(selector);
  const range = document.createRange();
  const node = [...el.childNodes].find((n) => n.nodeType === 3);
  range.setStart(node, 0);
  range.setEnd(node, 1);
  const c = range.getBoundingClientRect();
  const b = el.getBoundingClientRect();
  return { direction: getComputedStyle(el).direction, start: c.left >= b.left - 0.5 && c.right <= b.right + 0.5 && c.width > 0 };
};

// The accounts list at the start size of the window keeps at least three whole rows in view.
const rowsInView = () => {
  const list = document.querySelector('.accounts__list').getBoundingClientRect();
  return [...document.querySelectorAll('.account')].filter((row) => {
    const r = row.getBoundingClientRect();
    return r.top >= list.top - 0.5 && r.bottom <= list.bottom + 0.5;
  }).length;
};

// The tiles as they show: each one's height, marked when the rail does not show it whole.
const tilesShown = () => {
  const rail = document.querySelector('.rail').getBoundingClientRect();
  return [...document.querySelectorAll('.tiles > *')].map((tile) => {
    const r = tile.getBoundingClientRect();
    const whole = tile.checkVisibility() && r.top >= rail.top - 0.5 && r.bottom <= rail.bottom + 0.5;
    return Math.round(r.height) + (whole ? '' : ' cut');
  });
};
// The texts of the tiles that do not show whole (cut, clamped or ellipsised), and the words of
// them drawn across two lines: each word's line boxes must lie on one line, as a break inside a
// word would show a part of it with no hyphen.
const tileTextsCut = () => {
  const out = [];
  for (const el of document.querySelectorAll('.quick__title, .quick__text, .tile__label')) {
    if (el.scrollWidth > el.clientWidth + 0.5 || el.scrollHeight > el.clientHeight + 0.5) out.push(el.textContent);
    for (const node of [...el.childNodes].filter((n) => n.nodeType === 3)) {
      for (const word of node.textContent.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(node, word.index);
        range.setEnd(node, word.index + word[0].length);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.bottom)));
        if (lines.size > 1) out.push('broken: ' + word[0]);
      }
    }
  }
  return out;
};

// The foot of the accounts card: its texts, those of them that do not show whole (wider or
// taller than their box, whether ellipsised or not), and whether the hint has a tooltip (which
// would cover the rows above it).
const footShown = () => {
  const foot = document.querySelector('.accounts__foot');
  const hint = foot.querySelector('.accounts__hint');
  const own = (el) => [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
  return {
    texts: [...foot.children].map((el) => el.textContent),
    cut: [...foot.querySelectorAll('*')].filter((el) => own(el) && (el.scrollWidth > el.clientWidth + 0.5 || el.scrollHeight > el.clientHeight + 0.5)).map((el) => el.textContent),
    hintTip: hint.closest('[data-tip]') !== null || hint.querySelector('[data-tip]') !== null,
  };
};
const footWhole = (t) => ({ texts: [t('accounts.add'), t('accounts.create'), t('accounts.multiHint')], cut: [], hintTip: false });

// A text field shows the end of its value: scrolled to its right edge.
const endShown = (el) => el.scrollWidth > el.clientWidth && el.scrollLeft + el.clientWidth >= el.scrollWidth - 1;

// The shown tooltip lies 8 px or more inside the window at its own width: that of the same
// tooltip laid out where nothing limits it.
function tipWhole() {
  const tip = document.querySelector('.tip');
  const r = tip.getBoundingClientRect();
  const free = tip.cloneNode(true);
  Object.assign(free.style, { left: '0px', top: '0px', transform: 'none', visibility: 'hidden' });
  document.body.append(free);
  const w = free.getBoundingClientRect().width;
  free.remove();
  return { inside: r.left >= 7.5 && r.right <= document.documentElement.clientWidth - 7.5, natural: Math.abs(r.width - w) < 0.5 };
}

// The names of a path (the runs between its separators and spaces) that are drawn across two
// lines, and the number of lines the whole path takes.
function pathBreaks(selector) {
  const el = document.querySelector(selector);
  const broken = [];
  const lines = new Set();
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const name of node.textContent.matchAll(/[^/\\\s]+/g)) {
      const range = document.createRange();
      range.setStart(node, name.index);
      range.setEnd(node, name.index + name[0].length);
      const rows = new Set([...range.getClientRects()].filter((b) => b.width > 0).map((b) => Math.round(b.bottom)));
      rows.forEach((row) => lines.add(row));
      if (rows.size > 1) broken.push(name[0]);
    }
  }
  return { broken, lines: lines.size };
}

async function cards(page, base) {
  const ru = makeTranslator('ru');
  const en = makeTranslator('en');

  // A newer launcher: its card opens at once and shows the download, which fails its checksum in
  // the simulated backend; Skip leaves the game update to the action bar.
  await page.goto(base + '?launcher');
  await page.locator('.selfupd__track').waitFor();
  await page.locator('.selfupd__bytes', { hasText: /^(?!0%)/ }).waitFor(LONG);
  await shot(page, 'selfupdate-ru');
  await page.locator('.selfupd__error', { hasText: ru('err.launcherChecksum') }).waitFor(LONG);
  await shot(page, 'selfupdate-error-ru');
  await keysStay(page, '.selfupd', null, null);
  await page.locator('.selfupd .btn--ghost', { hasText: ru('selfupd.skip') }).click();
  await page.locator('.selfupd').waitFor({ state: 'detached' });
  await page.locator('.actions__update').waitFor();

  // The first start after a launcher update, in English.
  await page.goto(base + '?whatsnew&lang=en');
  await page.locator('.selfupd__title', { hasText: en('whatsnew.title') }).waitFor();
  await shot(page, 'whatsnew-en');
  await keysStay(page, '.selfupd', null, null);
  await page.locator('.selfupd .btn--primary', { hasText: en('whatsnew.ok') }).click();
  await page.locator('.selfupd').waitFor({ state: 'detached' });
}

// Every media rule of the style sheet at the start width and past 1360 px.
async function mediaRules(page) {
  const sizes = { 1220: { rail: 330, pad: '16px', play: 148 }, 1400: { rail: 372, pad: '22px', play: 158 } };
  for (const [width, want] of Object.entries(sizes)) {
    await page.setViewportSize({ width: Number(width), height: 700 });
    assert.equal(await box(page, '.rail'), want.rail, 'rail at ' + width);
    assert.equal(await style(page, '.actions__verify', 'paddingLeft'), want.pad, 'large button at ' + width);
    assert.equal(await style(page, '.split__main', 'paddingLeft'), want.pad, 'Play at ' + width);
    assert.equal(await box(page, '.split--menu .split__main'), want.play, 'Play main part at ' + width);
    assert.equal(await style(page, '.accounts__add', 'paddingLeft'), '14px', 'small button at ' + width);
    assert.equal(await page.locator('.titlebar').evaluate((el) => el.getBoundingClientRect().height), 62);
    for (const [motion, duration, transition] of [['reduce', '1e-05s', '5e-05s'], ['no-preference', '2.4s', '0.12s']]) {
      await page.emulateMedia({ reducedMotion: motion });
      assert.equal(await style(page, '.status-pill__dot', 'animationDuration'), duration, motion + ' at ' + width);
      assert.equal((await style(page, '.actions__verify', 'transitionDuration')).split(', ')[0], transition, motion + ' at ' + width);
    }
  }
  await page.setViewportSize({ width: 1220, height: 700 });
}

async function titleBar(page, base) {
  await page.goto(base);
  await page.locator('.status-pill--on').waitFor();
  assert.equal(await page.locator('.status-pill__count').textContent(), '1\u00a0234');
  assert.equal(await page.locator('.brand__logo').getAttribute('alt'), 'VELMOR');

  // Language switch: texts change at once; the document keeps its language and title.
  await page.locator('.lang__button').click();
  await page.locator('.menu__item', { hasText: 'EN' }).click();
  await page.locator('.status-pill[aria-label="Server is online: 1,234 players"]').waitFor();
  assert.equal(await page.locator('.status-pill__count').textContent(), '1,234');
  assert.equal(await page.locator('.icon-btn--close').getAttribute('data-tip'), 'Close');
  assert.equal(await page.locator('.lang__code').textContent(), 'EN');
  assert.equal(await page.locator('.accounts__title').textContent(), 'Game accounts');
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
  await page.locator('.hero__scrim').click();
  await page.locator('.nav__more .menu').waitFor({ state: 'detached' });
  // The same for the language menu.
  await page.locator('.lang__button').click();
  await page.locator('.lang .menu').waitFor();
  assert.equal(await page.locator('.lang .menu').evaluate(opaque('.menu')), true);
  await page.locator('.progress__track').click();
  await page.locator('.lang .menu').waitFor({ state: 'detached' });
  await page.setViewportSize({ width: 1220, height: 700 });
  await page.locator('.nav__link--more').waitFor({ state: 'detached' });
}

// The keyboard alone through the title bar's and the Play button's menus and the settings' list:
// each opens on an item, its arrows move round it, Escape closes it with the focus back on its
// button, as a choice does, and the focus leaving closes it. A tooltip shown by Tab, and the
// status pill's, go on Escape with the focus kept.
const focusedText = () => {
  const el = document.activeElement;
  return el === document.body ? 'body' : el.getAttribute('aria-label') ?? el.textContent;
};
async function keyboardMenus(page, base) {
  const t = makeTranslator('ru');
  const en = makeTranslator('en');
  await page.goto(base);
  await page.locator('.status-pill--on').waitFor();
  const at = () => page.evaluate(focusedText);
  // `button` opens `menu` by `key`; the items are then walked by the arrows.
  const opens = async (button, menu, key, first) => {
    await button.focus();
    await page.keyboard.press(key);
    await page.locator(menu).waitFor();
    assert.equal(await at(), first, 'opened by ' + key);
  };
  const closed = async (button, menu) => {
    await page.locator(menu).waitFor({ state: 'detached' });
    assert.equal(await button.evaluate((el) => el === document.activeElement), true, 'focus back on the button of ' + menu);
  };

  const lang = page.locator('.lang__button');
  await opens(lang, '.lang .menu', 'Enter', 'RU');
  for (const [key, want] of [['ArrowDown', 'EN'], ['ArrowDown', 'RU'], ['End', 'EN'], ['Home', 'RU'], ['ArrowUp', 'EN']]) {
    await page.keyboard.press(key);
    assert.equal(await at(), want, key);
  }
  await page.keyboard.press('Escape');
  await closed(lang, '.lang .menu');
  await opens(lang, '.lang .menu', 'ArrowUp', 'EN');
  await page.keyboard.press('Enter');
  await closed(lang, '.lang .menu');
  await page.locator('.accounts__title', { hasText: en('accounts.title') }).waitFor();
  await opens(lang, '.lang .menu', 'Space', 'RU');
  await page.keyboard.press('Enter');
  await closed(lang, '.lang .menu');
  await page.locator('.accounts__title', { hasText: t('accounts.title') }).waitFor();
  // Tab leaves the menu for the control after its button, and the menu goes.
  await opens(lang, '.lang .menu', 'ArrowDown', 'RU');
  await page.keyboard.press('Tab');
  await page.locator('.lang .menu').waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.matches('.titlebar__tools .icon-btn')), true, 'Tab from the menu: ' + (await at()));

  // A tooltip that Tab showed goes on Escape; the focus stays.
  await lang.focus();
  await page.keyboard.press('Shift+Tab');
  await page.locator('.status-pill:focus .status-pill__tip').waitFor({ state: 'visible' });
  await page.keyboard.press('Escape');
  await page.locator('.status-pill:focus .status-pill__tip').waitFor({ state: 'hidden' });
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.locator('.tip').waitFor();
  const tipped = await at();
  await page.keyboard.press('Escape');
  await page.locator('.tip').waitFor({ state: 'detached' });
  assert.equal(await at(), tipped);

  // The launch profiles: the choice names the button, which keeps the focus.
  const toggle = page.locator('.split__toggle');
  await page.locator('.split__toggle:not([disabled], [aria-disabled="true"])').waitFor(LONG);
  await opens(toggle, '.split .menu', 'ArrowDown', 'Запуск X32');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await closed(toggle, '.split .menu');
  assert.equal(await toggle.getAttribute('aria-label'), 'Профиль запуска: Запуск X64');
  await opens(toggle, '.split .menu', 'ArrowUp', 'Запуск X64');
  await page.keyboard.press('Escape');
  await closed(toggle, '.split .menu');

  // The links that do not fit, in a narrower window.
  await page.setViewportSize({ width: 900, height: 700 });
  const more = page.locator('.nav__link--more');
  await more.waitFor();
  const first = await page.locator('.nav__ruler > *').nth(await page.locator('.nav > .nav__link:not(.nav__link--more)').count()).textContent();
  await opens(more, '.nav__more .menu', 'Enter', first);
  await page.keyboard.press('Escape');
  await closed(more, '.nav__more .menu');
  await page.setViewportSize({ width: 1220, height: 700 });
  await more.waitFor({ state: 'detached' });

  // The settings' list: it opens on the chosen value; a choice keeps the focus on its button, which
  // reads its name and its value. Escape in the open list closes the list and the dialog.
  await page.locator(`.titlebar .icon-btn[aria-label="${t('nav.settings')}"]`).click();
  const select = page.locator('.settings .select2__button');
  await opens(select, '.select2__list', 'Enter', t('settings.afterLaunch.minimize'));
  await page.keyboard.press('ArrowDown');
  assert.equal(await at(), t('settings.afterLaunch.close'));
  await page.keyboard.press('Enter');
  await closed(select, '.select2__list');
  assert.equal(await select.getAttribute('aria-label'), t('settings.afterLaunch') + ': ' + t('settings.afterLaunch.close'));
  await opens(select, '.select2__list', 'ArrowDown', t('settings.afterLaunch.close'));
  await page.keyboard.press('Escape');
  await page.locator('.settings').waitFor({ state: 'detached' });
  // The quality sliders read their word.
  await page.locator(`.titlebar .icon-btn[aria-label="${t('nav.settings')}"]`).click();
  await page.locator('.settings .tab', { hasText: t('settings.tab.video') }).click();
  const master = page.locator('.level--master');
  await master.locator('.slider').focus();
  await page.keyboard.press('End');
  await master.locator('.level__value', { hasText: t('quality.max') }).waitFor();
  assert.equal(await master.locator('.slider').getAttribute('aria-valuetext'), t('quality.max'));
  await page.keyboard.press('Escape');
  await page.locator('.settings').waitFor({ state: 'detached' });
}

// Tooltips on focus come with the keyboard's Tab only: a dialog opens without one, and the focus it
// gives back to its opener as it closes, by Escape or by its close button, shows none. The page's
// clock is the test's here, so the tooltips' delay passes when the test moves it on; it runs last,
// as the clock stays the test's for the rest of the session.
async function focusTips(page, base) {
  const t = makeTranslator('ru');
  await page.clock.install();
  await page.goto(base);
  const until = async (locator, state = 'attached') => {
    for (let i = 0; i < 400; i += 1) {
      if ((await locator.count()) > 0 === (state === 'attached')) return;
      await page.clock.runFor(250);
    }
    throw new Error('never ' + state + ': ' + locator);
  };
  const tips = () => texts(page.locator('.tip'));
  await until(page.locator('.status-pill--on'));
  const openers = [
    [page.locator(`.titlebar .icon-btn[aria-label="${t('nav.settings')}"]`), '.settings'],
    [page.locator('.accounts__add'), '.auth'],
  ];
  for (const [opener, dialog] of openers) {
    for (const by of ['Escape', 'button']) {
      await opener.focus();
      await page.keyboard.press('Enter');
      await until(page.locator(dialog));
      await page.clock.runFor(2000);
      assert.deepEqual(await tips(), [], dialog + ' opens');
      if (by === 'Escape') await page.keyboard.press('Escape');
      else await page.locator(`${dialog} [aria-label="${t('common.close')}"]`).click();
      await until(page.locator(dialog), 'detached');
      // The pointer rests where no element has a tooltip.
      await page.locator('.hero__title').hover();
      assert.equal(await opener.evaluate((el) => el === document.activeElement), true, 'focus back from ' + dialog);
      await page.clock.runFor(2000);
      assert.deepEqual(await tips(), [], dialog + ' closed by ' + by);
    }
  }
  // Tab from the keyboard shows the tooltip of the control it reaches.
  await openers[0][0].focus();
  await page.keyboard.press('Tab');
  await page.clock.runFor(2000);
  assert.deepEqual(await tips(), [t('nav.minimize')]);

  // The focus on "Read more" holds the slider, as the pointer does; once it leaves, the slider
  // goes on. The pointer rests outside the slider.
  await page.locator('.progress').hover();
  const dot = () => page.locator('.hero__dot').evaluateAll((els) => els.findIndex((el) => el.classList.contains('hero__dot--on')));
  const more = page.locator('.hero__more');
  await until(more);
  await more.focus();
  const held = await dot();
  await page.clock.runFor(30000);
  assert.equal(await dot(), held, 'slider held by the focus');
  assert.equal(await more.evaluate((el) => el === document.activeElement), true);
  // A dot reached by Tab shows its whole ring, inside the row that clips the dots.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.deepEqual(await page.evaluate(() => {
    const el = document.activeElement;
    const r = el.getBoundingClientRect();
    const c = el.parentElement.getBoundingClientRect();
    const cs = getComputedStyle(el);
    const ring = parseFloat(cs.outlineWidth) + parseFloat(cs.outlineOffset);
    return [el.className.split(' ')[0], cs.outlineStyle, r.left - ring >= c.left && r.right + ring <= c.right && r.top - ring >= c.top && r.bottom + ring <= c.bottom];
  }), ['hero__dot', 'solid', true]);
  await openers[0][0].focus();
  await page.clock.runFor(9000);
  assert.notEqual(await dot(), held, 'slider going on');

  // The move card, held by the clock, breaks a long path after its separators only.
  await page.goto(base + '?install');
  const go = page.locator('.split__main', { hasText: t('action.install') });
  await until(page.locator('.progress__status', { hasText: t('status.noGameShort') }));
  await go.click();
  const folder = '/home/player/Games/' + 'VelmorQuorvathClients/'.repeat(3) + 'Velmor Quorvath 1.4.2';
  await page.locator('.install .input').fill(folder);
  await until(page.locator('.install__go:not([disabled])'));
  await page.locator('.install__go').click();
  await until(page.locator('.settle__dir'));
  const path = await page.evaluate(pathBreaks, '.settle__dir');
  assert.deepEqual(path.broken, []);
  assert.ok(path.lines > 1, 'the path wraps: ' + path.lines);
  await shot(page, 'after-settle-path');
}

async function main() {
  mkdirSync(artifacts, { recursive: true });
  await inChromium('velmor-page-', recordProgress, async (page, base, problems) => {
    page.on('response', (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico') && problems.push(r.status() + ' ' + r.url()));
    // A navigation aborts the loads still under way on the page it leaves; that is no fault.
    page.on('requestfailed', (r) => r.failure()?.errorText !== 'net::ERR_ABORTED' && problems.push('failed ' + r.url()));

    await session(page, base, 'ru');
    await mediaRules(page);
    await session(page, base + '?lang=en', 'en');
    await longTexts(page, base, 'ru');
    await longTexts(page, base, 'en');
    await manyAccounts(page, base);
    await cards(page, base);
    await titleBar(page, base);
    await keyboardMenus(page, base);
    for (const lang of ['ru', 'en']) assert.deepEqual(await accessibility(page, base, lang), [], 'axe in ' + lang);
    await focusTips(page, base);
  });
  console.log('browser test passed; screenshots in ' + artifacts);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
