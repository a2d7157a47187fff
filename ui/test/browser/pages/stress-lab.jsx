// A test page that mounts the transcript stress view on its own over a transport that records its
// calls, and keeps count of the view's live timers and frame requests so a test can unmount it early.
import { createRoot } from 'react-dom/client';
import { STRESS_MS, StressView } from '../../../src/stress.jsx';

window.calls = [];
const live = { intervals: new Set(), ends: new Set(), frames: new Set() };
window.liveTimers = () => ({ intervals: live.intervals.size, ends: live.ends.size, frames: live.frames.size });

const { setInterval: si, clearInterval: ci, setTimeout: st, clearTimeout: ct } = window;
const { requestAnimationFrame: raf, cancelAnimationFrame: caf } = window;
window.setInterval = (fn, ms, ...rest) => {
  const id = si(fn, ms, ...rest);
  live.intervals.add(id);
  return id;
};
window.clearInterval = (id) => {
  live.intervals.delete(id);
  ci(id);
};
// Only the view's end of run is counted among the timeouts: the renderer keeps timeouts of its own.
window.setTimeout = (fn, ms, ...rest) => {
  if (ms !== STRESS_MS) return st(fn, ms, ...rest);
  const id = st(() => {
    live.ends.delete(id);
    fn();
  }, ms);
  live.ends.add(id);
  return id;
};
window.clearTimeout = (id) => {
  live.ends.delete(id);
  ct(id);
};
window.requestAnimationFrame = (fn) => {
  const id = raf((time) => {
    live.frames.delete(id);
    fn(time);
  });
  live.frames.add(id);
  return id;
};
window.cancelAnimationFrame = (id) => {
  live.frames.delete(id);
  caf(id);
};

const transport = {
  call(command, args) {
    window.calls.push([command, args]);
    return Promise.resolve(null);
  },
};
const root = createRoot(document.getElementById('root'));
root.render(<StressView transport={transport} onLeave={() => {}} />);
window.unmountStress = () => root.unmount();
