// The ambient clock against a scripted document: which animations and transitions it takes over,
// where and how often it moves them, and that it stands still while the page is hidden.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AMBIENT_FPS, AMBIENT_RATES, TRANSITION_RATES, startAmbientClock } from '../src/ambient.js';

const STEP_MS = 1000 / AMBIENT_FPS;

function scriptedDocument() {
  const listeners = new Map();
  return {
    visibilityState: 'visible',
    timeline: { currentTime: 0 },
    animations: [],
    getAnimations() {
      return this.animations;
    },
    addEventListener: (type, f) => listeners.set(type, f),
    removeEventListener: (type) => listeners.delete(type),
    show(state) {
      this.visibilityState = state;
      listeners.get('visibilitychange')?.();
    },
    fire: (type) => listeners.get(type)?.({ type }),
    listening: () => listeners.size,
  };
}

// A running animation `currentTime` ms after its start; `endTime` ends a finite one.
const animation = (animationName, currentTime, endTime = Infinity) => ({
  animationName,
  currentTime,
  paused: false,
  pause() {
    this.paused = true;
  },
  effect: { getComputedTiming: () => ({ endTime }) },
});

// A running transition of `transitionProperty` on an element of class `className`.
const transition = (transitionProperty, className, currentTime, endTime) => ({
  transitionProperty,
  currentTime,
  paused: false,
  finished: false,
  pause() {
    this.paused = true;
  },
  finish() {
    this.finished = true;
    this.currentTime = endTime;
  },
  effect: { target: { classList: { contains: (c) => c === className } }, getComputedTiming: () => ({ endTime }) },
});

// Counts the writes of an animation's currentTime.
function counted(a) {
  let value = a.currentTime;
  a.writes = 0;
  Object.defineProperty(a, 'currentTime', {
    get: () => value,
    set: (v) => {
      value = v;
      a.writes += 1;
    },
  });
  return a;
}

let doc;
let stop;
beforeEach(() => {
  vi.useFakeTimers();
  doc = scriptedDocument();
});
afterEach(() => {
  stop?.();
  vi.useRealTimers();
});

// Moves the document's timeline on by `ms` and lets the clock's timers run meanwhile.
const elapse = (ms) => {
  doc.timeline.currentTime += ms;
  vi.advanceTimersByTime(ms);
};

describe('ambient clock', () => {
  it('holds the ambient animations paused and moves them on with the timeline; others run free', () => {
    doc.timeline.currentTime = 1000;
    const drift = animation('drift', 400);
    const pulse = animation('pulse', 0);
    const zoom = animation('kenburns', 900, 18000);
    const menu = animation('pop', 50);
    doc.animations = [drift, pulse, zoom, menu];
    stop = startAmbientClock(doc);
    expect([drift.paused, pulse.paused, zoom.paused, menu.paused]).toEqual([true, true, true, false]);

    elapse(STEP_MS * 4);
    expect(drift.currentTime).toBe(400 + STEP_MS * 4);
    expect(pulse.currentTime).toBe(STEP_MS * 4);
    expect(zoom.currentTime).toBe(900 + STEP_MS * 4);
    expect(menu.currentTime).toBe(50);

    // The slide's zoom holds its end; the endless drift goes on.
    elapse(30000);
    expect(zoom.currentTime).toBe(18000);
    expect(drift.currentTime).toBe(400 + STEP_MS * 4 + 30000);
  });

  it('moves each a few times a second at its own rate, those of one rate on the same tick', () => {
    const names = [...AMBIENT_RATES.keys()];
    const moving = names.map((name) => counted(animation(name, 0)));
    doc.animations = moving;
    stop = startAmbientClock(doc);
    for (let i = 0; i < 120; i += 1) elapse(1000 / 60);
    moving.forEach((a, i) => {
      const rate = AMBIENT_RATES.get(names[i]);
      expect(a.writes, names[i]).toBeGreaterThanOrEqual(2 * rate - 1);
      expect(a.writes, names[i]).toBeLessThanOrEqual(2 * rate + 1);
    });
    const drift = moving[names.indexOf('drift')];
    const zoom = moving[names.indexOf('kenburns')];
    expect(AMBIENT_RATES.get('drift')).toBe(AMBIENT_RATES.get('kenburns'));
    expect(zoom.currentTime).toBe(drift.currentTime);
  });

  it('takes over an animation that starts later (the next slide) when it starts', () => {
    stop = startAmbientClock(doc);
    elapse(STEP_MS);
    const zoom = animation('kenburns', 10, 18000);
    doc.animations = [zoom];
    doc.fire('animationstart');
    expect(zoom.paused).toBe(true);
    elapse(2000);
    expect(zoom.currentTime).toBe(2010);
  });

  it("steps the slider's transitions at their rate and lets them end; others run free", () => {
    const [slideClass, rate] = [...TRANSITION_RATES][0];
    stop = startAmbientClock(doc);
    const fade = counted(transition('opacity', slideClass, 0, 900));
    const hover = transition('transform', 'btn', 0, 180);
    doc.animations = [fade, hover];
    doc.fire('transitionrun');
    expect([fade.paused, hover.paused]).toEqual([true, false]);
    for (let i = 0; i < 54; i += 1) elapse(1000 / 60);
    expect(fade.writes).toBeGreaterThanOrEqual(rate * 0.9 - 2);
    expect(fade.writes).toBeLessThanOrEqual(rate * 0.9 + 1);
    elapse(1000 / rate);
    expect(fade.finished).toBe(true);
    expect(fade.currentTime).toBe(900);
    expect(hover.currentTime).toBe(0);
  });

  it('stands still while the page is hidden and catches up when it is seen again', () => {
    const drift = animation('drift', 0);
    doc.animations = [drift];
    stop = startAmbientClock(doc);
    elapse(1000 / AMBIENT_RATES.get('drift'));
    const before = drift.currentTime;
    doc.show('hidden');
    elapse(10000);
    expect(drift.currentTime).toBe(before);
    expect(vi.getTimerCount()).toBe(0);

    doc.show('visible');
    expect(drift.currentTime).toBe(before + 10000);
    expect(vi.getTimerCount()).toBe(1);
  });

  it('stops for good when asked, and does nothing without the engine\'s animations', () => {
    stop = startAmbientClock(doc);
    stop();
    expect(vi.getTimerCount()).toBe(0);
    expect(doc.listening()).toBe(0);
    stop = startAmbientClock({ timeline: null });
    expect(vi.getTimerCount()).toBe(0);
  });
});
