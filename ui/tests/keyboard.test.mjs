// Keyboard walks through the built page in Debian's chromium on its simulated backend, in both
// languages, with no pointer at all: the sign-in dialog (a new login with its code and character,
// then a login the list already holds, which keeps its character), and the accounts list (several
// accounts picked, one moved up and down, Play, the profile menu, a client stopped from its row and
// one from the action bar, an account deleted). Every action is reached by Tab, the arrows, Enter
// or Space, and the focus is never on the page's body: a recorder in the page looks at every frame
// and every change of the document. The test waits for states, never for time.
import assert from 'node:assert/strict';
import { makeTranslator } from '../src/i18n/text.js';
import { inChromium } from './chromium.mjs';
import { recorders } from './recorders.mjs';

// What has the focus: the element's class and its name.
const focused = () => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  return el.className + ' "' + (el.getAttribute('aria-label') ?? el.textContent) + '"';
};

async function walk(page, base, lang) {
  const t = makeTranslator(lang);
  await page.goto(base + (lang === 'en' ? '?lang=en' : ''));
  // The start-up update has run: Play can act.
  await page.locator('.toast--ok', { hasText: t('status.done') }).waitFor();
  await page.locator('.split__main:not([aria-disabled])').waitFor();

  const key = (k) => page.keyboard.press(k);
  const at = (selector) => page.waitForFunction((s) => document.activeElement?.matches(s) === true, selector);
  // Tab (or Shift+Tab) until the focus is on `selector`, within a bound; the focus is never lost on
  // the way.
  const tabTo = async (selector, back = false) => {
    for (let i = 0; i < 60; i += 1) {
      if (await page.evaluate((s) => document.activeElement?.matches(s) === true, selector)) return;
      await key(back ? 'Shift+Tab' : 'Tab');
    }
    throw new Error('Tab never reached ' + selector + '; the focus is on ' + (await page.evaluate(focused)));
  };
  // The focus on the button `name` of the row of `login`.
  const atButton = (login, name) =>
    page.waitForFunction(([l, n]) => {
      const el = document.activeElement;
      return el?.matches('.account__' + n) === true && el.closest('.account').querySelector('.account__text').textContent === l;
    }, [login, name]);
  const rowOf = (login) => page.locator('.account', { has: page.locator('.account__text', { hasText: new RegExp('^' + login + '$') }) });
  const focusOn = (login) => page.waitForFunction((l) => document.activeElement?.querySelector('.account__text')?.textContent === l, login);
  const selectedLogins = () => page.locator('.account[aria-selected="true"] .account__text').allTextContents();

  await key('Tab');
  await page.evaluate(() => (window.__armed = true));

  // A new login, by the keyboard alone: Add, the login and the password, a wrong code and the right
  // one, a character picked from the list, Save; the focus is back on Add.
  await tabTo('.accounts__add');
  await key('Enter');
  await at('.auth input[aria-label="' + t('auth.login') + '"]');
  await page.keyboard.type('KeyHero');
  await key('Tab');
  await at('.auth input[type="password"]');
  await page.keyboard.type('hunter2');
  await key('Enter');
  await at('.otp__cell[aria-label="' + t('auth.digit', { n: 1 }) + '"]');
  await page.keyboard.type('000000');
  await page.locator('.auth__box', { hasText: t('err.auth.badCode') }).waitFor();
  await at('.otp__cell[aria-label="' + t('auth.digit', { n: 1 }) + '"]');
  await page.keyboard.type('123456');
  await page.locator('.auth__title', { hasText: t('auth.doneTitle') }).waitFor();
  await at('.auth .dropdown__button:not(.dropdown__button--loading)');
  await key('ArrowDown');
  await page.locator('.dropdown__option').nth(1).waitFor();
  await key('ArrowDown');
  await key('Enter');
  await page.locator('.dropdown__list').waitFor({ state: 'detached' });
  await at('.auth .dropdown__button');
  const chosen = await page.locator('.auth .dropdown__button .dropdown__label').textContent();
  await tabTo('.auth__form .btn--primary');
  await key('Enter');
  await page.locator('.auth').waitFor({ state: 'detached' });
  await at('.accounts__add');
  assert.deepEqual(await selectedLogins(), ['keyhero']);
  assert.equal(await rowOf('keyhero').locator('.account__nick').textContent(), chosen);

  // The same login added again: the character step starts on its character, and Save keeps it.
  await key('Enter');
  await at('.auth input[aria-label="' + t('auth.login') + '"]');
  await page.keyboard.type('frostmage');
  await key('Tab');
  await page.keyboard.type('hunter2');
  await key('Enter');
  await at('.auth .dropdown__button:not(.dropdown__button--loading)');
  assert.equal(await page.locator('.auth .dropdown__button .dropdown__label').textContent(), 'Инейра');
  await tabTo('.auth__form .btn--primary');
  await key('Enter');
  await page.locator('.auth').waitFor({ state: 'detached' });
  await at('.accounts__add');
  assert.equal(await rowOf('frostmage').locator('.account__nick').textContent(), 'Инейра');

  // The list is one stop of Tab; Home and the arrows move in it, Enter picks one row, Shift+Down
  // adds the next, Ctrl+Space one further down.
  await tabTo('.accounts__list [role="row"]', true);
  await key('Home');
  await focusOn('frostmage');
  await key('Enter');
  await key('Shift+ArrowDown');
  await focusOn('ironwall');
  await key('ArrowDown');
  await key('Control+Space');
  await page.locator('.accounts__hint', { hasText: t('accounts.selected', { n: 3 }) }).waitFor();
  assert.deepEqual(await selectedLogins(), ['frostmage', 'ironwall', 'greenleaf']);
  // Ctrl+A takes every row, Enter one again.
  await key('Control+a');
  await page.locator('.accounts__hint', { hasText: t('accounts.selected', { n: 5 }) }).waitFor();
  await key('Enter');
  await page.locator('.accounts__hint', { hasText: t('accounts.multiHint') }).waitFor();
  assert.deepEqual(await selectedLogins(), ['greenleaf']);

  // Alt+Down and Alt+Up move the focused row, which keeps the focus; the move is said.
  await key('Alt+ArrowDown');
  await page.locator('.accounts__said', { hasText: t('accounts.moved', { name: 'greenleaf', n: 4, count: 5 }) }).waitFor();
  await focusOn('greenleaf');
  assert.deepEqual(await page.locator('.account__text').allTextContents(), ['frostmage', 'ironwall', 'nightfall', 'greenleaf', 'keyhero']);
  await key('Alt+ArrowUp');
  await page.locator('.accounts__said', { hasText: t('accounts.moved', { name: 'greenleaf', n: 3, count: 5 }) }).waitFor();
  await key('Alt+ArrowUp');
  await page.locator('.accounts__said', { hasText: t('accounts.moved', { name: 'greenleaf', n: 2, count: 5 }) }).waitFor();
  await focusOn('greenleaf');
  assert.deepEqual(await page.locator('.account__text').allTextContents(), ['frostmage', 'greenleaf', 'ironwall', 'nightfall', 'keyhero']);

  // Two accounts, then another launch profile from the menu (the focus back on its button), then
  // Play: the button keeps the focus while it starts them and once both are in game.
  await key('Home');
  await key('Enter');
  await key('Shift+ArrowDown');
  await page.locator('.split__count', { hasText: '2' }).waitFor();
  await tabTo('.split__toggle');
  await key('Enter');
  await page.locator('.split .menu').waitFor();
  // The menu opens on its first item; with two profiles, one arrow reaches the one not in use.
  await key('ArrowDown');
  await at('.split .menu__item:not(.menu__item--active)');
  await key('Enter');
  await page.locator('.split .menu').waitFor({ state: 'detached' });
  await at('.split__toggle');
  await tabTo('.split__main', true);
  await key('Enter');
  await page.locator('.toast--ok', { hasText: t('status.clientsRunning', { n: 2 }) }).waitFor();
  await page.locator('.account--playing').nth(1).waitFor();
  await page.locator('.split__main[aria-disabled="true"]', { hasText: t('action.play') }).waitFor();
  await at('.split__main');

  // A client stopped from its row: Right reaches the row's stop button, the pick list closes the
  // one ticked; once the client has ended, the focus is on the row.
  await tabTo('.accounts__list [role="row"]', true);
  await key('Home');
  await focusOn('frostmage');
  await key('ArrowRight');
  await atButton('frostmage', 'stop');
  await key('Enter');
  await page.locator('.dialog .stop-list').waitFor();
  await tabTo('.dialog .btn--primary');
  await key('Enter');
  await rowOf('frostmage').locator('.account__edit').waitFor();
  await focusOn('frostmage');

  // The last client from the action bar's stop button, confirmed with Enter: the focus goes on to
  // Play when the button goes.
  await tabTo('.btn--stop');
  await key('Enter');
  await page.locator('.dialog', { hasText: t('stop.how') }).waitFor();
  await at('.dialog .btn--primary');
  await key('Enter');
  await page.locator('.btn--stop').waitFor({ state: 'detached' });
  await at('.split__main');

  // An account deleted from its row: Right twice reaches Delete, Enter confirms; the focus is on
  // the row that took its place.
  await tabTo('.accounts__list [role="row"]', true);
  await key('Home');
  await key('ArrowDown');
  await focusOn('greenleaf');
  await key('ArrowRight');
  await key('ArrowRight');
  await atButton('greenleaf', 'delete');
  await key('Enter');
  await page.locator('.dialog', { hasText: t('accounts.deleteSafe') }).waitFor();
  await at('.dialog .btn--primary');
  await key('Enter');
  await rowOf('greenleaf').waitFor({ state: 'detached' });
  await focusOn('ironwall');

  assert.deepEqual(await page.evaluate(() => window.__body), [], 'the focus fell to the body');
}

async function main() {
  await inChromium('velmor-keys-', recorders, async (page, base) => {
    for (const lang of ['ru', 'en']) await walk(page, base, lang);
  });
  console.log('keyboard walks passed');
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
