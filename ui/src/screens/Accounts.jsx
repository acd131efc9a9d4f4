// The right rail: the list of the player's game accounts (selection, drag-and-drop order, the
// in-game marks of running clients, edit, delete and stop buttons) with the quick tiles under it,
// and the account deletion that the list asks for.
//
// The list is a grid of rows with roving focus: one row is in the tab order, the arrows move
// between rows and into a row's buttons, and the keyboard picks and orders accounts as the mouse
// does (see `rowKey`).
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, formatError } from '../api/binding.js';
import { classNameKey, ClassIcon } from '../components/classes.jsx';
import { ConfirmDialog } from '../components/ConfirmDialog.jsx';
import { useFocusRescue } from '../components/focusRescue.js';
import { Icon } from '../components/icons.jsx';
import { QuickTiles } from './News.jsx';

// The selection after a click with Ctrl, Shift or Meta: the id leaves it when it is there and
// is appended when it is not.
export function toggleSelection(selected, id) {
  return selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id];
}

// The order after dropping `dragged` onto the row `target`: just before that row, or at the end
// when the row is not in the list.
export function reorderIds(ids, dragged, target) {
  const rest = ids.filter((id) => id !== dragged);
  const at = rest.indexOf(target);
  rest.splice(at < 0 ? rest.length : at, 0, dragged);
  return rest;
}

// The order after moving `id` one place up (`by` -1) or down (1); null when it cannot go further.
function moveId(ids, id, by) {
  const at = ids.indexOf(id);
  const to = at + by;
  if (at < 0 || to < 0 || to >= ids.length) return null;
  const out = [...ids];
  [out[at], out[to]] = [out[to], out[at]];
  return out;
}

// The selection that a Shift key gives: `base` (what was selected when the anchor was set), then
// the rows from `anchor` to `focus`, in that direction, that `base` lacks. The selection's order is
// the launch order, so the rows come in the order the player went over them.
function extendSelection(ids, base, anchor, focus) {
  const from = ids.indexOf(anchor);
  const to = ids.indexOf(focus);
  if (from < 0 || to < 0) return base;
  const step = to >= from ? 1 : -1;
  const range = [];
  for (let i = from; i !== to + step; i += step) range.push(ids[i]);
  return [...base, ...range.filter((id) => !base.includes(id))];
}

const same = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const displayName = (account) => account.nick || account.login;
// What the character cell says, in words: the row's name is the login and this.
function whoText(account, client, t) {
  if (client) return t('accounts.playing');
  if (!account.signedIn) return t('accounts.signedOut');
  return account.nick || t('accounts.noCharacter');
}
const quiet = (fn) => (e) => {
  e.stopPropagation();
  fn();
};

function Who({ account, client, t }) {
  if (client) return <span class="account__playing">{t('accounts.playing')}</span>;
  if (!account.signedIn) return <span class="account__warn">{t('accounts.signedOut')}</span>;
  if (!account.nick) return <span class="account__dim">{t('accounts.noCharacter')}</span>;
  return (
    <>
      {account.class && (
        <span class="account__class" data-tip={t(classNameKey(account.class))}>
          <ClassIcon id={account.class} size={19} />
        </span>
      )}
      <span class="account__nick" dir="auto">{account.nick}</span>
    </>
  );
}

// The list's visible area ends between two rows: its height is the whole rows that fit in the
// card beside the head and the foot (at least one); the rest scrolls, a row at a time.
function useWholeRows(card, list) {
  useLayoutEffect(() => {
    const box = card.current;
    if (!box || typeof ResizeObserver === 'undefined') return undefined;
    const fit = () => {
      const rows = list.current;
      if (!rows || !rows.firstElementChild) return;
      const css = getComputedStyle(box);
      const gap = parseFloat(getComputedStyle(rows).rowGap) || 0;
      const stride = rows.firstElementChild.offsetHeight + gap;
      let room = box.clientHeight - parseFloat(css.paddingTop) - parseFloat(css.paddingBottom);
      // What stands beside the list, at each level from the card down to it (the grid holds the
      // column heads above the list).
      for (let level = box; level && level !== rows; level = [...level.children].find((part) => part.contains(rows))) {
        for (const part of level.children) {
          if (part.contains(rows)) continue;
          const m = getComputedStyle(part);
          room -= part.offsetHeight + parseFloat(m.marginTop) + parseFloat(m.marginBottom);
        }
      }
      const whole = Math.max(1, Math.floor((room + gap) / stride));
      rows.style.maxHeight = whole * stride - gap + 'px';
    };
    const watch = new ResizeObserver(fit);
    watch.observe(box);
    fit();
    return () => watch.disconnect();
  });
}

export function AccountsCard({ accounts, selected, running, tiles, registerUrl, t, onSelect, onAdd, onEdit, onDelete, onStop, onReorder }) {
  const [dragged, setDragged] = useState(null);
  const [over, setOver] = useState(null);
  // The row in the tab order (the last one focused), and what the live region last said.
  const [current, setCurrent] = useState(null);
  const [said, setSaid] = useState('');
  const card = useRef(null);
  const list = useRef(null);
  const rowEls = useRef(new Map());
  // Where Shift extends from: the anchor row, the selection when it was set, and the selection
  // that the keys made last (a selection changed since by anything else sets a new anchor).
  const anchor = useRef(null);
  // A row moved by the keyboard: its id and the place it goes to, until the list shows it there.
  // Moves are sent one at a time: those pressed while a request is out wait in `queued`, each
  // starting from the order the backend answered the one before (`order`, the ids as the last
  // answer gave them). A refused move drops the ones waiting behind it.
  const moving = useRef(null);
  const moves = useRef({ queued: [], busy: false, order: null });
  useWholeRows(card, list);
  const ids = accounts.map((a) => a.id);
  const home = ids.includes(current) ? current : (selected.find((id) => ids.includes(id)) ?? ids[0] ?? null);

  const focusRow = (id) => {
    const el = rowEls.current.get(id);
    if (!el) return;
    setCurrent(id);
    el.focus();
  };
  const pick = (next, from, base) => {
    anchor.current = { id: from, base, made: next };
    onSelect(next);
  };
  // Shift from the focused row to `to`: from the anchor when it still stands, else from `from`.
  const extend = (from, to) => {
    const a = anchor.current;
    const start = a && same(a.made, selected) && ids.includes(a.id) ? a : { id: from, base: selected };
    const next = extendSelection(ids, start.base, start.id, to);
    anchor.current = { ...start, made: next };
    onSelect(next);
  };

  // The list as the backend answered a keyboard move: the row keeps the focus at its new place,
  // and the live region says where it is now.
  useLayoutEffect(() => {
    const m = moving.current;
    if (!m || ids.indexOf(m.id) !== m.to) return;
    moving.current = null;
    const account = accounts[m.to];
    setSaid(t('accounts.moved', { name: displayName(account), n: m.to + 1, count: ids.length }));
    const el = rowEls.current.get(m.id);
    if (el && document.activeElement !== el) el.focus();
  });

  // A row or button that goes with the focus hands it on: the row itself when only its button
  // changed, else the row now in its place (or the one before, at the end), else Add.
  const lastIds = useRef(ids);
  useFocusRescue(
    card,
    (el) => {
      const row = el.closest('[data-account]');
      return row ? { id: row.dataset.account, at: lastIds.current.indexOf(row.dataset.account) } : null;
    },
    (memo) => {
      const add = card.current?.querySelector('.accounts__add, .accounts__empty-buttons .btn--primary');
      if (!memo || ids.length === 0) return add;
      const id = ids.includes(memo.id) ? memo.id : ids[Math.min(Math.max(memo.at, 0), ids.length - 1)];
      setCurrent(id);
      return rowEls.current.get(id) ?? add;
    },
  );
  useLayoutEffect(() => {
    lastIds.current = ids;
  });

  const sendMoves = () => {
    const m = moves.current;
    if (m.busy) return;
    const next = m.queued.shift();
    if (!next) return;
    const order = moveId(m.order ?? ids, next.id, next.by);
    if (!order) {
      sendMoves();
      return;
    }
    moving.current = { id: next.id, to: order.indexOf(next.id) };
    m.busy = true;
    Promise.resolve(onReorder(order)).then(
      (list) => {
        m.busy = false;
        if (Array.isArray(list)) {
          m.order = list.map((a) => a.id);
          sendMoves();
        } else {
          m.order = null;
          m.queued = [];
        }
      },
      () => {
        m.busy = false;
        m.order = null;
        m.queued = [];
      },
    );
  };
  const queueMove = (id, by) => {
    const m = moves.current;
    if (!m.busy) m.order = null;
    m.queued.push({ id, by });
    sendMoves();
  };

  // The keys of a row, and of the buttons in it. On the row: the arrows, Home and End move the
  // focus (with Shift they extend the selection over the rows passed); Enter or Space selects the
  // row alone, Ctrl+Space adds or removes it, Shift+Space selects from the anchor to it, Ctrl+A
  // selects every row; Alt with an arrow moves the row a place up or down; Right enters its
  // buttons. On a button: Left and Right go between the buttons and back to the row, Up and Down
  // to the rows around.
  const rowKey = (account) => (e) => {
    const id = account.id;
    const at = ids.indexOf(id);
    const row = e.currentTarget;
    const buttons = [...row.querySelectorAll('button')];
    const { key } = e;
    const ctrl = e.ctrlKey || e.metaKey;
    const vertical = { ArrowUp: at - 1, ArrowDown: at + 1, Home: 0, End: ids.length - 1 };
    if (e.target !== row) {
      const i = buttons.indexOf(e.target);
      if (key === 'ArrowLeft') (buttons[i - 1] ?? row).focus();
      else if (key === 'ArrowRight') buttons[i + 1]?.focus();
      else if ((key === 'ArrowUp' || key === 'ArrowDown') && !e.altKey && !e.shiftKey) focusRow(ids[Math.min(Math.max(vertical[key], 0), ids.length - 1)]);
      else return;
      e.preventDefault();
      return;
    }
    if (e.altKey && (key === 'ArrowUp' || key === 'ArrowDown')) {
      queueMove(id, key === 'ArrowUp' ? -1 : 1);
    } else if (key in vertical && !e.altKey) {
      const to = ids[Math.min(Math.max(vertical[key], 0), ids.length - 1)];
      if (e.shiftKey) extend(id, to);
      focusRow(to);
    } else if (key === 'ArrowRight' && !e.altKey) {
      buttons[0]?.focus();
    } else if (key === ' ' && e.shiftKey && !ctrl) {
      extend(selected.findLast((s) => ids.includes(s)) ?? id, id);
    } else if (key === ' ' && ctrl) {
      const next = toggleSelection(selected, id);
      pick(next, id, next.filter((s) => s !== id));
    } else if ((key === 'Enter' || key === ' ') && !e.altKey) {
      pick([id], id, []);
    } else if (ctrl && !e.altKey && (key === 'a' || key === 'A' || e.code === 'KeyA')) {
      // By the key's place too: with a Cyrillic layout the key gives its own letter.
      pick([...ids], id, [...ids]);
    } else return;
    e.preventDefault();
  };

  const drop = (target) => {
    const from = dragged;
    setDragged(null);
    setOver(null);
    if (from === null || from === target) return;
    onReorder(reorderIds(ids, from, target));
  };
  const create = (extra) =>
    registerUrl !== '' && (
      <button
        type="button"
        class={'btn btn--ghost btn--sm accounts__create' + extra}
        data-tip={t('accounts.createHint')}
        onClick={() => api.openExternal(registerUrl).catch(() => {})}
      >
        <Icon name="external" size={15} />
        <span>{t('accounts.create')}</span>
      </button>
    );

  const rows = accounts.map((account) => {
    const client = running.find((c) => c.account === account.id) ?? null;
    const on = selected.includes(account.id);
    const cls =
      'account' +
      (on ? ' account--on' : '') +
      (client ? ' account--playing' : '') +
      (dragged === account.id ? ' account--dragging' : '') +
      (over === account.id && dragged !== null ? ' account--drop' : '');
    const tool = (name, tip, icon, act) => (
      <button
        type="button"
        class={'icon-btn account__' + name}
        tabIndex={-1}
        data-tip={tip}
        aria-label={tip}
        onClick={quiet(act)}
        onDblClick={(e) => e.stopPropagation()}
      >
        <Icon name={icon} size={16} />
      </button>
    );
    return (
      <div
        class={cls}
        key={account.id}
        ref={(el) => (el ? rowEls.current.set(account.id, el) : rowEls.current.delete(account.id))}
        data-account={account.id}
        role="row"
        aria-label={account.login + ', ' + whoText(account, client, t)}
        aria-selected={on ? 'true' : 'false'}
        tabIndex={account.id === home ? 0 : -1}
        draggable
        onClick={(e) => {
          const next = e.ctrlKey || e.shiftKey || e.metaKey ? toggleSelection(selected, account.id) : [account.id];
          pick(next, account.id, next.filter((s) => s !== account.id));
        }}
        onDblClick={() => onEdit(account)}
        onKeyDown={rowKey(account)}
        onDragStart={(e) => {
          setDragged(account.id);
          if (e.dataTransfer) {
            e.dataTransfer.effectAllowed = 'move';
            e.dataTransfer.setData('text/plain', account.id);
          }
        }}
        onDragOver={(e) => {
          e.preventDefault();
          if (over !== account.id) setOver(account.id);
        }}
        onDragLeave={() => setOver((o) => (o === account.id ? null : o))}
        onDrop={(e) => {
          e.preventDefault();
          drop(account.id);
        }}
        onDragEnd={() => {
          setDragged(null);
          setOver(null);
        }}
      >
        <span class="account__login" role="gridcell">
          <span class="account__dot" />
          <span class="account__text" dir="auto">{account.login}</span>
        </span>
        <span class="account__who" role="gridcell" data-tip={account.login}>
          <Who account={account} client={client} t={t} />
        </span>
        <span class="account__tools" role="gridcell">
          {client ? (
            tool('stop', t('accounts.stopOne', { name: displayName(account) }), 'power', () => onStop(client))
          ) : (
            <>
              {tool('edit', t('accounts.edit'), 'pencil', () => onEdit(account))}
              {tool('delete', t('accounts.delete'), 'cross', () => onDelete(account))}
            </>
          )}
        </span>
      </div>
    );
  });

  return (
    <>
      <section class="accounts" ref={card}>
        <div class="accounts__head">
          <span class="accounts__title">{t('accounts.title')}</span>
          {accounts.length > 0 && <span class="accounts__count">{accounts.length}</span>}
          {/* What the list says to a screen reader when a row moves. */}
          <div class="said accounts__said" aria-live="polite">
            {said}
          </div>
        </div>
        {accounts.length === 0 ? (
          <>
            <div class="accounts__empty">
              <Icon name="userPlus" size={22} />
              <b>{t('accounts.empty')}</b>
              <span>{t('accounts.emptyHint')}</span>
            </div>
            <div class="accounts__empty-buttons">
              <button type="button" class="btn btn--primary btn--sm" onClick={onAdd}>
                {t('accounts.add')}
              </button>
              {create('')}
            </div>
          </>
        ) : (
          <>
            <div
              class="accounts__grid"
              role="grid"
              aria-multiselectable="true"
              aria-label={t('accounts.title')}
              aria-describedby={accounts.length > 1 ? 'accounts-hint' : undefined}
              onFocusIn={(e) => {
                const row = e.target.closest('[data-account]');
                if (row && row.dataset.account !== current) setCurrent(row.dataset.account);
              }}
            >
              <div class="accounts__cols" role="row">
                <span role="columnheader">{t('accounts.login')}</span>
                <span role="columnheader">{t('accounts.character')}</span>
                <span role="columnheader" aria-label={t('accounts.tools')} />
              </div>
              <div class="accounts__list" ref={list} role="rowgroup">
                {rows}
              </div>
            </div>
            <div class="accounts__foot">
              <button type="button" class="btn btn--outline btn--sm btn--block accounts__add" data-tip={t('accounts.addHint')} onClick={onAdd}>
                <Icon name="plus" size={15} />
                {t('accounts.add')}
              </button>
              {create(' btn--block')}
              {accounts.length > 1 && (
                <div class="accounts__hint" id="accounts-hint">
                  {selected.length > 1 ? (
                    t('accounts.selected', { n: selected.length })
                  ) : (
                    <>
                      <Icon name="bulb" size={15} />
                      <span>{t('accounts.multiHint')}</span>
                    </>
                  )}
                </div>
              )}
            </div>
          </>
        )}
      </section>
      <QuickTiles tiles={tiles} t={t} />
    </>
  );
}

// Reordering and deletion: their answers replace the account list; a rejection is an error
// toast and the list on screen stays as it was. The deletion asks first.
export function useAccountActions({ t, now, setAccounts, setSelected, pushToast }) {
  const [deleteTarget, setDeleteTarget] = useState(null);
  const failed = (tr) => (rejection) => pushToast(formatError(tr, rejection), 'error');

  // The promise settles once the answer is in the list, with that list (or, the rejection shown,
  // with null).
  const reorder = (order) =>
    api.accountsReorder(order).then(
      (list) => {
        setAccounts(list);
        return list;
      },
      (rejection) => {
        failed(now.current.t)(rejection);
        return null;
      },
    );
  // The backend drops the id from its stored selection itself, so nothing is sent for it.
  const remove = (account) => {
    api.accountDelete(account.id).then((list) => {
      setAccounts(list);
      setSelected((ids) => ids.filter((id) => id !== account.id));
    }, failed(now.current.t));
  };

  const overlay = deleteTarget && (
    <ConfirmDialog
      title={t('accounts.deleteTitle')}
      lines={[t('accounts.deleteWhat', { name: displayName(deleteTarget) }), t('accounts.deleteWarn'), t('accounts.deleteSafe')]}
      confirmLabel={t('accounts.delete')}
      cancelLabel={t('dialog.cancel')}
      t={t}
      onConfirm={() => remove(deleteTarget)}
      onClose={() => setDeleteTarget(null)}
    />
  );
  return { onDelete: setDeleteTarget, onReorder: reorder, overlay };
}
