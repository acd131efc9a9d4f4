// What the browser tests record in the page, run there as an init script (so it uses nothing but
// the page's own globals): every frame and change of the document where the focus is on the body,
// with the element focused last; and every text that a live region which was already there came to
// hold.
export function recorders() {
  window.__body = [];
  window.__heard = [];
  window.__armed = false;
  let last = '';
  const name = (el) => el.className + ' "' + (el.getAttribute('aria-label') ?? el.textContent).slice(0, 30) + '"';
  document.addEventListener('focusin', (e) => (last = name(e.target)), true);
  let told = '';
  const look = (when) => {
    if (!window.__armed || document.activeElement !== document.body || told === last) return;
    told = last;
    window.__body.push('after ' + last + ' (' + when + ')');
  };
  const frame = () => {
    look('frame');
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  const LIVE = '[aria-live], [role="status"], [role="alert"]';
  const added = new Set();
  new MutationObserver((records) => {
    look('change');
    added.clear();
    for (const r of records) for (const n of r.addedNodes) added.add(n);
    for (const r of records) {
      const at = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      const region = at?.closest(LIVE);
      // A region inserted with its text says nothing: only one already there counts.
      if (!region || added.has(region) || [...added].some((n) => n.contains?.(region))) continue;
      const text = region.textContent.trim();
      if (text && window.__heard.at(-1) !== text) window.__heard.push(text);
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
}
