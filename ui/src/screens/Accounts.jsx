// The right rail: the list of the player's game accounts (selection, drag-and-drop order, the
// in-game marks of running clients, edit, delete and stop buttons) with the quick tiles under it,
// and the account deletion that the list asks for.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, formatError } from '../api/binding.js';
import { classNameKey, ClassIcon } from '../components/classes.jsx';
import { ConfirmDialog } from '../components/ConfirmDialog.jsx';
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

const displayName = (account) => account.nick || account.login;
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
      for (const part of box.children) {
        if (part === rows) continue;
        const m = getComputedStyle(part);
        room -= part.offsetHeight + parseFloat(m.marginTop) + parseFloat(m.marginBottom);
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
  const card = useRef(null);
  const list = useRef(null);
  useWholeRows(card, list);
  const ids = accounts.map((a) => a.id);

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
    const cls =
      'account' +
      (selected.includes(account.id) ? ' account--on' : '') +
      (client ? ' account--playing' : '') +
      (dragged === account.id ? ' account--dragging' : '') +
      (over === account.id && dragged !== null ? ' account--drop' : '');
    return (
      <div
        class={cls}
        key={account.id}
        data-account={account.id}
        role="option"
        aria-selected={selected.includes(account.id) ? 'true' : 'false'}
        tabIndex={0}
        draggable
        onClick={(e) => onSelect(e.ctrlKey || e.shiftKey || e.metaKey ? toggleSelection(selected, account.id) : [account.id])}
        onDblClick={() => onEdit(account)}
        onKeyDown={(e) => {
          if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
          e.preventDefault();
          onSelect([account.id]);
        }}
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
        <span class="account__login">
          <span class="account__dot" />
          <span class="account__text" dir="auto">{account.login}</span>
        </span>
        <span class="account__who" data-tip={account.login}>
          <Who account={account} client={client} t={t} />
        </span>
        <span class="account__tools">
          {client ? (
            <button
              type="button"
              class="icon-btn account__stop"
              data-tip={t('accounts.stopOne', { name: displayName(account) })}
              aria-label={t('accounts.stopOne', { name: displayName(account) })}
              onClick={quiet(() => onStop(client))}
              onDblClick={(e) => e.stopPropagation()}
            >
              <Icon name="power" size={16} />
            </button>
          ) : (
            <>
              <button
                type="button"
                class="icon-btn account__edit"
                data-tip={t('accounts.edit')}
                aria-label={t('accounts.edit')}
                onClick={quiet(() => onEdit(account))}
                onDblClick={(e) => e.stopPropagation()}
              >
                <Icon name="pencil" size={16} />
              </button>
              <button
                type="button"
                class="icon-btn account__delete"
                data-tip={t('accounts.delete')}
                aria-label={t('accounts.delete')}
                onClick={quiet(() => onDelete(account))}
                onDblClick={(e) => e.stopPropagation()}
              >
                <Icon name="cross" size={16} />
              </button>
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
            <div class="accounts__cols">
              <span>{t('accounts.login')}</span>
              <span>{t('accounts.character')}</span>
              <span />
            </div>
            <div class="accounts__list" ref={list} role="listbox" aria-multiselectable="true" aria-label={t('accounts.title')}>
              {rows}
            </div>
            <div class="accounts__foot">
              <button type="button" class="btn btn--outline btn--sm btn--block accounts__add" data-tip={t('accounts.addHint')} onClick={onAdd}>
                <Icon name="plus" size={15} />
                {t('accounts.add')}
              </button>
              {create(' btn--block')}
              {accounts.length > 1 && (
                <div class="accounts__hint">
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

  const reorder = (order) => {
    api.accountsReorder(order).then(setAccounts, failed(now.current.t));
  };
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
