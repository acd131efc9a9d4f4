// The slow endless animations of the main screen (the window's glow drifting, the shown slide's
// zoom, the online dot's pulse) keep their keyframes, durations and easing in the style sheet, but
// are not left to the engine's frame rate: where the display is drawn by software, every frame of
// the whole window costs, and a 26-second drift needs nothing like 60 frames a second. They are held
// paused and moved on to where they would be now a few times a second, all in the same frame, and
// stand still while no one can see the page (the window minimised, hidden or covered).
export const AMBIENT_ANIMATIONS = new Set(['drift', 'kenburns', 'pulse']);
export const AMBIENT_FPS = 8;

// Starts the ambient clock on `doc` (once per page); answers the function that stops it. Does
// nothing where the engine has no Web Animations (the unit tests' document).
export function startAmbientClock(doc = document, fps = AMBIENT_FPS) {
  if (typeof doc.getAnimations !== 'function' || !doc.timeline) return () => {};
  // When each animation taken over began, on the document's timeline.
  const began = new WeakMap();
  let timer = 0;
  let stopped = false;

  const tick = () => {
    timer = 0;
    const now = doc.timeline.currentTime ?? 0;
    for (const animation of doc.getAnimations()) {
      if (!AMBIENT_ANIMATIONS.has(animation.animationName)) continue;
      if (!began.has(animation)) {
        began.set(animation, now - (animation.currentTime ?? 0));
        animation.pause();
      }
      // A finite animation (the slide's zoom) holds its end once there: it is not moved again.
      const end = animation.effect?.getComputedTiming?.().endTime;
      const at = Number.isFinite(end) ? Math.min(now - began.get(animation), end) : now - began.get(animation);
      if (animation.currentTime !== at) animation.currentTime = at;
    }
    schedule();
  };
  const schedule = () => {
    if (!stopped && timer === 0 && doc.visibilityState !== 'hidden') timer = setTimeout(tick, 1000 / fps);
  };
  const onVisibility = () => {
    if (doc.visibilityState === 'hidden') {
      clearTimeout(timer);
      timer = 0;
    } else if (timer === 0) {
      tick();
    }
  };
  doc.addEventListener('visibilitychange', onVisibility);
  tick();
  return () => {
    stopped = true;
    clearTimeout(timer);
    timer = 0;
    doc.removeEventListener('visibilitychange', onVisibility);
  };
}
