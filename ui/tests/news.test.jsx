import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { bridge, settle, texts } from './bridge.js';
import { cssUrl, dotWindow, HeroSlider, MAX_DOTS, NoticeBanner, QuickTiles, TILE_TEXT_MIN_PX } from '../src/screens/News.jsx';
import { makeTranslator } from '../src/i18n/text.js';

const ru = makeTranslator('ru');
const en = makeTranslator('en');

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  bridge.reset();
});

const slide = (n, over = {}) => ({ title: { ru: 'Слайд ' + n, en: 'Slide ' + n }, text: '', badge: '', image: '', url: '', date: '', ...over });
const shown = () => document.querySelector('.hero__title')?.textContent ?? null;
const onLayers = () => [...document.querySelectorAll('.hero__slide')].map((el) => el.classList.contains('hero__slide--on'));

describe('HeroSlider advance', () => {
  // The titles seen at each whole second for 9 s.
  const watch = async (props) => {
    vi.useFakeTimers();
    const view = render(<HeroSlider slides={[slide(1), slide(2), slide(3)]} intervalMs={8000} t={en} {...props} />);
    const seen = [];
    for (let s = 1; s <= 9; s += 1) {
      await act(() => vi.advanceTimersByTimeAsync(1000));
      seen.push(shown());
    }
    return { seen, view };
  };
  it.each([
    ['8000 ms', {}, ['Slide 1', 'Slide 1', 'Slide 1', 'Slide 1', 'Slide 1', 'Slide 1', 'Slide 1', 'Slide 2', 'Slide 2']],
    ['1000 ms counts as 2000 ms', { intervalMs: 1000 }, ['Slide 1', 'Slide 2', 'Slide 2', 'Slide 3', 'Slide 3', 'Slide 1', 'Slide 1', 'Slide 2', 'Slide 2']],
    ['0 never advances', { intervalMs: 0 }, Array(9).fill('Slide 1')],
    ['paused', { paused: true, intervalMs: 2000 }, Array(9).fill('Slide 1')],
  ])('%s', async (_name, props, want) => {
    const { seen } = await watch(props);
    expect(seen).toEqual(want);
  });

  it('stops while the pointer rests on it and restarts a full period when it leaves', async () => {
    vi.useFakeTimers();
    render(<HeroSlider slides={[slide(1), slide(2)]} intervalMs={3000} t={en} />);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    fireEvent.mouseEnter(document.querySelector('.hero'));
    await act(() => vi.advanceTimersByTimeAsync(10000));
    expect(shown()).toBe('Slide 1');
    fireEvent.mouseLeave(document.querySelector('.hero'));
    await act(() => vi.advanceTimersByTimeAsync(2999));
    expect(shown()).toBe('Slide 1');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(shown()).toBe('Slide 2');
  });
});

describe('HeroSlider with reduced motion', () => {
  // A system setting that the test turns on and off, as the desktop would.
  const media = () => {
    const listeners = new Set();
    const query = {
      matches: false,
      addEventListener: (_type, fn) => listeners.add(fn),
      removeEventListener: (_type, fn) => listeners.delete(fn),
      set(on) {
        query.matches = on;
        for (const fn of listeners) fn();
      },
    };
    vi.stubGlobal('matchMedia', (q) => (q === '(prefers-reduced-motion: reduce)' ? query : { matches: false, addEventListener() {}, removeEventListener() {} }));
    return query;
  };
  afterEach(() => vi.unstubAllGlobals());

  it('stays on its slide while the system asks for it, and the arrows and dots still turn it', async () => {
    const query = media();
    query.matches = true;
    vi.useFakeTimers();
    render(<HeroSlider slides={[slide(1), slide(2), slide(3)]} intervalMs={2000} t={en} />);
    await act(() => vi.advanceTimersByTimeAsync(10000));
    expect(shown()).toBe('Slide 1');
    fireEvent.click(document.querySelector('.hero__arrow[aria-label="' + en('hero.next') + '"]'));
    expect(shown()).toBe('Slide 2');
    fireEvent.click(document.querySelectorAll('.hero__dot')[2]);
    expect(shown()).toBe('Slide 3');
    await act(() => vi.advanceTimersByTimeAsync(10000));
    expect(shown()).toBe('Slide 3');
    // The setting turned off: the slider turns by itself again.
    act(() => query.set(false));
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(shown()).toBe('Slide 1');
    act(() => query.set(true));
    await act(() => vi.advanceTimersByTimeAsync(10000));
    expect(shown()).toBe('Slide 1');
  });
});

describe('HeroSlider view', () => {
  it('wraps with the arrows and jumps with the dots', () => {
    render(<HeroSlider slides={[slide(1), slide(2), slide(3)]} intervalMs={8000} t={ru} />);
    const [prev, next] = document.querySelectorAll('.hero__arrow');
    expect(prev.getAttribute('aria-label')).toBe('Предыдущая новость');
    fireEvent.click(prev);
    expect(shown()).toBe('Слайд 3');
    expect(onLayers()).toEqual([false, false, true]);
    fireEvent.click(next);
    expect(shown()).toBe('Слайд 1');
    const dots = document.querySelectorAll('.hero__dot');
    expect([...dots].map((d) => d.getAttribute('aria-label'))).toEqual(['Слайд 1', 'Слайд 2', 'Слайд 3']);
    fireEvent.click(dots[1]);
    expect(shown()).toBe('Слайд 2');
    expect(document.querySelector('.hero__dot--on')).toBe(dots[1]);
  });

  it.each([
    ['badge over date', { badge: { ru: 'Событие' }, date: '12.03' }, 'Событие'],
    ['date as received when the badge is empty', { badge: '', date: '12.03' }, '12.03'],
    ['none without either', {}, null],
  ])('badge: %s', (_name, over, want) => {
    render(<HeroSlider slides={[slide(1, over)]} intervalMs={8000} t={ru} />);
    expect(document.querySelector('.hero__badge')?.textContent ?? null).toBe(want);
  });

  it('shows one slide whole, without navigation, and opens its link', () => {
    bridge.handlers = { open_external: () => null };
    const one = slide(1, { text: { ru: 'строка 1\nстрока 2' }, url: 'https://n/1', image: 'https://i/"a".jpg' });
    render(<HeroSlider slides={[one]} intervalMs={8000} t={ru} />);
    expect(document.querySelector('.hero__nav')).toBeNull();
    expect(document.querySelector('.hero__text').textContent).toBe('строка 1\nстрока 2');
    expect(document.querySelector('.hero__slide').style.backgroundImage).toContain('https://i/');
    fireEvent.click(document.querySelector('.hero__more'));
    expect(bridge.sent('open_external')).toEqual([{ url: 'https://n/1' }]);
  });

  it.each([
    ['with a backdrop', 'https://b/bg.jpg', 1],
    ['without one', '', 0],
  ])('no slides %s: the empty state', (_name, backdrop, layers) => {
    render(<HeroSlider slides={[]} intervalMs={8000} backdrop={backdrop} t={en} />);
    expect(texts('.hero__empty b, .hero__empty span')).toEqual(['No news yet', 'They appear as soon as the server serves content.json']);
    expect(document.querySelectorAll('.hero__slide--on')).toHaveLength(layers);
  });

  it('goes back to the first slide when the list shrinks under the index', () => {
    const view = render(<HeroSlider slides={[slide(1), slide(2), slide(3)]} intervalMs={0} t={en} />);
    fireEvent.click(document.querySelectorAll('.hero__dot')[2]);
    view.rerender(<HeroSlider slides={[slide(1), slide(2)]} intervalMs={0} t={en} />);
    expect(shown()).toBe('Slide 1');
  });

  // A document of any length: a bounded row of dots that follows the current slide, a layer for
  // the current slide and its neighbours only, and the arrows wrapping around the whole list.
  it('50,000 slides: at most MAX_DOTS dots around the current one, three layers, the arrows wrap', () => {
    const many = Array.from({ length: 50_000 }, (_, i) => slide(i + 1));
    render(<HeroSlider slides={many} intervalMs={0} t={en} />);
    const dots = () => [...document.querySelectorAll('.hero__dot')].map((el) => el.getAttribute('aria-label') + (el.classList.contains('hero__dot--on') ? ' on' : ''));
    expect(dots()).toEqual(['Slide 1 on', ...Array.from({ length: MAX_DOTS - 1 }, (_, i) => 'Slide ' + (i + 2))]);
    expect(onLayers()).toEqual([true, false, false]);
    fireEvent.click(document.querySelector('.hero__arrow[aria-label="Previous"]'));
    expect([shown(), dots().at(-1), dots().length]).toEqual(['Slide 50000', 'Slide 50000 on', MAX_DOTS]);
    fireEvent.click(document.querySelectorAll('.hero__dot')[0]);
    expect(shown()).toBe('Slide ' + (50_000 - MAX_DOTS + 1));
    expect(dots()[Math.floor(MAX_DOTS / 2)]).toBe('Slide ' + (50_000 - MAX_DOTS + 1) + ' on');
  });

  it.each([
    [3, 0, [0, 1, 2]],
    [MAX_DOTS, MAX_DOTS - 1, Array.from({ length: MAX_DOTS }, (_, i) => i)],
    [100, 0, Array.from({ length: MAX_DOTS }, (_, i) => i)],
    [100, 50, Array.from({ length: MAX_DOTS }, (_, i) => 50 - Math.floor(MAX_DOTS / 2) + i)],
    [100, 99, Array.from({ length: MAX_DOTS }, (_, i) => 100 - MAX_DOTS + i)],
  ])('dotWindow(%i, %i)', (count, at, want) => expect(dotWindow(count, at)).toEqual(want));

  it.each([
    ['https://a/b.jpg', 'url("https://a/b.jpg")'],
    ['https://a/"x").jpg', 'url("https://a/\\"x\\").jpg")'],
    ['https://a/\\b\n.jpg', 'url("https://a/\\\\b.jpg")'],
  ])('cssUrl %j', (url, want) => expect(cssUrl(url)).toBe(want));
});

describe('QuickTiles', () => {
  const tile = (over) => ({ title: 'T', text: '', image: '', icon: '', tone: '', url: '', ...over });

  it('shows the first four of six, in order', () => {
    render(<QuickTiles tiles={[1, 2, 3, 4, 5, 6].map((n) => tile({ title: 'T' + n, icon: 'coins' }))} t={ru} />);
    expect(texts('.quick__title')).toEqual(['T1', 'T2', 'T3', 'T4']);
  });

  it.each([
    ['a gold vote tile is a quick tile with a star', { icon: 'vote', tone: 'gold' }, 'quick quick--gold', 'star'],
    ['an icon the page does not draw has no picture', { icon: 'dragon' }, 'quick', null],
    ['no icon makes an image tile', { image: 'https://i/x.jpg' }, 'tile', null],
    ['a referral tile has chain links', { icon: 'referral', tone: 'violet' }, 'quick quick--violet', 'link'],
  ])('%s', (_name, over, cls, icon) => {
    render(<QuickTiles tiles={[tile(over)]} t={ru} />);
    const el = document.querySelector('.tiles > button');
    expect(el.className).toBe(cls);
    expect(el.querySelector('.quick__icon svg')?.getAttribute('class') ?? null).toBe(icon && 'icon icon--' + icon);
  });

  it.each([
    ['a text', 'text', true],
    ['an empty text', '', false],
    ['a map of empty texts', { ru: '' }, true],
  ])('text %s', (_name, text, present) => {
    render(<QuickTiles tiles={[tile({ icon: 'coins', text })]} t={ru} />);
    expect(document.querySelector('.quick__text') !== null).toBe(present);
  });

  it('opens a tile with an address and does nothing for one without', async () => {
    bridge.handlers = { open_external: () => null };
    render(<QuickTiles tiles={[tile({ icon: 'coins', url: 'https://t/1' }), tile({ title: 'none' })]} t={ru} />);
    const [first, second] = document.querySelectorAll('.tiles > button');
    fireEvent.click(second);
    fireEvent.click(first);
    await settle();
    expect(bridge.calls).toEqual([['open_external', { url: 'https://t/1' }]]);
  });

  it.each([['ru', ru], ['en', en]])('speaks the page language %s, for the engine to hyphenate by', (lang, t) => {
    render(<QuickTiles tiles={[tile({ icon: 'coins' })]} t={t} />);
    expect(document.querySelector('.tiles').lang).toBe(lang);
  });

  // Titles break between words only: one whose widest word is wider than the title's box is drawn
  // smaller until it fits, and cut on one line with an ellipsis when even the smallest size is too
  // wide. The test lays the title out itself: its widest word takes `perPx` pixels for each pixel
  // of font size, in a box 100 pixels wide.
  describe('fitting a title to its widest word', () => {
    let perPx = 0;
    const css = document.createElement('style');
    css.textContent = '.quick__title { font-size: 14px; }';
    beforeEach(() => {
      document.head.append(css);
      Object.defineProperty(HTMLElement.prototype, 'clientWidth', { configurable: true, get: () => 100 });
      Object.defineProperty(HTMLElement.prototype, 'scrollWidth', {
        configurable: true,
        get() {
          return this.classList.contains('quick__title') ? Math.max(100, Math.round(parseFloat(getComputedStyle(this).fontSize) * perPx)) : 100;
        },
      });
    });
    afterEach(() => {
      css.remove();
      delete HTMLElement.prototype.clientWidth;
      delete HTMLElement.prototype.scrollWidth;
    });
    it.each([
      ['fits as it is', 7, '', ''],
      ['fits half a pixel at a time smaller', 8, '12.5px', ''],
      ['fits at the smallest size', 100 / TILE_TEXT_MIN_PX, TILE_TEXT_MIN_PX + 'px', ''],
      ['never fits: one line with an ellipsis', 20, TILE_TEXT_MIN_PX + 'px', 'nowrap'],
    ])('a title that %s', (_name, width, size, wrap) => {
      perPx = width;
      const view = render(<QuickTiles tiles={[tile({ icon: 'coins', title: 'Голосование' })]} t={ru} />);
      const title = document.querySelector('.quick__title');
      expect([title.style.fontSize, title.style.whiteSpace]).toEqual([size, wrap]);
      // Drawn again with a title that fits, it is back at its own size.
      perPx = 7;
      view.rerender(<QuickTiles tiles={[tile({ icon: 'coins', title: 'Vote' })]} t={en} />);
      expect([title.style.fontSize, title.style.whiteSpace]).toEqual(['', '']);
    });
  });

  it('renders nothing without tiles', () => {
    const { container } = render(<QuickTiles tiles={[]} t={ru} />);
    expect(container.innerHTML).toBe('');
  });
});

describe('NoticeBanner', () => {
  it('shows its text after an alert sign', () => {
    render(<NoticeBanner text="Профилактика" />);
    expect(document.querySelector('.banner.banner--notice .icon--alert')).not.toBeNull();
    expect(document.querySelector('.banner__text').textContent).toBe('Профилактика');
  });
});
