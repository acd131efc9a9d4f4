// The sign-in dialog against the scripted bridge: its three steps, the exact commands it sends,
// every rejection as its text, and where the password may be; then its openers in the root (add,
// edit, the launch's sign-in gate and challenge).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render } from '@testing-library/preact';
import { account, boot, bridge, deferred, plan, reject, script, settle, texts, unavailable } from './bridge.js';
import { App } from '../src/App.jsx';
import { AuthDialog, authReducer, initialAuth, recoverUrl } from '../src/screens/Auth.jsx';
import { makeTranslator } from '../src/i18n/text.js';

const ru = makeTranslator('ru');
const en = makeTranslator('en');

beforeEach(() => bridge.reset());
afterEach(() => cleanup());

const $ = (selector) => document.querySelector(selector);
const press = async (selector, index = 0) => {
  fireEvent.click(document.querySelectorAll(selector)[index]);
  await settle();
};
const title = () => $('.auth__title').textContent;
const boxes = () => [...document.querySelectorAll('.auth__box')].map((el) => [el.classList.contains('auth__box--warn') ? 'warn' : 'error', el.querySelector('span').textContent]);
const login = () => $('.auth__input[aria-label="Логин"]');
const password = () => $('input[type="password"], .auth__input[aria-label="Пароль"]');
const cells = () => [...document.querySelectorAll('.otp__cell')];
const typeCode = async (code) => {
  fireEvent.paste(cells()[0], { clipboardData: { getData: () => code } });
  await settle();
};
const signIn = async (name, secret) => {
  if (name !== null) fireEvent.input(login(), { target: { value: name } });
  password().value = secret;
  fireEvent.submit($('.auth__form'));
  await settle();
};
const challenge = (over = {}) => ({ ticket: 'T-1', reason: 'newDevice', login: 'hero', ...over });
const roles = () => [
  { id: 1, name: 'Бран', class: 'warrior', level: 87 },
  { id: 2, name: 'Тень', class: 'assassin', level: 42 },
  { id: 3, name: 'Некто', class: '', level: 1 },
];

function dialog(props = {}, handlers = {}) {
  bridge.handlers = { account_roles: roles, open_external: () => null, ...handlers };
  const calls = { accounts: vi.fn(), close: vi.fn(), verified: vi.fn() };
  render(
    <AuthDialog
      account={null}
      challenge={null}
      notice=""
      registerUrl="https://cab.example/register/"
      t={ru}
      onAccounts={calls.accounts}
      onClose={calls.close}
      onVerified={calls.verified}
      {...props}
    />,
  );
  return calls;
}

// The dialog's steps as its state record changes, without a screen.
describe('authReducer', () => {
  const challenge = { ticket: 't', reason: 'newDevice', login: 'hero' };
  const hero = { id: 'a1', login: 'hero', nick: 'Nick', class: 'mage', note: '', profile: '', signedIn: true };
  it.each([
    ['opening with a challenge', { account: hero, challenge }, [], { step: 'code', pending: challenge }],
    ['opening for a signed-in account', { account: hero }, [], { step: 'profile', login: 'hero', nick: 'Nick', cls: 'mage' }],
    ['opening for a new account', {}, [], { step: 'signin', login: '', current: null }],
    ['a challenge answered: fresh cells, app-code mode', {}, [{ type: 'set', fields: { backup: true, backupCode: '12' } }, { type: 'challenge', challenge }], { step: 'code', backup: false, backupCode: '', cellsKey: 1 }],
    ['signed in: on to the character, from the found entry\'s', { challenge }, [{ type: 'error', text: 'x' }, { type: 'signedIn', account: hero, added: true }], { step: 'profile', pending: null, error: '', added: true, current: hero, nick: 'Nick', cls: 'mage' }],
    ['a wrong code: fresh cells, the challenge kept', { challenge }, [{ type: 'codeRefused', expired: false, text: 'bad' }], { step: 'code', cellsKey: 1, pending: challenge, error: 'bad' }],
    ['an expired code: back to sign-in', { challenge }, [{ type: 'codeRefused', expired: true, text: 'late' }], { step: 'signin', pending: null, error: 'late' }],
    ['a request: busy, the error cleared', {}, [{ type: 'error', text: 'x' }, { type: 'start' }], { busy: true, error: '' }],
    ['a failed character list: empty, with its text', { account: hero }, [{ type: 'rolesLoading' }, { type: 'rolesFailed', text: 'no' }], { roles: [], rolesError: 'no' }],
    ['signed out: the sign-in form of the account', { account: hero }, [{ type: 'signedOut', account: { ...hero, signedIn: false } }], { step: 'signin', current: { ...hero, signedIn: false } }],
  ])('%s', (_, props, actions, want) => {
    const state = actions.reduce(authReducer, initialAuth(props));
    expect(state).toMatchObject(want);
  });
});

describe('sign-in step', () => {
  it.each([
    ['https://cab.example/register', 'https://cab.example/recover'],
    ['https://cab.example/register/', 'https://cab.example/recover'],
    ['https://cab.example/signup', 'https://cab.example/signup'],
    ['https://cab.example/register//', 'https://cab.example/register//'],
    ['', ''],
  ])('the recovery address beside %j is %j', (given, want) => {
    expect(recoverUrl(given)).toBe(want);
  });

  it('a new account: its badge and title, the tabs, the login focused, the links', async () => {
    dialog({ t: en });
    expect([$('.auth__badge').textContent, title(), $('.auth__lead').textContent]).toEqual(['New account', 'Sign in', 'Same login and password as in the game.']);
    expect(texts('.auth__tab')).toEqual(['Sign in', 'Register']);
    expect(document.activeElement.getAttribute('aria-label')).toBe('Login');
    expect([...document.querySelectorAll('.auth__input')].map((el) => [el.maxLength, el.getAttribute('autocomplete')])).toEqual([
      [20, 'off'], [20, 'off'],
    ]);
    await press('.auth__tab', 1);
    await press('.auth__link');
    expect(bridge.sent('open_external')).toEqual([{ url: 'https://cab.example/register/' }, { url: 'https://cab.example/recover' }]);
    expect(texts('.auth__note')).toEqual(['The password goes only to the account area — the launcher never stores it.']);
  });

  it('an existing account: welcome back, the login read-only, the password focused, no tabs; no link without an address', () => {
    dialog({ account: account('a1', { login: 'hero', signedIn: false }), registerUrl: '' });
    expect([$('.auth__badge').textContent, title()]).toEqual(['Игровой аккаунт', 'С возвращением']);
    expect([login().value, login().readOnly]).toEqual(['hero', true]);
    expect(document.activeElement).toBe(password());
    expect([$('.auth__tabs'), $('.auth__link')]).toEqual([null, null]);
  });

  it('the eye shows and hides the password', async () => {
    dialog();
    expect([password().type, $('.auth__eye').getAttribute('data-tip')]).toEqual(['password', 'Показать пароль']);
    await press('.auth__eye');
    expect([password().type, $('.auth__eye').getAttribute('data-tip')]).toEqual(['text', 'Скрыть пароль']);
  });

  it.each([
    ['no login', '  ', 'secret', 'Укажите логин'],
    ['no password', 'hero', '', 'Введите пароль'],
  ])('%s: the error and nothing sent', async (_name, name, secret, error) => {
    dialog({ notice: 'Сначала войдите в аккаунт hero' });
    expect(boxes()).toEqual([['warn', 'Сначала войдите в аккаунт hero']]);
    await signIn(name, secret);
    expect(boxes()).toEqual([['error', error]]);
    expect(bridge.calls).toEqual([]);
  });

  it('a new login in capitals: sent trimmed with the password once, stored lower-case, found, selected, on to its character', async () => {
    const list = [account('a1'), account('n7', { login: 'newhero' })];
    const calls = dialog({}, { account_save: () => ({ accounts: list, challenge: null }) });
    await signIn('  NewHero ', 'p a s s');
    expect(bridge.calls.slice(0, 2)).toEqual([
      ['account_save', { account: { id: '', login: 'NewHero', nick: '', class: '', note: '', profile: '', password: 'p a s s' } }],
      ['account_roles', { id: 'n7' }],
    ]);
    expect(calls.accounts.mock.calls).toEqual([[list, list[1]]]);
    expect([$('.auth__badge').textContent, title(), $('.auth__lead').textContent]).toEqual([
      'Готово', 'Вход выполнен', 'Аккаунт newhero добавлен. Выберите персонажа — игра будет сразу заходить на него.',
    ]);
    expect(texts('.auth__link')).toEqual(['Пропустить']);
  });

  // Add, then the login of an account the list already holds: the character step starts on that
  // account's character, and Save keeps it.
  it('a login the list already has: the step starts on its character, and saving keeps it', async () => {
    const known = account('a1', { login: 'hero', nick: 'Тень', class: 'assassin' });
    dialog({}, { account_save: () => ({ accounts: [known], challenge: null }) });
    await signIn('Hero', 'secret');
    expect($('.dropdown__button').textContent).toBe('Тень42 ур.');
    fireEvent.submit($('.auth__form'));
    await settle();
    expect(bridge.sent('account_save')[1]).toEqual({ account: { id: 'a1', login: 'hero', nick: 'Тень', class: 'assassin', note: '', profile: '', password: null } });
  });

  it.each([
    ['err.auth.badCredentials', 'Неверный логин или пароль'],
    ['err.auth.rateLimited|30', 'Слишком много попыток — повторите через 30 с'],
    ['err.auth.insecure', 'Лаунчер не отправит пароль по незащищённому соединению'],
    ['err.auth.server', 'Сервер авторизации недоступен'],
    ['err.needLogin', 'Укажите логин аккаунта'],
    ['err.auth.unheardOf|x', 'err.auth.unheardOf|x'],
    ['connection refused', 'connection refused'],
  ])('the rejection %j reads %j in the dialog; the password stays in its field for another try', async (key, text) => {
    dialog({}, { account_save: reject(key) });
    await signIn('hero', 'secret');
    expect(boxes()).toEqual([['error', text]]);
    expect(password().value).toBe('secret');
    expect(document.querySelector('.toast')).toBeNull();
  });

  // The text lives in the password field alone: through the code step and back to the form it
  // is still there; the sign-in emptying it is the only way out, besides closing.
  it('after a code request the password waits in its field alone; "sign in again" finds it; the sign-in empties it', async () => {
    const saving = deferred();
    const holders = () => [...document.querySelectorAll('input')].filter((el) => el.value === 'hunter2');
    const view = dialog({}, { account_save: saving.handler, account_verify: () => [account('h2', { login: 'hero' })], account_roles: () => [] });
    await signIn('hero', 'hunter2');
    expect([password().value, unavailable($('.auth__form .btn--primary')), unavailable($('.auth__close'))]).toEqual(['hunter2', true, true]);
    fireEvent.keyDown(document.body, { key: 'Escape' });
    fireEvent.mouseDown($('.overlay'));
    expect(view.close).not.toHaveBeenCalled();
    saving.resolve({ accounts: [], challenge: challenge() });
    await settle();
    expect(title()).toBe('Код из приложения');
    expect(holders()).toEqual([password()]);
    expect(password().closest('[hidden]')).not.toBeNull();
    expect(document.body.innerHTML).not.toContain('hunter2');
    expect([localStorage.length, sessionStorage.length]).toEqual([0, 0]);
    await press('.auth__link');
    expect([title(), login().value, password().value]).toEqual(['Вход в аккаунт', 'hero', 'hunter2']);
    fireEvent.submit($('.auth__form'));
    await settle();
    saving.resolve({ accounts: [], challenge: challenge() });
    await settle();
    expect(bridge.sent('account_save').map((a) => a.account.password)).toEqual(['hunter2', 'hunter2']);
    await typeCode('123456');
    expect(title()).toBe('Вход выполнен');
    expect(holders()).toEqual([]);
    expect(document.body.innerHTML).not.toContain('hunter2');
  });
});

describe('code step', () => {
  async function toCode(over = {}, props = {}) {
    const calls = dialog(props, { account_save: () => ({ accounts: [account('a1')], challenge: challenge(over) }), ...props.handlers });
    await signIn('Hero', 'secret');
    return calls;
  }

  it.each([
    ['newDevice', 'С этого компьютера в аккаунт hero ещё не входили. Осталось ввести код безопасности из вашего аутентификатора.'],
    ['newIp', 'Вход в аккаунт hero идёт с нового IP-адреса. Осталось ввести код безопасности из вашего аутентификатора.'],
  ])('the reason %s is told, the cells wait with the focus in the first', async (reason, lead) => {
    const calls = await toCode({ reason });
    expect([$('.auth__badge').textContent, title(), $('.auth__lead').textContent]).toEqual(['Второй шаг', 'Код из приложения', lead]);
    expect(document.activeElement).toBe(cells()[0]);
    expect($('.auth__status').textContent).toBe('Код проверится сам, как только введёте все цифры');
    expect(texts('.auth__link')).toEqual(['← Войти заново', 'Ввести резервный код']);
    expect(calls.accounts).not.toHaveBeenCalled();
  });

  it('the sixth digit verifies at once; the answer signs in as the sign-in would', async () => {
    const list = [account('a1'), account('h2', { login: 'hero' })];
    const verifying = deferred();
    const calls = await toCode({}, { handlers: { account_verify: verifying.handler } });
    await typeCode('12 34-56');
    expect(bridge.sent('account_verify')).toEqual([{ ticket: 'T-1', code: '123456' }]);
    expect($('.auth__status').textContent).toBe('Проверяем код…');
    expect(cells().every(unavailable)).toBe(true);
    verifying.resolve(list);
    await settle();
    expect(calls.accounts.mock.calls).toEqual([[list, list[1]]]);
    expect(title()).toBe('Вход выполнен');
    expect(bridge.sent('account_roles')).toEqual([{ id: 'h2' }]);
  });

  it('a wrong code: the text, empty cells marked invalid, the same ticket for the next try', async () => {
    await toCode({}, { handlers: { account_verify: reject('err.auth.badCode') } });
    await typeCode('111111');
    expect(boxes()).toEqual([['error', 'Код не подошёл']]);
    expect(cells().map((c) => c.value).join('')).toBe('');
    expect($('.otp').className).toBe('otp is-invalid');
    expect(document.activeElement).toBe(cells()[0]);
    bridge.handlers.account_verify = () => [account('h2', { login: 'hero' })];
    await typeCode('222222');
    expect(bridge.sent('account_verify')).toEqual([{ ticket: 'T-1', code: '111111' }, { ticket: 'T-1', code: '222222' }]);
    expect(title()).toBe('Вход выполнен');
  });

  it('an expired code drops the challenge and goes back to the sign-in form with the text', async () => {
    await toCode({}, { handlers: { account_verify: reject('err.auth.codeExpired') } });
    await typeCode('123456');
    expect(title()).toBe('Вход в аккаунт');
    expect(boxes()).toEqual([['error', 'Время на ввод кода вышло — войдите заново']]);
    expect(login().value).toBe('Hero');
  });

  it('backup codes: their own field, sent without blanks and hyphens; one of blanks and hyphens sends nothing', async () => {
    await toCode({}, { handlers: { account_verify: reject('err.auth.badCode') } });
    await press('.auth__link', 1);
    expect([title(), texts('.auth__link')]).toEqual(['Резервный код', ['← Войти заново', 'Ввести код из приложения']]);
    const field = $('.auth__backup');
    expect([document.activeElement, field.maxLength]).toEqual([field, 16]);
    const submit = $('.auth__form .btn--primary');
    expect(unavailable(submit)).toBe(true);
    fireEvent.input(field, { target: { value: ' - -' } });
    fireEvent.submit($('.auth__form'));
    await settle();
    expect(bridge.sent('account_verify')).toEqual([]);
    fireEvent.input(field, { target: { value: 'ab12-cd34 ef56' } });
    fireEvent.submit($('.auth__form'));
    await settle();
    expect(bridge.sent('account_verify')).toEqual([{ ticket: 'T-1', code: 'ab12cd34ef56' }]);
    expect(boxes()).toEqual([['error', 'Код не подошёл']]);
    await press('.auth__link', 1);
    expect([title(), boxes()]).toEqual(['Код из приложения', []]);
    await press('.auth__link', 0);
    expect(title()).toBe('Вход в аккаунт');
  });

  it.each([
    ['confirmed: the list, closed, the launch runs again', () => [account('a1')], ['accounts', 'close', 'verified']],
    ['expired: closed at once, no launch', reject('err.auth.codeExpired'), ['close']],
  ])("a launch's challenge %s", async (_name, handler, want) => {
    const order = [];
    bridge.handlers = { account_verify: handler };
    render(
      <AuthDialog
        account={account('a1')}
        challenge={{ ...challenge(), account: 'a1' }}
        notice=""
        registerUrl=""
        t={ru}
        onAccounts={() => order.push('accounts')}
        onClose={() => order.push('close')}
        onVerified={() => order.push('verified')}
      />,
    );
    expect(texts('.auth__link')).toEqual(['Ввести резервный код']);
    await typeCode('123456');
    expect(order).toEqual(want);
    expect(boxes()).toEqual([]);
  });
});

describe('character step', () => {
  const signedIn = account('a1', { login: 'hero', nick: 'Тень', class: 'assassin' });
  const options = () => [...document.querySelectorAll('.dropdown__option')].map((o) => o.textContent);

  it('an existing signed-in account: its characters in the answered order, the picker on its nick', async () => {
    dialog({ account: signedIn });
    await settle();
    expect(bridge.calls).toEqual([['account_roles', { id: 'a1' }]]);
    expect([$('.auth__badge').textContent, title(), $('.auth__lead').textContent]).toEqual(['Игровой аккаунт', 'Персонаж', 'Вход выполнен на этом компьютере']);
    expect($('.dropdown__button').textContent).toBe('Тень42 ур.');
    await press('.dropdown__button');
    expect(options()).toEqual(['Выбирать в игре', 'Бран87 ур.', 'Тень42 ур.', 'Некто1 ур.']);
    expect([...document.querySelectorAll('.dropdown__option')].map((o) => o.querySelectorAll('img.class-icon').length)).toEqual([0, 1, 1, 0]);
    expect(texts('.auth__link')).toEqual(['Выйти из аккаунта на этом компьютере']);
  });

  it.each([
    ['a character picked', 1, { nick: 'Бран', class: 'warrior' }],
    ['"pick in the game"', 0, { nick: '', class: '' }],
  ])('saving %s: account_save without a password, the list, closed', async (_name, option, fields) => {
    const list = [signedIn];
    const calls = dialog({ account: { ...signedIn, note: 'n', profile: 'x64' } }, { account_save: () => ({ accounts: list, challenge: null }) });
    await settle();
    await press('.dropdown__button');
    await press('.dropdown__option', option);
    fireEvent.submit($('.auth__form'));
    await settle();
    expect(bridge.sent('account_save')).toEqual([{ account: { id: 'a1', login: 'hero', ...fields, note: 'n', profile: 'x64', password: null } }]);
    expect(calls.accounts.mock.calls).toEqual([[list]]);
    expect(calls.close).toHaveBeenCalledTimes(1);
  });

  it('a stored nick no longer on the account: the warning, the placeholder, saved unchanged without a pick', async () => {
    dialog({ account: { ...signedIn, nick: 'Пропавший' } }, { account_save: () => ({ accounts: [], challenge: null }) });
    await settle();
    expect(boxes()).toEqual([['warn', 'Персонажа Пропавший на аккаунте больше нет — выберите другого.']]);
    expect($('.dropdown__button').textContent).toBe('Выберите персонажа');
    fireEvent.submit($('.auth__form'));
    await settle();
    expect(bridge.sent('account_save')[0].account).toMatchObject({ nick: 'Пропавший', class: 'assassin', password: null });
  });

  it('a failed list: its text with Retry, only "pick in the game", and Retry asks again', async () => {
    dialog({ account: signedIn }, { account_roles: reject('err.auth.revoked|hero') });
    await settle();
    expect(boxes()).toEqual([['error', 'Вход на этом компьютере отозван — войдите в аккаунт hero заново']]);
    await press('.dropdown__button');
    expect(options()).toEqual(['Выбирать в игре']);
    bridge.handlers.account_roles = roles;
    await press('.auth__box .auth__link');
    expect(bridge.sent('account_roles')).toHaveLength(2);
    expect(boxes()).toEqual([]);
  });

  it('an existing account without characters: the lead alone, no picker, no save', async () => {
    dialog({ account: signedIn }, { account_roles: () => [] });
    await settle();
    expect(texts('.auth__lead')).toEqual(['Вход выполнен на этом компьютере', 'На аккаунте пока нет персонажей. Когда создадите — выберите здесь, на кого заходить.']);
    expect([$('.dropdown'), $('.auth__form .btn--primary')]).toEqual([null, null]);
  });

  it('a new account without characters closes right after the sign-in', async () => {
    const calls = dialog({}, { account_save: () => ({ accounts: [account('n1', { login: 'hero' })], challenge: null }), account_roles: () => [] });
    await signIn('hero', 'x');
    expect(calls.close).toHaveBeenCalledTimes(1);
  });

  // The root gives the dialog a new onClose on every render, and a new translator when the
  // language changes: an answer that comes later is handled with those, not the first render's.
  it("the list's answer is handled with the latest props, and is not asked for again", async () => {
    const loading = deferred();
    const first = vi.fn();
    const later = vi.fn();
    const props = { challenge: null, notice: '', registerUrl: '', onAccounts: () => {}, onVerified: () => {} };
    bridge.handlers = { account_roles: loading.handler, account_save: () => ({ accounts: [account('n1', { login: 'hero' })], challenge: null }) };
    const view = render(<AuthDialog account={null} t={ru} onClose={first} {...props} />);
    await signIn('hero', 'x');
    view.rerender(<AuthDialog account={null} t={en} onClose={later} {...props} />);
    await settle();
    expect(bridge.sent('account_roles')).toHaveLength(1);
    loading.resolve([]);
    await settle();
    expect([first.mock.calls.length, later.mock.calls.length]).toEqual([0, 1]);

    cleanup();
    bridge.reset();
    const failing = deferred();
    bridge.handlers = { account_roles: failing.handler };
    const again = render(<AuthDialog account={signedIn} t={ru} onClose={first} {...props} />);
    await settle();
    again.rerender(<AuthDialog account={signedIn} t={en} onClose={first} {...props} />);
    await settle();
    failing.reject('err.auth.revoked|hero');
    await settle();
    expect(boxes()).toEqual([['error', 'Sign-in on this computer was revoked — sign in to hero again']]);
    expect(bridge.sent('account_roles')).toHaveLength(1);
  });

  it('while the list loads: a disabled placeholder and Save off', async () => {
    const loading = deferred();
    dialog({ account: signedIn }, { account_roles: loading.handler });
    await settle();
    expect($('.dropdown__button--loading').textContent).toBe('Загружаем персонажей…');
    expect(unavailable($('.auth__form .btn--primary'))).toBe(true);
  });

  it('Escape in the open picker closes only the list; a second one closes the dialog', async () => {
    const calls = dialog({ account: signedIn });
    await settle();
    fireEvent.keyDown($('.dropdown__button'), { key: 'Enter' });
    fireEvent.keyDown($('.dropdown__button'), { key: 'Escape' });
    expect([$('.dropdown__list'), calls.close.mock.calls.length]).toEqual([null, 0]);
    fireEvent.keyDown($('.dropdown__button'), { key: 'Escape' });
    expect(calls.close).toHaveBeenCalledTimes(1);
  });

  it('sign-out: the answer goes to the list and the dialog shows that account signed out', async () => {
    const out = { ...signedIn, signedIn: false };
    const calls = dialog({ account: signedIn }, { account_sign_out: () => [out] });
    await settle();
    await press('.auth__link--muted');
    expect(bridge.sent('account_sign_out')).toEqual([{ id: 'a1' }]);
    expect(calls.accounts.mock.calls).toEqual([[[out]]]);
    expect([title(), login().value, login().readOnly]).toEqual(['С возвращением', 'hero', true]);
  });

  it('a failed save shows its text and stays', async () => {
    const calls = dialog({ account: signedIn }, { account_save: reject('EACCES: permission denied') });
    await settle();
    fireEvent.submit($('.auth__form'));
    await settle();
    expect(boxes()).toEqual([['error', 'EACCES: permission denied']]);
    expect(calls.close).not.toHaveBeenCalled();
  });
});

describe('openers in the root', () => {
  async function start(over = {}) {
    script({ check_updates: () => plan({ upToDate: true }), account_roles: roles, ...over });
    render(<App />);
    await settle();
    bridge.reset();
  }

  it('Add opens the dialog for a new account; the new account alone becomes the selection', async () => {
    const list = [account('a1'), account('a2'), account('n3', { login: 'fresh' })];
    await start({ account_save: () => ({ accounts: list, challenge: null }) });
    await press('.accounts__add');
    expect(title()).toBe('Вход в аккаунт');
    await signIn('Fresh', 'pw');
    expect(bridge.sent('accounts_select')).toEqual([{ ids: ['n3'] }]);
    expect($('.account--on').getAttribute('data-account')).toBe('n3');
    await press('.auth__link');
    expect($('.auth')).toBeNull();
  });

  it('the edit button opens the dialog on that account', async () => {
    await start({ bootstrap: () => boot({ accounts: [account('a1'), account('a2')] }) });
    fireEvent.click(document.querySelectorAll('.account__edit')[1]);
    await settle();
    expect(bridge.sent('account_roles')).toEqual([{ id: 'a2' }]);
    expect(title()).toBe('Персонаж');
  });

  it("Play with a signed-out account opens the dialog with the gate's notice; a launch's challenge opens the code step and launches again", async () => {
    await start({
      bootstrap: () => boot({ accounts: [account('a1', { signedIn: false }), account('a2')], selected: ['a1'] }),
      launch_game: () => ({ started: [], failed: [], challenge: { ...challenge(), account: 'a2' }, signedOut: [] }),
      account_verify: () => [account('a1', { signedIn: false }), account('a2')],
    });
    await press('.split__main');
    expect(boxes()).toEqual([['warn', 'Сначала войдите в аккаунт a1']]);
    expect(bridge.sent('launch_game')).toEqual([]);
    await press('.auth__close');
    await press('.account[data-account="a2"]');
    await press('.split__main');
    expect(title()).toBe('Код из приложения');
    bridge.handlers.launch_game = () => ({ started: [{ pid: 9, account: 'a2', nick: '' }], failed: [], challenge: null, signedOut: [] });
    await typeCode('123456');
    expect($('.auth')).toBeNull();
    expect(bridge.sent('launch_game')).toEqual([{ request: { profile: 'x64', accounts: ['a2'] } }, { request: { profile: 'x64', accounts: ['a2'] } }]);
  });

  it('a press on the backdrop closes it', async () => {
    await start();
    await press('.accounts__add');
    expect($('.auth')).not.toBeNull();
    fireEvent.mouseDown($('.overlay--auth'));
    await settle();
    expect($('.auth')).toBeNull();
  });
});

// A step that replaces the control holding the focus hands it to the next step's own first
// control, never to the page's body.
describe('focus from step to step', () => {
  const focused = () => {
    const el = document.activeElement;
    if (el === $('.auth')) return 'dialog';
    return el === document.body ? 'body' : (el.getAttribute('aria-label') ?? el.className);
  };

  it('a new login: the code cells, the login again, the dialog while the characters load, then the picker', async () => {
    const loading = deferred();
    dialog({}, { account_save: () => ({ accounts: [], challenge: challenge() }), account_verify: () => [account('h2', { login: 'hero' })], account_roles: loading.handler });
    await signIn('hero', 'secret');
    expect(focused()).toBe('Цифра 1');
    await press('.auth__link');
    expect(focused()).toBe('Логин');
    fireEvent.submit($('.auth__form'));
    await settle();
    await typeCode('123456');
    expect(focused()).toBe('dialog');
    loading.resolve(roles());
    await settle();
    expect(focused()).toBe('Персонаж для входа');
  });

  it('a signed-in account: the picker once loaded; Sign out keeps the focus while it runs, then the password', async () => {
    const leaving = deferred();
    dialog({ account: account('a1', { login: 'hero', nick: 'Тень' }) }, { account_sign_out: leaving.handler });
    expect(focused()).toBe('dialog');
    await settle();
    expect(focused()).toBe('Персонаж для входа');
    $('.auth__link--muted').focus();
    await press('.auth__link--muted');
    expect([focused(), unavailable($('.auth__link--muted'))]).toEqual(['auth__link auth__link--muted', true]);
    leaving.resolve([account('a1', { login: 'hero', signedIn: false })]);
    await settle();
    expect(focused()).toBe('Пароль');
  });
});
