// axe-core over the main screen, its menus and every dialog of the page, in one language: the
// serious and critical violations of each state, as "rule: state: node" lines.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { makeTranslator } from '../src/i18n/text.js';

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];
const LONG = { timeout: 20000 };

async function audit(page, state) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE });
  return page.evaluate(async ([tags, state]) => {
    const { violations } = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    const out = [];
    for (const v of violations) {
      if (v.impact !== 'serious' && v.impact !== 'critical') continue;
      for (const node of v.nodes) out.push(v.id + ': ' + state + ': ' + node.target.join(' '));
    }
    return out;
  }, [TAGS, state]);
}

const settingsButton = (page, t) => page.locator(`.titlebar .icon-btn[aria-label="${t('nav.settings')}"]`);

async function closeWith(page, selector) {
  await page.keyboard.press('Escape');
  await page.locator(selector).first().waitFor({ state: 'detached' });
}

export async function accessibility(page, base, lang) {
  const t = makeTranslator(lang);
  const q = lang === 'en' ? 'lang=en' : '';
  const at = (start) => base + '?' + [start, q].filter(Boolean).join('&');
  const out = [];
  const check = async (state) => out.push(...(await audit(page, state)));

  await page.goto(at(''));
  await page.locator('.progress__status', { hasText: t('status.upToDate') }).waitFor(LONG);
  await page.locator('.hero__dot').first().waitFor();
  await check('main');
  await page.locator('.lang__button').click();
  await page.locator('.lang .menu').waitFor();
  await check('language menu');
  await page.keyboard.press('Escape');
  await page.locator('.lang .menu').waitFor({ state: 'detached' });

  // Settings: each tab, and the list of a value open.
  await settingsButton(page, t).click();
  await page.locator('.settings').waitFor();
  await check('settings');
  await page.locator('.settings .select2__button').click();
  await page.locator('.select2__list').waitFor();
  await check('settings list');
  await page.locator('.settings .select2__button').click();
  await page.locator('.select2__list').waitFor({ state: 'detached' });
  for (const tab of ['video', 'about']) {
    await page.locator('.settings .tab', { hasText: t('settings.tab.' + tab) }).click();
    await page.locator('.settings .tab--on', { hasText: t('settings.tab.' + tab) }).waitFor();
    if (tab === 'video') await page.locator('.level--master').waitFor();
    await check('settings ' + tab);
  }
  await closeWith(page, '.settings');

  // Sign-in: the form, the code step after a wrong code, the backup code, the character.
  await page.locator('.accounts__add').click();
  await page.locator('.auth').waitFor();
  await check('sign-in');
  await page.locator(`.auth input[aria-label="${t('auth.login')}"]`).fill('NewHero');
  await page.locator('.auth input[type="password"]').fill('hunter2');
  await page.keyboard.press('Enter');
  await page.locator('.otp__cell').first().and(page.locator(':focus')).waitFor(LONG);
  await page.keyboard.type('000000');
  await page.locator('.auth__box', { hasText: t('err.auth.badCode') }).waitFor(LONG);
  await check('code');
  await page.locator('.auth__link', { hasText: t('auth.toBackup') }).click();
  await page.locator('.auth__backup').waitFor();
  await check('backup code');
  await page.locator('.auth__link', { hasText: t('auth.toApp') }).click();
  await page.locator('.otp__cell').first().and(page.locator(':focus')).waitFor(LONG);
  await page.keyboard.type('123456');
  await page.locator('.dropdown__button').waitFor(LONG);
  await check('character');
  await page.locator('.dropdown__button').click();
  await page.locator('.dropdown__list').waitFor();
  await check('character list');
  await page.keyboard.press('Escape');
  await page.locator('.dropdown__list').waitFor({ state: 'detached' });
  await closeWith(page, '.auth');

  // The confirmations: verify, delete, stop.
  await page.locator('.actions__verify').click();
  await page.locator('.dialog').waitFor();
  await check('verify');
  await closeWith(page, '.dialog');
  await page.locator('.account__delete').first().click();
  await page.locator('.dialog').waitFor();
  await check('delete');
  await closeWith(page, '.dialog');
  await page.locator('.split__main:not([disabled])').click();
  await page.locator('.btn--stop').click(LONG);
  await page.locator('.dialog').waitFor();
  await check('stop');
  await closeWith(page, '.dialog');

  // No client yet: the install dialog, and the game folder field of the settings.
  await page.goto(at('install'));
  const install = page.locator('.split__main', { hasText: t('action.install') });
  await page.locator('.progress__status', { hasText: t('status.noGameShort') }).waitFor(LONG);
  await install.click();
  await page.locator('.install').waitFor();
  await check('install');
  await closeWith(page, '.install');
  await settingsButton(page, t).click();
  await page.locator('.settings .tab', { hasText: t('settings.tab.about') }).click();
  await page.locator('.settings .input--mono').waitFor();
  await check('settings about, no client');
  await closeWith(page, '.settings');

  // Long error texts that scroll in their boxes.
  await page.goto(at('long'));
  await page.locator('.toast--ok', { hasText: t('status.done') }).waitFor(LONG);
  await page.locator('.accounts__add').click();
  await page.locator(`.auth input[aria-label="${t('auth.login')}"]`).fill('someone');
  await page.locator('.auth input[type="password"]').fill('wrong');
  await page.keyboard.press('Enter');
  await page.locator('.auth__box').waitFor(LONG);
  await check('sign-in error');
  await closeWith(page, '.auth');
  await settingsButton(page, t).click();
  await page.locator('.settings .tab', { hasText: t('settings.tab.video') }).click();
  await page.locator('.settings__error').waitFor(LONG);
  await check('graphics error');
  await closeWith(page, '.settings');

  // The full-window cards.
  await page.goto(at('launcher'));
  await page.locator('.selfupd__track').waitFor();
  await check('self-update');
  await page.goto(at('whatsnew'));
  await page.locator('.selfupd__title', { hasText: t('whatsnew.title') }).waitFor();
  await check('whats new');
  return out;
}
