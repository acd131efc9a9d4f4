import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  DICTIONARIES, formatCount, formatEta, formatSize, makeTranslator, pickLocalized, playersText,
  pluralForm, shortenPath,
} from '../src/i18n/text.js';

describe('dictionaries', () => {
  it('hold the same keys in the same order with the same markers', () => {
    const ru = Object.keys(DICTIONARIES.ru);
    expect(Object.keys(DICTIONARIES.en)).toEqual(ru);
    expect(ru).toHaveLength(330);
    const markers = (s) => (s.match(/\{[a-z0-9]+\}/gi) ?? []).sort();
    for (const key of ru) expect([key, markers(DICTIONARIES.en[key])]).toEqual([key, markers(DICTIONARIES.ru[key])]);
  });
});

describe('makeTranslator', () => {
  const ruOnly = 'only.russian';
  beforeAll(() => {
    DICTIONARIES.ru[ruOnly] = 'Только по-русски';
  });
  afterAll(() => {
    delete DICTIONARIES.ru[ruOnly];
  });
  it.each([
    ['en', 'nav.settings', undefined, 'Settings'],
    ['ru', 'nav.settings', undefined, 'Настройки'],
    ['en', ruOnly, undefined, 'Только по-русски'],
    ['en', 'no.such.key', undefined, 'no.such.key'],
    ['de', 'nav.close', undefined, 'Закрыть'],
    ['en', 'install.size', { files: '3 files', size: '1.2 GB' }, 'The launcher will download the client: 3 files, 1.2 GB.'],
    ['en', 'status.speed', { speed: 12 }, '12/s'],
    ['en', 'err.noSpace', { a1: '1 GB' }, 'Not enough room on that disk: 1 GB needed, {a2} free'],
    ['en', 'status.error', { message: 'x {file}', file: 'f' }, 'Error: x f'],
    ['en', 'status.error', { file: 'f', message: 'x {file}' }, 'Error: x {file}'],
  ])('%s %s %j', (lang, key, params, want) => {
    expect(makeTranslator(lang)(key, params)).toBe(want);
  });
  it('carries its language, also one without a dictionary', () => {
    expect(makeTranslator('de').lang).toBe('de');
  });
});

describe('pluralForm', () => {
  it.each([
    ['ru', 1, 'files', '1 файл'], ['ru', 2, 'files', '2 файла'], ['ru', 5, 'files', '5 файлов'],
    ['ru', 11, 'files', '11 файлов'], ['ru', 21, 'files', '21 файл'], ['ru', 22, 'files', '22 файла'],
    ['ru', 112, 'files', '112 файлов'], ['ru', 0, 'files', '0 файлов'], ['ru', 111, 'files', '111 файлов'],
    ['ru', 101, 'files', '101 файл'], ['ru', -2, 'files', '-2 файла'], ['ru', 14, 'players', '14 игроков'],
    ['en', 1, 'files', '1 file'], ['en', 0, 'files', '0 files'], ['en', 21, 'files', '21 files'],
    ['de', 1, 'players', '1 player'], ['de', 3, 'players', '3 players'],
  ])('%s %d %s', (lang, n, word, want) => expect(pluralForm(lang, n, word)).toBe(want));
});

describe('pickLocalized', () => {
  it.each([
    ['text', 'ru', 'text'],
    [undefined, 'ru', ''],
    [null, 'en', ''],
    [42, 'en', ''],
    [{ ru: 'Сайт', en: 'Site' }, 'en', 'Site'],
    [{ ru: 'Сайт', en: 'Site' }, 'de', 'Сайт'],
    [{ en: 'Site' }, 'ru', 'Site'],
    [{ fr: 'Site web' }, 'ru', 'Site web'],
    [{}, 'ru', ''],
    [{ ru: '', en: 'Site' }, 'ru', ''],
  ])('%j in %s', (value, lang, want) => expect(pickLocalized(value, lang)).toBe(want));
});

describe('formatSize', () => {
  it.each([
    [0, '0 B'], [-5, '0 B'], [0.4, '0 B'], [NaN, '0 B'], [Infinity, '0 B'], ['12', '0 B'],
    [1023, '1023 B'], [1023.6, '1024 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1_048_575, '1024.0 KB'],
    [1_048_576, '1.0 MB'], [12.25 * 1024 * 1024, '12.3 MB'], [10_240 * 1024 ** 4, '10240.0 TB'],
  ])('%s', (bytes, want) => expect(formatSize(bytes)).toBe(want));
});

describe('formatEta', () => {
  it.each([
    [0, ''], [-3, ''], [NaN, ''], [0.4, '0:00'], [7, '0:07'], [59.5, '1:00'], [245, '4:05'],
    [3600, '1:00:00'], [3723, '1:02:03'],
  ])('%s', (seconds, want) => expect(formatEta(seconds)).toBe(want));
});

describe('shortenPath', () => {
  const p44 = 'element/' + 'a'.repeat(32) + '.pck';
  const flat45 = 'b'.repeat(41) + '.pck';
  it.each([
    [p44, undefined, p44],
    [flat45, undefined, '…' + flat45.slice(2)],
    ['element/data/models/very/deep/folder/interfaces.pck', undefined, 'element/…/interfaces.pck'],
    ['element/x/' + 'c'.repeat(40) + '.pck', undefined, '…' + ('c'.repeat(40) + '.pck').slice(1)],
    ['averyveryveryverylongfirstfoldername/sub/dir/x.pck', undefined, 'averyveryveryverylongfirstfoldername/…/x.pck'],
    ['a/b/c/d.txt', 8, '…d.txt'],
    ['a/b/c/de.txt', 11, 'a/…/de.txt'],
  ])('%s', (path, limit, want) => {
    const got = shortenPath(path, limit);
    expect(got).toBe(want);
  });
  it('cuts a long file name to exactly the limit', () => {
    expect(shortenPath(flat45)).toHaveLength(44);
  });
});

describe('counts', () => {
  it.each([
    ['ru', 1234, '1\u00a0234', '1\u00a0234 игрока'],
    ['ru', 21, '21', '21 игрок'],
    ['ru', 0, '0', '0 игроков'],
    ['en', 1234, '1,234', '1,234 players'],
    ['en', 1, '1', '1 player'],
  ])('%s %d', (lang, n, count, text) => {
    expect(formatCount(lang, n)).toBe(count);
    expect(playersText(lang, n)).toBe(text);
  });
});
