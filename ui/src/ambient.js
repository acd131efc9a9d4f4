// The slow endless animations of the main screen (the window's glow drifting, the shown slide's
// zoom, the online dot's pulse) and the news slider's change of slide keep their keyframes,
// durations and easing in the style sheet, but are not left to the engine's frame rate: where the
// display is drawn by software, every frame of the whole window costs about the same whatever moved
// in it, and a 26-second drift needs nothing like 60 frames a second. They are held paused and moved
// on to where they would be now, each a few times a second, all on the same ticks, and stand still
// while no one can see the page (the window minimised, hidden or covered).
//
// How many times a second each moves: CSS animations by name, and CSS transitions by a class of the
// element they run on. The drift and the zoom move a pixel or two a step; the pulse fades in four
// steps a second; the slide's 0.9 s cross-fade takes a dozen.
export const AMBIENT_RATES = new Map([
  ['drift', 2],
  ['kenburns', 2],
  ['pulse', 4],
]);
export const TRANSITION_RATES = new Map([
  ['hero__slide', 12],
  ['hero__dot', 12],
]);
// The clock's rate while only the endless animations move; it ticks faster while a faster one runs.
export const AMBIENT_FPS = 4;

const isTransition = (animation) => typeof animation.transitionProperty === 'string';

function rateOf(animation) {
  if (isTransition(animation)) {
    const classes = animation.effect?.target?.classList;
    for (const [name, rate] of TRANSITION_RATES) if (classes?.contains(name)) return rate;
    return undefined;
  }
  return AMBIENT_RATES.get(animation.animationName);
}

// Starts the ambient clock on `doc` (once per page); answers the function that stops it. Does
// nothing where the engine has no Web Animations (the unit tests' document).
export function startAmbientClock(doc = document) {
  if (typeof doc.getAnimations !== 'function' || !doc.timeline) return () => {};
  // When each animation taken over began, and when those of each rate were last moved, on the
  // document's timeline: all animations of a rate move on the same tick, so that they share frames.
  const began = new WeakMap();
  const moved = new Map();
  let timer = 0;
  let stopped = false;

  const tick = () => {
    clearTimeout(timer);
    timer = 0;
    const now = doc.timeline.currentTime ?? 0;
    let fastest = AMBIENT_FPS;
    // Due once most of its step has passed: the ticks that carry a rate come a little late or early.
    const due = new Map();
    const isDue = (rate) => {
      if (!due.has(rate)) due.set(rate, !moved.has(rate) || now - moved.get(rate) >= 750 / rate);
      return due.get(rate);
    };
    for (const animation of doc.getAnimations()) {
      const rate = rateOf(animation);
      if (rate === undefined) continue;
      if (!began.has(animation)) {
        began.set(animation, now - (animation.currentTime ?? 0));
        animation.pause();
      }
      const elapsed = now - began.get(animation);
      const end = animation.effect?.getComputedTiming?.().endTime;
      if (Number.isFinite(end) && elapsed >= end) {
        // A transition ends as it would have run (its end event, and the engine lets it go); a
        // finite animation (the slide's zoom) holds its end and is not moved again.
        if (isTransition(animation)) animation.finish();
        else if (animation.currentTime !== end) animation.currentTime = end;
        continue;
      }
      fastest = Math.max(fastest, rate);
      if (isDue(rate) && animation.currentTime !== elapsed) animation.currentTime = elapsed;
    }
    for (const [rate, isNow] of due) if (isNow) moved.set(rate, now);
    if (!stopped && doc.visibilityState !== 'hidden') timer = setTimeout(tick, 1000 / fastest);
  };
  // A new animation or transition (the next slide, its cross-fade) is taken over at once.
  const onStart = () => {
    if (!stopped && doc.visibilityState !== 'hidden') tick();
  };
  const onVisibility = () => {
    if (doc.visibilityState === 'hidden') {
      clearTimeout(timer);
      timer = 0;
    } else if (timer === 0) {
      tick();
    }
  };
  const events = [
    ['visibilitychange', onVisibility],
    ['animationstart', onStart],
    ['transitionrun', onStart],
  ];
  for (const [type, listener] of events) doc.addEventListener(type, listener);
  tick();
  return () => {
    stopped = true;
    clearTimeout(timer);
    timer = 0;
    for (const [type, listener] of events) doc.removeEventListener(type, listener);
  };
}
