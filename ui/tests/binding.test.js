import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApi, errorText, formatError, isCancelled } from '../src/api/binding.js';
import { createDemoApi, demoScenario } from '../src/api/demo.js';
import { makeTranslator } from '../src/i18n/text.js';

const en = makeTranslator('en');
const ru = makeTranslator('ru');

describe('formatError', () => {
  it.each([
    [en, 'err.noSpace|1.2 GB|300.0 MB', 'Not enough room on that disk: 1.2 GB needed, 300.0 MB free'],
    [ru, 'detail.partial|12.0 MB', 'Частичное обновление, 12.0 MB'],
    [en, 'err.noSuchThing|a|b', 'err.noSuchThing|a|b'],
    [en, 'content.json is not valid JSON', 'content.json is not valid JSON'],
    [en, 'errnoSpace|1|2', 'errnoSpace|1|2'],
    [en, 'detail|x', 'detail|x'],
    [en, 'err.noSpace', 'Not enough room on that disk: {a1} needed, {a2} free'],
    [en, 'err.launchFailed|first failure|second', 'Could not start the client: first failure'],
    [en, 'err.cancelled', 'Cancelled'],
    [ru, 'err.auth.rateLimited|30', 'Слишком много попыток — повторите через 30 с'],
    [en, new Error('boom in the page'), 'boom in the page'],
    [en, { code: 1 }, '[object Object]'],
    [en, null, 'null'],
    [en, 'err.busy|extra', 'Another operation is already running'],
  ])('%#: %j', (t, value, want) => expect(formatError(t, value)).toBe(want));
});

describe('errorText and isCancelled', () => {
  it.each([
    ['err.cancelled', 'err.cancelled', true],
    ['err.cancelled|x', 'err.cancelled|x', true],
    ['Cancelled', 'Cancelled', false],
    ['отменено пользователем', 'отменено пользователем', false],
    [new Error('err.cancelled'), 'err.cancelled', true],
    [7, '7', false],
  ])('%j', (value, text, cancelled) => {
    expect(errorText(value)).toBe(text);
    expect(isCancelled(value)).toBe(cancelled);
  });
});

describe('createApi over a bridge', () => {
  const bridge = () => ({
    invoke: vi.fn((command, args) => Promise.resolve({ command, args })),
    listen: vi.fn(() => Promise.resolve(17)),
    unlisten: vi.fn(() => Promise.resolve()),
  });

  it.each([
    ['bootstrap', [], 'bootstrap', {}],
    ['saveConfig', [{ ui: {} }], 'save_config', { config: { ui: {} } }],
    ['probeGameDir', ['/g'], 'probe_game_dir', { path: '/g' }],
    ['setGameDir', ['/g'], 'set_game_dir', { dir: '/g' }],
    ['createShortcut', [true, false], 'create_shortcut', { desktop: true, startMenu: false }],
    ['checkUpdates', ['quick'], 'check_updates', { mode: 'quick' }],
    ['accountVerify', ['tk', '123456'], 'account_verify', { ticket: 'tk', code: '123456' }],
    ['accountsReorder', [['b', 'a']], 'accounts_reorder', { order: ['b', 'a'] }],
    ['accountsSelect', [['a']], 'accounts_select', { ids: ['a'] }],
    ['launchGame', ['x86', ['a', 'b']], 'launch_game', { request: { profile: 'x86', accounts: ['a', 'b'] } }],
    ['stopClients', [[]], 'stop_clients', { pids: [] }],
    ['gameSettingsWrite', [{ width: 1 }], 'game_settings_write', { settings: { width: 1 } }],
    ['minimize', [], 'window_minimize', {}],
    ['close', [], 'window_close', {}],
    ['uiReady', [], 'ui_ready', {}],
  ])('%s sends %s', async (op, args, command, want) => {
    const b = bridge();
    const { api } = createApi(b);
    await expect(api[op](...args)).resolves.toEqual({ command, args: want });
    expect(b.invoke).toHaveBeenCalledTimes(1);
  });

  it('passes a rejection on untouched', async () => {
    const b = bridge();
    b.invoke.mockImplementation(() => Promise.reject('err.busy'));
    await expect(createApi(b).api.startUpdate()).rejects.toBe('err.busy');
  });

  it('delivers progress payloads and releases by event name and id', async () => {
    const b = bridge();
    const seen = [];
    const release = await createApi(b).subscribeProgress((p) => seen.push(p));
    expect(b.listen).toHaveBeenCalledWith('update:progress', expect.any(Function));
    b.listen.mock.calls[0][1]({ event: 'update:progress', payload: { phase: 'scan' } });
    expect(seen).toEqual([{ phase: 'scan' }]);
    await release();
    expect(b.unlisten).toHaveBeenCalledWith('update:progress', 17);
  });
});

describe('createDemoApi', () => {
  it('offers every operation of the binding', () => {
    const bound = Object.keys(createApi({ invoke: () => Promise.resolve(), listen: () => 0, unlisten: () => 0 }).api);
    expect(Object.keys(createDemoApi().api).sort()).toEqual(bound.sort());
  });

  it('feeds progress subscribers through a check and an update, and stops on cancel', async () => {
    const demo = createDemoApi();
    const phases = [];
    const release = await demo.subscribeProgress((p) => phases.push(p.phase));
    const plan = await demo.invoke('check_updates', { mode: 'quick' });
    expect(plan.upToDate).toBe(false);
    expect(phases).toContain('scan');
    const result = await demo.api.startUpdate();
    expect(result.updated).toBe(plan.files);
    expect(phases).toEqual(expect.arrayContaining(['download', 'apply', 'done']));
    expect(phases.at(-1)).toBe('done');
    const again = await demo.api.checkUpdates('normal');
    expect(again.upToDate).toBe(true);
    const full = demo.api.checkUpdates('full');
    demo.api.cancelUpdate();
    await expect(full).rejects.toBe('err.cancelled');
    release();
  }, 20000);
});

describe('createDemoApi answers in the backend\'s shapes', () => {
  // Runs one call to its end with the demo's delays on a fake clock.
  const run = async (promise) => {
    const settled = promise.then((value) => ({ value }), (error) => ({ error }));
    await vi.runAllTimersAsync();
    return settled;
  };
  const keys = (value) => Object.keys(value);
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('keys of Boot, AccountView, Content, Plan, UpdateResult and Client, in order', async () => {
    const demo = createDemoApi();
    const { value: boot } = await run(demo.api.bootstrap());
    expect(keys(boot)).toEqual(['config', 'paths', 'accounts', 'selected', 'launcherVersion', 'localVersion', 'gameFound', 'installSuggestion', 'clientsRunning', 'whatsNew', 'dataNotice', 'brandMark', 'brandSite']);
    expect(keys(boot.paths)).toEqual(['gameDir', 'dataDir', 'exeDir', 'detected']);
    expect(boot.accounts.map(keys)).toEqual(boot.accounts.map(() => ['id', 'login', 'nick', 'note', 'profile', 'class', 'signedIn', 'lastUsed']));
    expect(boot.accounts.every((a) => a.lastUsed < 1e10)).toBe(true);
    const { value: content } = await run(demo.api.fetchContent());
    expect(keys(content)).toEqual(['slides', 'tiles', 'status', 'notice', 'links', 'socials']);
    expect(content.slides.map(keys)).toEqual(content.slides.map(() => ['title', 'text', 'image', 'url', 'badge', 'date']));
    expect(content.tiles.map(keys)).toEqual(content.tiles.map(() => ['title', 'text', 'image', 'icon', 'tone', 'url']));
    expect(keys(content.status)).toEqual(['online', 'players', 'label', 'stale']);
    const { value: plan } = await run(demo.api.checkUpdates('quick'));
    expect(keys(plan)).toEqual(['upToDate', 'version', 'localVersion', 'files', 'bytes', 'bytesHuman', 'delete', 'notes', 'required', 'launcher', 'sample']);
    const { value: result } = await run(demo.api.startUpdate());
    expect(keys(result)).toEqual(['updated', 'deleted', 'bytes', 'version', 'elapsedMs']);
    await run(demo.api.launchGame('x86', ['a1']));
    const { value: clients } = await run(demo.api.clientsList());
    expect(clients.map(keys)).toEqual([['pid', 'account', 'login', 'nick']]);
  });

  it('launches as the backend does: LaunchResult, StartedClient by login, signed-out accounts, limits', async () => {
    const demo = createDemoApi();
    const { value } = await run(demo.api.launchGame('x64', ['a1', 'a2']));
    expect(keys(value)).toEqual(['started', 'failed', 'challenge', 'signedOut']);
    expect(value.started.map((s) => [keys(s), s.account])).toEqual([
      [['pid', 'account', 'nick'], 'frostmage'],
      [['pid', 'account', 'nick'], 'ironwall'],
    ]);
    const { value: clients } = await run(demo.api.clientsList());
    expect(clients.map((c) => c.account)).toEqual(['a1', 'a2']);
    expect(await run(demo.api.launchGame('x64', ['a4']))).toEqual({ error: 'err.auth.revoked|nightfall' });
    const mixed = await run(demo.api.launchGame('x64', ['a3', 'a4']));
    expect([mixed.value.started.length, mixed.value.failed, mixed.value.signedOut]).toEqual([1, ['err.auth.revoked|nightfall'], ['a4']]);
    expect(await run(demo.api.launchGame('x64', ['zz']))).toEqual({ error: 'err.launchFailed|zz' });
    expect(await run(demo.api.launchGame('x64', Array(7).fill('a1')))).toEqual({ error: 'err.tooManyClients|6' });
    expect(await run(demo.api.stopClients([clients[0].pid]))).toEqual({ value: 1 });
    expect(await run(demo.api.stopClients([]))).toEqual({ value: 2 });
    expect(await run(demo.api.stopClients([]))).toEqual({ value: 0 });
  });

  it('offers a launcher update and an English configuration when the address asks', async () => {
    expect(demoScenario('?lang=en&launcher')).toEqual({ lang: 'en', launcher: true, whatsnew: false, install: false, long: false, many: false });
    expect(demoScenario('')).toEqual({ lang: 'ru', launcher: false, whatsnew: false, install: false, long: false, many: false });
    expect(demoScenario('?long').long).toBe(true);
    expect(demoScenario('?long&many').many).toBe(true);
    const demo = createDemoApi(demoScenario('?lang=en&launcher&whatsnew'));
    const { value: boot } = await run(demo.api.bootstrap());
    expect([boot.config.ui.lang, keys(boot.whatsNew)]).toEqual(['en', ['version', 'notes']]);
    expect(await run(demo.api.updateLauncher())).toEqual({ error: 'err.noLauncherUpdate' });
    const { value: plan } = await run(demo.api.checkUpdates('quick'));
    expect(keys(plan.launcher)).toEqual(['version', 'url', 'sha256', 'size', 'notes', 'required']);
    const phases = [];
    await demo.subscribeProgress((p) => phases.push(p.phase));
    expect(await run(demo.api.updateLauncher())).toEqual({ error: 'err.launcherChecksum' });
    expect(new Set(phases)).toEqual(new Set(['download']));
  });

  it('installs as the backend does: DirProbe, the folder set, the game found after the update', async () => {
    const demo = createDemoApi(demoScenario('?install'));
    const { value: boot } = await run(demo.api.bootstrap());
    expect([boot.gameFound, boot.paths.detected]).toEqual([false, true]);
    const probe = await run(demo.api.probeGameDir('  /home/player/Games '));
    expect(keys(probe.value)).toEqual(['hasClient', 'writable', 'exists', 'empty', 'free', 'path', 'gameDir', 'shared']);
    expect([probe.value.exists, probe.value.empty, probe.value.path]).toEqual([true, false, '/home/player/Games']);
    expect((await run(demo.api.probeGameDir('/usr/games'))).value.writable).toBe(false);
    expect(await run(demo.api.probeGameDir(' '))).toEqual({ error: 'err.noDir' });
    expect(await run(demo.api.setGameDir('/usr/games'))).toEqual({ error: 'err.dirReadOnly' });
    expect(await run(demo.api.setGameDir('/home/player/Games/V'))).toEqual({ value: '/home/player/Games/V' });
    expect(await run(demo.api.startUpdate())).toEqual({ error: 'err.checkFirst' });
    await run(demo.api.checkUpdates('normal'));
    await run(demo.api.startUpdate());
    expect((await run(demo.api.bootstrap())).value.gameFound).toBe(true);
    expect((await run(demo.api.probeGameDir('/home/player/Games/V'))).value.hasClient).toBe(true);
    const own = (await run(demo.api.probeGameDir('/home/player/Games/V/element'))).value;
    expect([own.hasClient, own.gameDir]).toEqual([true, '/home/player/Games/V']);
    expect((await run(demo.api.createShortcut(true, false))).value).toHaveLength(1);
    expect((await run(demo.api.relocate())).value).toBe(false);
  });

  it('signs in as the backend does: a new login gets a challenge, the code stores it, the edit keeps the login', async () => {
    const demo = createDemoApi();
    const input = { id: '', login: ' NewHero ', nick: '', class: '', note: '', profile: '', password: 'pw' };
    const { value: first } = await run(demo.api.accountSave(input));
    expect(keys(first)).toEqual(['accounts', 'challenge']);
    expect(keys(first.challenge)).toEqual(['ticket', 'reason', 'login']);
    expect(first.challenge.login).toBe('newhero');
    expect(await run(demo.api.accountVerify(first.challenge.ticket, '000000'))).toEqual({ error: 'err.auth.badCode' });
    const { value: list } = await run(demo.api.accountVerify(first.challenge.ticket, '123456'));
    const added = list.at(-1);
    expect([keys(added), added.login, added.signedIn]).toEqual([['id', 'login', 'nick', 'note', 'profile', 'class', 'signedIn', 'lastUsed'], 'newhero', true]);
    expect(await run(demo.api.accountVerify(first.challenge.ticket, '123456'))).toEqual({ error: 'err.auth.codeExpired' });
    const { value: roles } = await run(demo.api.accountRoles(added.id));
    expect(roles.map(keys)).toEqual(roles.map(() => ['id', 'name', 'class', 'level']));
    const { value: edited } = await run(demo.api.accountSave({ ...added, login: 'other', nick: ' Тень ', class: 'assassin', password: null }));
    expect(edited.accounts.at(-1)).toMatchObject({ login: 'newhero', nick: 'Тень', class: 'assassin' });
    expect(await run(demo.api.accountSave({ ...input, login: 'frostmage', password: 'wrong' }))).toEqual({ error: 'err.auth.badCredentials' });
  });

  it('keeps the game settings it was given, in the backend\'s key order', async () => {
    const demo = createDemoApi();
    const { value: read } = await run(demo.api.gameSettingsRead());
    expect(keys(read)).toEqual([
      'available', 'path', 'width', 'height', 'fullScreen', 'wideScreen', 'verticalSync', 'gamma', 'level', 'sight', 'shadow', 'waterEffect',
      'treeDetail', 'grassDetail', 'cloudDetail', 'texDetail', 'simpleTerrain', 'fullGlow', 'spaceWarp', 'sunFlare', 'scaleUi', 'soundVol', 'musicVol',
    ]);
    await run(demo.api.gameSettingsWrite({ ...read, level: 0 }));
    expect((await run(demo.api.gameSettingsRead())).value.level).toBe(0);
  });
});
