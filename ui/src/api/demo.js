// A simulated backend for working on the page in an ordinary browser: every operation of the
// binding, answered from fixed sample data after short delays, in the answer shapes of the real
// backend. A check, a download and a launcher update feed the progress subscribers as the real
// backend's ticker would. Nothing is sent anywhere.
//
// The page address can ask for a few other starts: "?lang=en" (English configured), "?launcher"
// (the sample server offers a newer launcher, whose download then fails its checksum),
// "?whatsnew" (the first start after a launcher update), "?install" (no game client yet),
// "?long" (long and hostile texts: a tile and a slide of 400 characters, 50,000 slides, long
// logins and nicks, right-to-left texts, a 2,000-character error; launches then take a few
// seconds, so their state can be looked at) and "?many" (a hundred accounts).
//
// Sample folders: "/home/player" and "/home/player/Games" hold other files, nothing under "/usr"
// can be written. New logins are asked for a confirmation code, which is "123456"; the password
// "wrong" is refused (in the long start with the long error, as is the first read of the game
// settings).
//
// The parts: the state of a start, the answering and progress machinery, the update runs, and one
// group of commands per side of the backend, put together by createDemoApi.
import samplePicture from '../assets/auth-hero.jpg';
import { COMMANDS } from './commands.js';

const DELAY_MS = 120;
const TICK_MS = 200;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const copy = (value) => JSON.parse(JSON.stringify(value));

function human(bytes) {
  if (bytes < 1024) return Math.round(bytes) + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = bytes / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return v.toFixed(1) + ' ' + units[u];
}

const sampleConfig = () => ({
  branding: {
    name: 'Velmor',
    wordmark: 'VELMOR',
    tagline: 'Quorvath',
    logo: '',
    accent: '#3ddc84',
    accentSoft: '#8bf5b8',
    background: '',
  },
  server: {
    manifestUrl: 'https://update.velmor.example/client/manifest.json',
    contentUrl: 'https://update.velmor.example/launcher/content.json',
    siteUrl: 'https://velmor.example/',
    registerUrl: 'https://cabinet.velmor.example/register',
    authUrl: 'https://cabinet.velmor.example/api/launcher',
    allowHttpAuth: false,
    headers: [],
  },
  game: {
    dir: '/home/player/Games/Velmor Quorvath 1.4.2',
    profiles: [
      { id: 'x86', label: { en: 'Launch X32', ru: 'Запуск X32' }, exe: 'element/elementclient.exe', args: 'startbypatcher', enabled: true },
      { id: 'x64', label: { en: 'Launch X64', ru: 'Запуск X64' }, exe: 'element/elementclient64.exe', args: 'startbypatcher', enabled: true },
    ],
    loginArgs: 'user:{user} pwd:{password} role:{nick}',
    extraArgs: '',
    multiDelayMs: 4000,
    maxClients: 6,
    folderName: 'Velmor Quorvath 1.4.2',
    shortcutName: 'Velmor QV 1.4.2',
  },
  update: {
    concurrency: 6,
    hashJobs: 4,
    checkOnStart: true,
    autoDownload: false,
    protect: ['launcher/**', 'element/userdata/**'],
    pruneUnknown: true,
    speedLimit: 0,
    partialFiles: true,
  },
  ui: { lang: 'ru', slideIntervalMs: 8000, reduceMotion: false, afterLaunch: 'minimize', rememberLastAccount: true },
  links: [
    { label: { en: 'Website', ru: 'Сайт' }, url: 'https://velmor.example/', icon: '' },
    { label: { en: 'Forum', ru: 'Форум' }, url: 'https://forum.velmor.example/', icon: '' },
    { label: { en: 'Account', ru: 'Личный кабинет' }, url: 'https://cabinet.velmor.example/', icon: '' },
    { label: { en: 'Support', ru: 'Поддержка' }, url: 'https://forum.velmor.example/support', icon: '' },
    { label: { en: 'Server rules', ru: 'Правила сервера' }, url: 'https://velmor.example/wiki/rules', icon: '' },
  ],
  socials: [
    { label: { en: 'VK', ru: 'ВКонтакте' }, url: 'https://vk.com/', icon: 'vk' },
    { label: { en: 'Telegram', ru: 'Telegram' }, url: 'https://telegram.org/', icon: 'telegram' },
    { label: { en: 'Discord', ru: 'Discord' }, url: 'https://discord.gg/', icon: 'discord' },
    { label: { en: 'YouTube', ru: 'YouTube' }, url: 'https://www.youtube.com/', icon: 'youtube' },
  ],
});

const sampleAccounts = () => [
  { id: 'a1', login: 'frostmage', nick: 'Инейра', note: '', profile: '', class: 'mage', signedIn: true, lastUsed: 1765800000 },
  { id: 'a2', login: 'ironwall', nick: 'Бастион', note: 'твинк', profile: '', class: 'warrior', signedIn: true, lastUsed: 0 },
  { id: 'a3', login: 'greenleaf', nick: '', note: '', profile: '', class: '', signedIn: true, lastUsed: 0 },
  { id: 'a4', login: 'nightfall', nick: 'Тень', note: '', profile: '', class: 'assassin', signedIn: false, lastUsed: 0 },
];

const sampleContent = () => ({
  slides: [
    {
      title: { ru: 'Осада Чёрной башни', en: 'Siege of the Black Tower' },
      text: { ru: 'Новая крепость открыта для гильдий.\nЗапись на осаду — до пятницы.', en: 'A new fortress is open to guilds.\nSign up for the siege until Friday.' },
      image: samplePicture,
      url: 'https://velmor.example/news/siege',
      badge: { ru: 'Событие', en: 'Event' },
      date: '12.12',
    },
    { title: { ru: 'Зимний фестиваль', en: 'Winter festival' }, text: { ru: 'Подарки каждый день до конца месяца.', en: 'Gifts every day until the end of the month.' }, image: '', url: '', badge: '', date: '20.12' },
    { title: { ru: 'Обновление 1.4.2', en: 'Update 1.4.2' }, text: '', image: '', url: 'https://velmor.example/news/1.4.2', badge: '', date: '' },
  ],
  tiles: [
    { title: { ru: 'Голосование', en: 'Vote' }, text: { ru: 'Награда за голос', en: 'A reward for your vote' }, image: '', icon: 'vote', tone: 'gold', url: 'https://velmor.example/top' },
    { title: { ru: 'Осада', en: 'Siege' }, text: '', image: samplePicture, icon: '', tone: '', url: 'https://velmor.example/news/siege' },
  ],
  status: { online: true, players: 1234, label: { en: 'Quorvath', ru: 'Квортах' }, stale: false },
  notice: { en: 'Maintenance on Thursday from 06:00 to 08:00 server time.', ru: 'В четверг с 06:00 до 08:00 по серверу — профилактика.' },
  links: [],
  socials: [],
});

const UPDATE_FILES = [
  ['element/data/models.pck', 18_874_368],
  ['element/interfaces/interfaces.pck', 6_291_456],
  ['element/elementclient.exe', 9_437_184],
];

const LAUNCHER_UPDATE = {
  version: '1.1.0',
  url: 'https://update.velmor.example/launcher/VelmorLauncher-1.1.0.exe',
  sha256: '5d41402abc4b2a76b9719d911017c592ae8b1d2f0b4cbf2b41ef7c1e3b7c0f5a',
  size: 14_680_064,
  notes: 'Новый экран обновления и быстрый запуск нескольких клиентов.',
  required: false,
};

// The start the page address asks for (see the top of this file).
export function demoScenario(search) {
  const params = new URLSearchParams(search);
  return {
    lang: params.get('lang') === 'en' ? 'en' : 'ru',
    launcher: params.has('launcher'),
    whatsnew: params.has('whatsnew'),
    install: params.has('install'),
    long: params.has('long'),
    many: params.has('many'),
  };
}

// Ordinary words up to `n` characters: the length of a long news text, without one long word.
export function longText(words, n) {
  let out = '';
  for (let i = 0; out.length < n; i += 1) out += (out ? ' ' : '') + words[i % words.length];
  return out.slice(0, n).trimEnd();
}
const LONG_RU = 'осада крепости начнётся в пятницу вечером и продлится до утра субботы для всех гильдий сервера'.split(' ');
const LONG_EN = 'the siege of the fortress starts on friday evening and lasts until saturday morning for every guild'.split(' ');
const longLocalized = (n) => ({ ru: longText(LONG_RU, n), en: longText(LONG_EN, n) });
const same = (text) => ({ ru: text, en: text });

// Right-to-left texts: a nick at its 20-character limit, a tile's title and its paragraph.
export const RTL_NICK = 'مرحبا بكم في حصار ال';
const RTL_TITLE = 'המצור על המבצר השחור מתחיל ביום שישי בערב ונמשך עד שבת בבוקר לכל הגילדות של השרת';
const RTL_TEXT = longText('يبدأ حصار القلعة مساء الجمعة ويستمر حتى صباح السبت لجميع نقابات الخادم'.split(' '), 400);

// An error as long as a system's text with a path in it can be: 2,000 characters, among them a
// run of 210 without a space.
export const LONG_ERROR = longText(
  ['/home/player/Games/' + 'Velmor_Quorvath_'.repeat(13) + '/element/userdata/systemsettings.ini:', ...LONG_EN],
  2000,
);

// The long start: texts as long as a news server may send, and logins and nicks at their limits.
function longContent() {
  const content = sampleContent();
  const slide = { title: longLocalized(400), text: longLocalized(400), image: '', url: 'https://velmor.example/news/long', badge: longLocalized(60), date: '' };
  content.slides = Array.from({ length: 50_000 }, (_, i) => (i === 0 ? slide : { ...content.slides[i % 3] }));
  content.tiles = [
    { title: same(RTL_TITLE), text: same(RTL_TEXT), image: '', icon: 'vote', tone: 'gold', url: 'https://velmor.example/top' },
    { title: longLocalized(400), text: '', image: samplePicture, icon: '', tone: '', url: 'https://velmor.example/news/siege' },
    { title: longLocalized(400), text: longLocalized(400), image: '', icon: 'ticket', tone: 'blue', url: 'https://velmor.example/promo' },
    { title: 'x'.repeat(400), text: 'y'.repeat(400), image: '', icon: 'link', tone: 'violet', url: 'https://velmor.example/ref' },
  ];
  content.notice = longLocalized(400);
  return content;
}

const longAccounts = () => [
  { id: 'a1', login: 'frostmagewinterborn1', nick: 'Инейра_Северных_Ветров', note: '', profile: '', class: 'mage', signedIn: true, lastUsed: 1765800000 },
  { id: 'a2', login: 'ironwall', nick: 'Бастион', note: '', profile: '', class: 'warrior', signedIn: true, lastUsed: 0 },
  { id: 'a3', login: 'greenleafgreenleafgr', nick: '', note: '', profile: '', class: '', signedIn: true, lastUsed: 0 },
  { id: 'a4', login: 'nightfallnightfall20', nick: 'Тень', note: '', profile: '', class: 'assassin', signedIn: false, lastUsed: 0 },
  { id: 'a5', login: 'WWWWWWWWWWWWWWWWWWWW', nick: 'ЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩЩ', note: '', profile: '', class: 'druid', signedIn: true, lastUsed: 0 },
  { id: 'a6', login: 'shaman', nick: 'Шаманка', note: '', profile: '', class: 'shaman', signedIn: false, lastUsed: 0 },
  { id: 'a7', login: 'qasr', nick: RTL_NICK, note: '', profile: '', class: 'archer', signedIn: true, lastUsed: 0 },
];

// A hundred accounts, after the ones of the start asked for.
const manyAccounts = (first) => [
  ...first,
  ...Array.from({ length: 100 - first.length }, (_, i) => ({
    id: 'm' + i, login: 'player' + (i + 1), nick: 'Игрок ' + (i + 1), note: '', profile: '', class: 'warrior', signedIn: true, lastUsed: 0,
  })),
];

// The simulated backend's state at the start the scenario asks for.
function initialState(scenario) {
  const config = sampleConfig();
  if (scenario.lang) config.ui.lang = scenario.lang;
  return {
    config,
    accounts: (scenario.many ? manyAccounts : (list) => list)(scenario.long ? longAccounts() : sampleAccounts()),
    selected: ['a1'],
    clients: [],
    localVersion: '1.4.2-118',
    pending: true, // the sample server offers one update per page load, not applied yet
    storedPlan: null,
    busy: false,
    cancel: false,
    nextPid: 4100,
    installed: !scenario.install,
    tickets: {},
    settingsReads: 0,
  };
}

// Answers after a delay, rejections, the progress feed, and the backend's flag that lets one
// check or update run at a time.
function backendIo(state) {
  const subscribers = new Set();
  const emit = (progress) => {
    for (const handler of [...subscribers]) handler(copy(progress));
  };
  const answer = async (value, ms = DELAY_MS) => {
    await sleep(ms);
    return copy(value);
  };
  const reject = async (text, ms = DELAY_MS) => {
    await sleep(ms);
    throw text;
  };
  const progress = (fields) => ({
    phase: 'idle', file: '', detail: '', filesDone: 0, filesTotal: 0, bytesDone: 0, bytesTotal: 0, speed: 0, eta: 0, percent: 0, ...fields,
  });
  const exclusive = async (work) => {
    if (state.busy) return reject('err.busy');
    state.busy = true;
    state.cancel = false;
    try {
      return await work();
    } finally {
      state.busy = false;
    }
  };
  const subscribeProgress = (handler) => {
    subscribers.add(handler);
    return Promise.resolve(() => subscribers.delete(handler));
  };
  return { emit, answer, reject, progress, exclusive, subscribeProgress };
}

const findAccount = (state, id) => state.accounts.find((a) => a.id === id);

// The update runs: a check, the game update it plans, the download of an offered launcher.
function updateRuns(state, scenario, { emit, progress }) {
  const planNow = () => {
    const files = state.pending ? UPDATE_FILES : [];
    const bytes = files.reduce((sum, [, size]) => sum + size, 0);
    return {
      upToDate: files.length === 0,
      version: '1.4.2-121',
      localVersion: state.localVersion,
      files: files.length,
      bytes,
      bytesHuman: human(bytes),
      delete: 0,
      notes: 'Новая крепость и зимний фестиваль.',
      required: false,
      launcher: scenario.launcher ? LAUNCHER_UPDATE : null,
      sample: files.map(([path]) => path),
    };
  };

  async function check(mode) {
    const steps = mode === 'full' ? 10 : 4;
    for (let i = 1; i <= steps; i += 1) {
      if (state.cancel) {
        emit(progress({ phase: 'cancelled', detail: 'err.cancelled' }));
        throw 'err.cancelled';
      }
      emit(progress({ phase: 'scan', file: UPDATE_FILES[i % 3][0], filesDone: i, filesTotal: steps, percent: (100 * i) / steps }));
      await sleep(TICK_MS);
    }
    state.storedPlan = planNow();
    return copy(state.storedPlan);
  }

  async function runUpdate() {
    if (!state.storedPlan) throw 'err.checkFirst';
    if (state.storedPlan.files > 0 && state.clients.length > 0) throw 'err.gameRunning';
    const total = UPDATE_FILES.reduce((sum, [, size]) => sum + size, 0);
    const speed = 12_582_912;
    let done = 0;
    const todo = state.storedPlan.files > 0 ? UPDATE_FILES : [];
    for (const [index, [file, size]] of todo.entries()) {
      for (let part = 1; part <= 3; part += 1) {
        if (state.cancel) {
          emit(progress({ phase: 'cancelled', detail: 'err.cancelled' }));
          throw 'err.cancelled';
        }
        done += size / 3;
        emit(progress({
          phase: 'download', file, filesDone: index, filesTotal: todo.length, bytesDone: Math.round(done), bytesTotal: total,
          speed, eta: Math.ceil((total - done) / speed), percent: (100 * done) / total,
        }));
        await sleep(TICK_MS);
      }
    }
    emit(progress({ phase: 'apply', filesDone: todo.length, filesTotal: todo.length, bytesDone: total, bytesTotal: total, percent: 100 }));
    await sleep(TICK_MS);
    const result = { updated: todo.length, deleted: 0, bytes: todo.length ? total : 0, version: state.storedPlan.version, elapsedMs: 1800 };
    state.localVersion = state.storedPlan.version;
    state.pending = false;
    state.installed = true;
    state.storedPlan = null;
    emit(progress({ phase: 'done', filesDone: todo.length, filesTotal: todo.length, bytesDone: total, bytesTotal: total, percent: 100 }));
    return result;
  }

  // The download of the offered launcher runs to its end and then fails its checksum: a page in
  // a browser cannot be replaced and started again.
  async function runLauncherUpdate() {
    const offer = state.storedPlan?.launcher;
    if (!offer) throw 'err.noLauncherUpdate';
    const speed = 9_437_184;
    for (let part = 1; part <= 8; part += 1) {
      if (state.cancel) throw 'err.cancelled';
      const done = Math.round((offer.size * part) / 8);
      emit(progress({ phase: 'download', file: 'launcher', filesTotal: 1, bytesDone: done, bytesTotal: offer.size, speed, eta: Math.ceil((offer.size - done) / speed), percent: (100 * done) / offer.size }));
      await sleep(TICK_MS);
    }
    throw 'err.launcherChecksum';
  }

  return { check, runUpdate, runLauncherUpdate };
}

// Start-up, configuration, the game folder, shortcuts and the news.
function startCommands(state, scenario, { answer, reject }) {
  return {
    bootstrap: () => answer({
      config: state.config,
      paths: { gameDir: state.installed ? state.config.game.dir : '/opt/velmor-launcher', dataDir: '/home/player/.local/share/velmor-launcher', exeDir: '/opt/velmor-launcher', detected: !state.installed },
      accounts: state.accounts,
      selected: state.selected,
      launcherVersion: '1.0.9',
      localVersion: state.localVersion,
      gameFound: state.installed,
      installSuggestion: state.installed ? state.config.game.dir : '/home/player/' + state.config.game.folderName,
      clientsRunning: state.clients.length,
      whatsNew: scenario.whatsnew ? { version: '1.0.9', notes: 'Новый экран обновления.\nБыстрый запуск нескольких клиентов.' } : null,
      dataNotice: null,
      brandMark: 'VELMOR',
      brandSite: 'https://velmor.example/',
    }),
    saveConfig: (config) => {
      state.config = { ...copy(config), server: state.config.server };
      return answer(null);
    },
    resetConfig: () => {
      state.config = sampleConfig();
      return answer(state.config);
    },
    pickGameDir: () => answer('/home/player/Games'),
    probeGameDir: (given) => {
      const path = String(given ?? '').trim();
      if (!path) return reject('err.noDir');
      const occupied = ['/home/player', '/home/player/Games'].includes(path.replace(/\/+$/, ''));
      // The client's own folder stands for the game folder that holds it.
      const gameDir = state.installed && path.replace(/\/+$/, '') === `${state.config.game.dir}/element` ? state.config.game.dir : path;
      const hasClient = state.installed && gameDir === state.config.game.dir;
      return answer({ hasClient, writable: !path.startsWith('/usr'), exists: occupied || hasClient, empty: !occupied, free: 128 * 1024 ** 3, path, gameDir, shared: false });
    },
    setGameDir: (given) => {
      const dir = String(given ?? '').trim();
      if (!dir) return reject('err.noDir');
      if (dir.startsWith('/usr')) return reject('err.dirReadOnly');
      state.config.game.dir = dir;
      state.storedPlan = null;
      return answer(dir);
    },
    createShortcut: (desktop, startMenu) => answer([
      ...(desktop ? ['/home/player/Desktop/Velmor QV 1.4.2.desktop'] : []),
      ...(startMenu ? ['/home/player/.local/share/applications/Velmor QV 1.4.2.desktop'] : []),
    ]),
    relocate: () => answer(false),
    fetchContent: () => answer(scenario.long ? longContent() : sampleContent(), 300),
  };
}

function updateCommands(state, { answer, exclusive }, runs) {
  return {
    checkUpdates: (mode) => exclusive(() => runs.check(mode)),
    startUpdate: () => exclusive(runs.runUpdate),
    cancelUpdate: () => {
      state.cancel = true;
      return answer(null, 0);
    },
    clearCache: () => answer(null),
    updateLauncher: () => exclusive(runs.runLauncherUpdate),
  };
}

// Sign-in, codes, characters and the account list.
function accountCommands(state, scenario, { answer, reject }) {
  const find = (id) => findAccount(state, id);
  // A signed-in account stored: the one with the id, else the one with the login, else a new one.
  // A stored account keeps its character when the sign-in names none, and its note and profile.
  const store = (r) => {
    const old = find(r.id) ?? state.accounts.find((a) => a.login === r.login);
    const named = Boolean(r.nick || r.class);
    if (old) {
      Object.assign(old, { login: r.login, signedIn: true }, named ? { nick: r.nick, class: r.class ?? '' } : {});
      return;
    }
    state.accounts.push({ id: 'a' + (state.nextPid += 1), login: r.login, nick: r.nick, note: r.note ?? '', profile: r.profile ?? '', class: r.class ?? '', signedIn: true, lastUsed: 0 });
  };

  return {
    accountsList: () => answer(state.accounts),
    // With a password a sign-in, without one an edit of a stored account, as the backend does.
    accountSave: ({ password, ...input }) => {
      const login = String(input.login ?? '').trim().toLowerCase();
      if (!login) return reject('err.needLogin');
      const record = { ...input, login, nick: String(input.nick ?? '').trim() };
      const existing = find(input.id);
      if (!password) {
        if (existing) Object.assign(existing, { ...record, login: existing.signedIn ? existing.login : login });
        return answer({ accounts: state.accounts, challenge: null });
      }
      if (password === 'wrong') return reject(scenario.long ? LONG_ERROR : 'err.auth.badCredentials', 400);
      if (!existing && !state.accounts.some((a) => a.login === login)) {
        const ticket = 'ticket-' + (state.nextPid += 1);
        state.tickets[ticket] = record;
        return answer({ accounts: state.accounts, challenge: { ticket, reason: 'newDevice', login } }, 400);
      }
      store(record);
      return answer({ accounts: state.accounts, challenge: null }, 400);
    },
    accountVerify: (ticket, code) => {
      const record = state.tickets[ticket];
      if (!record) return reject('err.auth.codeExpired');
      if (String(code) !== '123456') return reject('err.auth.badCode', 400);
      delete state.tickets[ticket];
      store(record);
      return answer(state.accounts, 400);
    },
    accountSignOut: (id) => {
      const account = find(id);
      if (account) account.signedIn = false;
      return answer(state.accounts);
    },
    accountRoles: (id) => {
      const account = find(id);
      if (!account?.signedIn) return reject('err.auth.revoked|' + (account?.login ?? ''));
      return answer([
        { id: 1024, name: account.nick || 'Странник', class: account.class || 'archer', level: 87 },
        { id: 1025, name: 'Тень', class: 'assassin', level: 42 },
      ], 350);
    },
    accountDelete: (id) => {
      state.accounts = state.accounts.filter((a) => a.id !== id);
      state.selected = state.selected.filter((s) => s !== id);
      return answer(state.accounts);
    },
    accountsReorder: (order) => {
      const ranked = order.map(find).filter(Boolean);
      state.accounts = [...ranked, ...state.accounts.filter((a) => !order.includes(a.id))];
      return answer(state.accounts);
    },
    accountsSelect: (ids) => {
      state.selected = [...ids];
      return answer(null, 0);
    },
  };
}

// Launches, running clients and the game's own settings.
function gameCommands(state, scenario, { answer, reject }) {
  const find = (id) => findAccount(state, id);
  // A launch as the backend runs it: the profile asked for when it is enabled, else the first
  // enabled one; the client limit; accounts without a device token are reported signed out.
  function launch(profileId, ids) {
    const profiles = state.config.game.profiles;
    const profile = profiles.find((p) => p.id === profileId && p.enabled) ?? profiles.find((p) => p.enabled);
    if (!profile) return reject('err.noProfile');
    const limit = Math.max(1, state.config.game.maxClients);
    const wanted = ids.length ? ids : [''];
    if (wanted.length > limit) return reject('err.tooManyClients|' + limit);
    const result = { started: [], failed: [], challenge: null, signedOut: [] };
    for (const id of wanted) {
      const account = id === '' ? { id: '', login: '', nick: '' } : find(id);
      if (!account) {
        result.failed.push(id);
        continue;
      }
      if (id !== '' && !account.signedIn) {
        result.signedOut.push(id);
        result.failed.push('err.auth.revoked|' + account.login);
        continue;
      }
      const pid = (state.nextPid += 1);
      state.clients.push({ pid, account: account.id, login: account.login, nick: account.nick });
      if (id !== '') account.lastUsed = Math.floor(Date.now() / 1000);
      result.started.push({ pid, account: account.login, nick: account.nick });
    }
    if (result.started.length === 0) {
      if (result.failed.length === 1 && result.failed[0].startsWith('err.auth.')) return reject(result.failed[0], 600);
      if (result.signedOut.length === 0) return reject('err.launchFailed|' + result.failed.join(', '), 600);
    }
    return answer(result, scenario.long ? 3000 : 600);
  }

  return {
    launchGame: (profile, accounts) => launch(profile, accounts),
    clientsList: () => answer(state.clients, 0),
    stopClients: (pids) => {
      const chosen = pids.length ? state.clients.filter((c) => pids.includes(c.pid)) : [...state.clients];
      state.clients = state.clients.filter((c) => !chosen.includes(c));
      return answer(chosen.length, 500);
    },
    // In the long start the first read fails with the long error; the next one answers.
    gameSettingsRead: () => {
      state.settingsReads += 1;
      if (scenario.long && state.settingsReads === 1) return reject(LONG_ERROR);
      return answer(state.settings ?? {
        available: true, path: 'element/userdata/systemsettings.ini', width: 1920, height: 1080, fullScreen: false, wideScreen: false, verticalSync: false,
        gamma: 51, level: 3, sight: 3, shadow: 0, waterEffect: 2, treeDetail: 3, grassDetail: 3, cloudDetail: 3, texDetail: 0,
        simpleTerrain: false, fullGlow: false, spaceWarp: false, sunFlare: false, scaleUi: 0, soundVol: 1, musicVol: 1,
      });
    },
    gameSettingsWrite: (settings) => {
      state.settings = copy(settings);
      return answer(state.settings);
    },
    gameResolutions: () => answer([[1280, 720], [1600, 900], [1920, 1080], [2560, 1440]]),
  };
}

function windowCommands({ answer }) {
  return {
    openExternal: (url) => {
      if (typeof window !== 'undefined' && typeof window.open === 'function') window.open(url, '_blank', 'noopener');
      return answer(null, 0);
    },
    openPath: () => answer(null),
    minimize: () => answer(null, 0),
    close: () => answer(null, 0),
    uiReady: () => answer(null, 0),
  };
}

export function createDemoApi(scenario = {}) {
  const state = initialState(scenario);
  const io = backendIo(state);
  const runs = updateRuns(state, scenario, io);
  const api = {
    ...startCommands(state, scenario, io),
    ...updateCommands(state, io, runs),
    ...accountCommands(state, scenario, io),
    ...gameCommands(state, scenario, io),
    ...windowCommands(io),
  };

  // The backend's command names, each answered by its operation (commands.js).
  const commands = Object.fromEntries(
    COMMANDS.map(({ method, name, unpack }) => [name, (args) => api[method](...unpack(args))]),
  );
  const invoke = (command, args) =>
    Object.hasOwn(commands, command) ? commands[command](args) : io.reject('unknown command ' + command, 0);

  return { api, invoke, subscribeProgress: io.subscribeProgress };
}
