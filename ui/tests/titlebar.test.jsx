import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render } from '@testing-library/preact';
import { ConfirmDialog } from '../src/components/ConfirmDialog.jsx';
import { clampShift, placeTip, ToastStack, TooltipLayer } from '../src/components/notices.jsx';
import { socialId } from '../src/components/icons.jsx';
import { fitLinks, LanguageMenu, NavLinks, StatusPill, TitleBar } from '../src/components/TitleBar.jsx';
import { installGuards, isBlockedKey } from '../src/guards.js';
import { makeTranslator } from '../src/i18n/text.js';

const ru = makeTranslator('ru');
const en = makeTranslator('en');

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('fitLinks', () => {
  const five = [90, 80, 100, 70, 60];
  it.each([
    [five, 420 - 6, 5],
    [five, 380 - 6, 3],
    [five, 100, 0],
    [[], 300, 0],
    [[50], 52, 1],
    [[50], 51, 0],
  ])('%j in %d', (widths, available, want) => expect(fitLinks(widths, available)).toBe(want));
});

describe('tooltip placement', () => {
  it.each([
    [{ left: 100, width: 40, top: 50, bottom: 70 }, { x: 120, y: 80, below: true }],
    [{ left: 100, width: 40, top: 100, bottom: 120 }, { x: 120, y: 90, below: false }],
    [{ left: 0, width: 10, top: 64, bottom: 80 }, { x: 5, y: 90, below: true }],
  ])('%j', (box, want) => expect(placeTip(box)).toEqual(want));
  it.each([
    [2, 100, 1220, 6],
    [1100, 1218, 1220, -6],
    [500, 600, 1220, 0],
  ])('left %d right %d', (left, right, width, want) => expect(clampShift(left, right, width)).toBe(want));
});

describe('TooltipLayer', () => {
  it('shows only the last of three quickly visited elements, 380 ms after reaching it', async () => {
    vi.useFakeTimers();
    const { container } = render(
      <div>
        <button data-tip="one">1</button>
        <button data-tip="two">2</button>
        <span data-tip="three">
          <b>3</b>
        </span>
        <TooltipLayer />
      </div>,
    );
    const [a, b, c] = container.querySelectorAll('button, b');
    fireEvent.mouseOver(a);
    await act(() => vi.advanceTimersByTimeAsync(100));
    fireEvent.mouseOver(b);
    await act(() => vi.advanceTimersByTimeAsync(100));
    fireEvent.mouseOver(c);
    await act(() => vi.advanceTimersByTimeAsync(379));
    expect(document.querySelector('.tip')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(document.querySelector('.tip').textContent).toBe('three');
    // Moving onto the anchor itself from its child keeps the tooltip.
    const span = c.parentElement;
    fireEvent.mouseOut(c, { relatedTarget: span });
    fireEvent.mouseOver(span);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(document.querySelector('.tip').textContent).toBe('three');
    fireEvent.mouseDown(c);
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(document.querySelector('.tip')).toBeNull();
  });
});

describe('ToastStack', () => {
  function Host({ toasts, onDismiss }) {
    return <ToastStack toasts={toasts} onDismiss={onDismiss} />;
  }

  it('gives each toast its own lifetime, untouched by the list changing around it', async () => {
    vi.useFakeTimers();
    let list = [{ id: 1, text: 'bad', kind: 'error' }];
    const gone = [];
    const dismiss = (id) => {
      gone.push([id, Date.now() - start]);
      list = list.filter((t) => t.id !== id);
      view.rerender(<Host toasts={list} onDismiss={dismiss} />);
    };
    const start = Date.now();
    const view = render(<Host toasts={list} onDismiss={dismiss} />);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    list = [...list, { id: 2, text: 'fine', kind: 'ok' }];
    view.rerender(<Host toasts={list} onDismiss={dismiss} />);
    for (let i = 0; i < 5; i += 1) {
      await act(() => vi.advanceTimersByTimeAsync(1000));
      view.rerender(<Host toasts={[...list]} onDismiss={dismiss} />);
    }
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(gone).toEqual([
      [2, 5200],
      [1, 7000],
    ]);
    expect(document.querySelector('.toast')).toBeNull();
  });

  it('keeps its region from the start: results polite, errors as alerts', () => {
    const view = render(<Host toasts={[]} onDismiss={() => {}} />);
    const region = document.querySelector('.toasts[role="status"][aria-live="polite"]');
    expect(region?.childElementCount).toBe(0);
    view.rerender(<Host toasts={[{ id: 1, text: 'done', kind: 'ok' }, { id: 2, text: 'bad', kind: 'error' }]} onDismiss={() => {}} />);
    // The same region, in the order they came.
    expect(document.querySelector('.toasts')).toBe(region);
    expect([...region.children].map((el) => [el.getAttribute('role'), el.textContent])).toEqual([[null, 'done'], ['alert', 'bad']]);
  });

  it('dismisses a pressed toast', () => {
    const onDismiss = vi.fn();
    render(<ToastStack toasts={[{ id: 9, text: 'x', kind: 'ok' }]} onDismiss={onDismiss} />);
    fireEvent.click(document.querySelector('.toast--ok'));
    expect(onDismiss).toHaveBeenCalledWith(9);
  });
});

describe('StatusPill', () => {
  const tipLines = () => [...document.querySelectorAll('.status-pill__tip > div')].map((d) => d.textContent);
  it.each([
    [en, { online: true, players: 1234, stale: false }, 'on', '1,234', 'Server is online: 1,234 players', ['Server is online', '1,234 players online']],
    [ru, { online: true, players: 0, stale: false }, 'on', '0', 'Сервер онлайн: 0 игроков', ['Сервер онлайн', '0 игроков в сети']],
    [en, { online: false, players: 7, stale: true }, 'off', '—', 'Server is unavailable', ['Server is unavailable', 'The data may be out of date']],
    [ru, null, 'off', '—', 'Сервер недоступен', ['Сервер недоступен']],
  ])('%#', (t, status, kind, count, label, lines) => {
    render(<StatusPill status={status} t={t} />);
    const pill = document.querySelector('.status-pill');
    expect(pill.classList.contains('status-pill--' + kind)).toBe(true);
    expect(document.querySelector('.status-pill__count').textContent).toBe(count);
    expect(pill.getAttribute('aria-label')).toBe(label);
    expect(tipLines()).toEqual(lines);
  });
});

describe('TitleBar', () => {
  const bar = (props) =>
    render(
      <TitleBar wordmark="VELMOR" logo="" links={[]} socials={[]} lang="ru" status={null} t={ru} onLang={() => {}} onSettings={() => {}} {...props} />,
    );

  it('marks its free areas for dragging and nothing interactive', () => {
    bar({ links: [{ label: 'Сайт', url: 'https://s/' }] });
    const dragged = [...document.querySelectorAll('[data-velmor-drag="true"]')].map((el) => el.className);
    expect(dragged).toEqual(['titlebar', 'brand', 'brand__logo', 'nav-slot']);
    expect(document.querySelector('.brand__logo').getAttribute('alt')).toBe('VELMOR');
  });

  it.each([
    [{ label: 'Telegram', icon: '', url: 'u' }, 'telegram', 'Telegram', false],
    [{ label: { ru: 'ВКонтакте', en: 'VK' }, icon: ' vk', url: 'u' }, 'vk', 'ВКонтакте', true],
    [{ label: 'Site', icon: 'mastodon', url: 'u' }, null, 'Site', true],
  ])('social %j', (entry, id, tip, globe) => {
    bar({ socials: [entry] });
    const button = document.querySelector('.icon-btn--social');
    expect(button.getAttribute('data-social')).toBe(id);
    expect(button.getAttribute('data-tip')).toBe(tip);
    expect(button.querySelector('.icon--globe') !== null).toBe(globe);
  });

  it.each([
    ['vk', 'vk'],
    [' VK ', 'vk'],
    ['Telegram', 'telegram'],
    ['twitch', ''],
  ])('socialId %j', (name, want) => expect(socialId(name)).toBe(want));
});

describe('pop-up menus', () => {
  // Raw DOM events, outside act(): the page re-renders in a microtask, and no timer or frame gets
  // a chance to run, so a press sent here arrives in the same frame in which the menu is drawn.
  const press = (el, type) => el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true }));
  const microtasks = async () => {
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
  };
  const links = [1, 2, 3].map((n) => ({ label: 'L' + n, url: 'https://l/' + n, icon: '' }));
  const menus = [
    ['language', () => <LanguageMenu lang="ru" t={ru} onLang={() => {}} />, '.lang__button', '.lang .menu'],
    ['more links', () => <NavLinks links={links} t={ru} />, '.nav__link--more', '.nav__more .menu'],
  ];

  it.each(menus)('the %s menu closes on a press outside right after it opens', async (_name, view, button, menu) => {
    render(<div>{view()}<p class="outside">x</p></div>);
    press(document.querySelector(button), 'click');
    await microtasks();
    expect(document.querySelector(menu)).not.toBeNull();
    press(document.querySelector('.outside'), 'mousedown');
    await microtasks();
    expect(document.querySelector(menu)).toBeNull();
    expect(document.querySelector(button).getAttribute('aria-expanded')).toBe('false');
  });

  it.each(menus)('the %s menu by keyboard: opens on an item, arrows go round, Escape and a choice give the focus back, leaving closes it', async (_name, view, button, menu) => {
    render(<div>{view()}<input class="outside" /></div>);
    const opener = document.querySelector(button);
    const focused = () => document.activeElement.textContent;
    const items = () => [...document.querySelectorAll(menu + ' [role="menuitem"]')].map((el) => el.textContent);
    const key = async (el, name) => {
      fireEvent.keyDown(el, { key: name });
      await microtasks();
    };
    const open = async (how) => {
      opener.focus();
      if (how === 'click') fireEvent.click(opener, { detail: 0 });
      else await key(opener, how);
      await microtasks();
    };
    await open('click');
    expect(focused()).toBe(items()[0]);
    await key(document.activeElement, 'ArrowUp');
    expect(focused()).toBe(items().at(-1));
    await key(document.activeElement, 'ArrowDown');
    expect(focused()).toBe(items()[0]);
    await key(document.activeElement, 'Escape');
    expect([document.querySelector(menu), document.activeElement]).toEqual([null, opener]);
    await open('ArrowUp');
    expect(focused()).toBe(items().at(-1));
    fireEvent.click(document.activeElement);
    await microtasks();
    expect([document.querySelector(menu), document.activeElement]).toEqual([null, opener]);
    await open('ArrowDown');
    document.querySelector('.outside').focus();
    await microtasks();
    expect(document.querySelector(menu)).toBeNull();
  });

  it.each(menus)('a press inside the %s menu keeps it open', async (_name, view, button, menu) => {
    render(<div>{view()}</div>);
    press(document.querySelector(button), 'click');
    await microtasks();
    press(document.querySelector(menu), 'mousedown');
    await microtasks();
    expect(document.querySelector(menu)).not.toBeNull();
  });
});

describe('ConfirmDialog', () => {
  it('focuses the confirm button; confirm closes first; Escape, backdrop, close and cancel dismiss', () => {
    const order = [];
    const props = { title: 'T', lines: ['a', 'b'], confirmLabel: 'Yes', cancelLabel: 'No', t: en };
    const { unmount } = render(<ConfirmDialog {...props} onConfirm={() => order.push('confirm')} onClose={() => order.push('close')} />);
    expect(document.activeElement.textContent).toBe('Yes');
    expect([...document.querySelectorAll('.dialog__body p')].map((p) => p.textContent)).toEqual(['a', 'b']);
    fireEvent.click(document.activeElement);
    expect(order).toEqual(['close', 'confirm']);
    order.length = 0;
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.mouseDown(document.querySelector('.overlay'));
    fireEvent.mouseDown(document.querySelector('.dialog__body'));
    fireEvent.click(document.querySelector('.dialog__close'));
    fireEvent.click(document.querySelector('.btn--ghost'));
    expect(order).toEqual(['close', 'close', 'close', 'close']);
    unmount();
  });
});

describe('key guards', () => {
  it.each([
    [{ key: 'F5' }, true],
    [{ key: 'F3' }, true],
    [{ key: 'F7' }, true],
    [{ key: 'F12' }, false],
    [{ key: 'r', ctrlKey: true }, true],
    [{ key: 'g', ctrlKey: true }, true],
    [{ key: 'R', ctrlKey: true, shiftKey: true }, false],
    [{ key: 'r' }, false],
    [{ key: 'c', ctrlKey: true }, false],
  ])('%j', (e, blocked) => expect(isBlockedKey({ ctrlKey: false, ...e })).toBe(blocked));

  it('swallow the context menu and blocked keys once installed', () => {
    const target = new EventTarget();
    installGuards(target);
    const fire = (e) => (target.dispatchEvent(e), e.defaultPrevented);
    expect(fire(new Event('contextmenu', { cancelable: true }))).toBe(true);
    expect(fire(new KeyboardEvent('keydown', { key: 'p', ctrlKey: true, cancelable: true }))).toBe(true);
    expect(fire(new KeyboardEvent('keydown', { key: 'a', cancelable: true }))).toBe(false);
  });
});
