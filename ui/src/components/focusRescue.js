import { useLayoutEffect, useRef } from 'preact/hooks';

// Keeps the focus from falling to the page's body when the element holding it goes: a row
// deleted, a button that a change of state replaces, a button that a dialog gave the focus back
// to and that went while the dialog was open.
//
// `region` is a ref to the part of the page watched. The element last focused inside it is kept
// with `remember(element)`, what the owner needs to know of it once it is gone (a row's id and
// place, say). After each render, when that element has left the document and the focus is on
// the body, `next(memo)` names the element that takes the focus instead (null: none does). A
// focus that moves elsewhere on the page forgets the element; one that moves into a modal dialog
// does not, since the dialog gives the focus back when it closes.
export function useFocusRescue(region, remember, next) {
  const last = useRef(null);
  const hooks = useRef(null);
  hooks.current = { remember, next };

  useLayoutEffect(() => {
    const onFocus = (e) => {
      const el = region.current;
      const target = e.target;
      if (!(target instanceof Element)) return;
      if (el && el.contains(target)) last.current = { element: target, memo: hooks.current.remember(target) };
      else if (!target.closest('[aria-modal="true"]')) last.current = null;
    };
    document.addEventListener('focusin', onFocus, true);
    return () => document.removeEventListener('focusin', onFocus, true);
  }, []);

  useLayoutEffect(() => {
    const seen = last.current;
    if (!seen || seen.element.isConnected) return;
    const now = document.activeElement;
    if (now && now !== document.body) return;
    last.current = null;
    hooks.current.next(seen.memo)?.focus();
  });
}
