// Translation and the small formatters every screen uses. Nothing here fails: unknown languages
// fall back to Russian, unknown keys show themselves, unformattable values give "0 B" or "".
import { DICTIONARIES } from './dictionaries.js';

export { DICTIONARIES };

export const LANGUAGES = [
  { code: 'ru', label: 'RU', flag: '🇷🇺' },
  { code: 'en', label: 'EN', flag: '🇬🇧' },
];

export const PLURAL_WORDS = {
  files: { ru: ['файл', 'файла', 'файлов'], en: ['file', 'files', 'files'] },
  players: { ru: ['игрок', 'игрока', 'игроков'], en: ['player', 'players', 'players'] },
};

// Fills "{name}" markers one parameter after another, in the order the parameters were given, so
// a value that carries a later marker is filled again by that later parameter.
function fill(text, params) {
  if (!params) return text;
  let out = text;
  for (const [name, value] of Object.entries(params)) {
    out = out.split('{' + name + '}').join(String(value));
  }
  return out;
}

export function makeTranslator(lang) {
  const dict = Object.hasOwn(DICTIONARIES, lang) ? DICTIONARIES[lang] : DICTIONARIES.ru;
  const t = (key, params) => {
    let text;
    if (Object.hasOwn(dict, key)) text = dict[key];
    else if (Object.hasOwn(DICTIONARIES.ru, key)) text = DICTIONARIES.ru[key];
    else text = key;
    return fill(text, params);
  };
  t.lang = lang;
  return t;
}

export function pluralForm(lang, n, word) {
  const forms = PLURAL_WORDS[word][lang === 'ru' ? 'ru' : 'en'];
  let form;
  if (lang !== 'ru') {
    form = n === 1 ? forms[0] : forms[2];
  } else {
    const r100 = Math.abs(n % 100);
    const r10 = r100 % 10;
    if (r100 >= 11 && r100 <= 14) form = forms[2];
    else if (r10 === 1) form = forms[0];
    else if (r10 >= 2 && r10 <= 4) form = forms[1];
    else form = forms[2];
  }
  return String(n) + ' ' + form;
}

// A Localized value: a plain text, or an object of texts by language code. Only an absent entry
// falls through to the next choice; a present empty text is the answer.
export function pickLocalized(value, lang) {
  if (typeof value === 'string') return value;
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return '';
  for (const code of [lang, 'ru', 'en']) {
    if (Object.hasOwn(value, code)) return String(value[code]);
  }
  const first = Object.keys(value)[0];
  return first === undefined ? '' : String(value[first]);
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// Rounds half up at `digits` decimals without the binary-fraction surprises of toFixed.
function roundHalfUp(value, digits) {
  const scale = 10 ** digits;
  return (Math.round(value * scale + 1e-9) / scale).toFixed(digits);
}

export function formatSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const number = unit === 0 ? String(Math.round(value)) : roundHalfUp(value, 1);
  return number + ' ' + SIZE_UNITS[unit];
}

export function formatEta(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '';
  const total = Math.round(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (v) => String(v).padStart(2, '0');
  return h > 0 ? h + ':' + two(m) + ':' + two(s) : m + ':' + two(s);
}

// Lengths are UTF-16 code units, as the page's strings count them.
export function shortenPath(path, limit = 44) {
  if (path.length <= limit) return path;
  const parts = path.split('/');
  const name = parts[parts.length - 1];
  if (name.length >= limit - 4) return '…' + name.slice(Math.max(0, name.length - (limit - 1)));
  return parts[0] + '/…/' + name;
}

const COUNT_FORMATS = {
  ru: new Intl.NumberFormat('ru-RU', { useGrouping: true, maximumFractionDigits: 0 }),
  en: new Intl.NumberFormat('en-GB', { useGrouping: true, maximumFractionDigits: 0 }),
};

export function formatCount(lang, n) {
  return COUNT_FORMATS[lang === 'ru' ? 'ru' : 'en'].format(n);
}

export function playersText(lang, n) {
  const word = pluralForm(lang, n, 'players');
  return formatCount(lang, n) + word.slice(word.indexOf(' '));
}
