// The ambient clock against a scripted document: which animations it takes over, where it moves
// them, and that it stands still while the page is hidden.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AMBIENT_FPS, startAmbientClock } from '../src/ambient.js';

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

  it('moves them a few times a second, not every frame', () => {
    const drift = animation('drift', 0);
    doc.animations = [drift];
    let writes = 0;
    let value = 0;
    Object.defineProperty(drift, 'currentTime', {
      get: () => value,
      set: (v) => {
        value = v;
        writes += 1;
      },
    });
    stop = startAmbientClock(doc);
    for (let i = 0; i < 60; i += 1) elapse(1000 / 60);
    expect(writes).toBeLessThanOrEqual(AMBIENT_FPS + 1);
    expect(writes).toBeGreaterThanOrEqual(AMBIENT_FPS - 1);
  });

  it('takes over an animation that starts later (the next slide) at its next step', () => {
    stop = startAmbientClock(doc);
    elapse(STEP_MS);
    const zoom = animation('kenburns', 10, 18000);
    doc.animations = [zoom];
    elapse(STEP_MS);
    expect(zoom.paused).toBe(true);
    elapse(STEP_MS);
    expect(zoom.currentTime).toBe(10 + STEP_MS);
  });

  it('stands still while the page is hidden and catches up when it is seen again', () => {
    const drift = animation('drift', 0);
    doc.animations = [drift];
    stop = startAmbientClock(doc);
    elapse(STEP_MS);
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
