// The transcript stress view: for 8 seconds it produces transcript lines at a nominal 5,000 a second,
// redraws the newest on every animation frame, measures how regularly the page keeps drawing (also
// while hidden), then shows the report and hands it to the core.
import { useEffect, useState } from 'react';

export const STRESS_MS = 8000;
const BUFFER = 300;
const SHOWN = 12;

export function StressView({ transport, onLeave }) {
  const [lines, setLines] = useState([]);
  const [report, setReport] = useState(null);

  useEffect(() => {
    let counter = 0;
    let buffer = [];
    let frames = 0;
    let hiddenFrames = 0;
    let longestGap = 0;
    let lastFrame = performance.now();
    let hiddenTotal = 0;
    // When the page last became hidden; null while it shows. A repeated event of the same state
    // neither restarts the hidden time nor counts it twice.
    let hiddenSince = null;
    let frame = null;

    const onVisibility = () => {
      if (document.visibilityState === 'hidden') {
        hiddenSince ??= performance.now();
      } else if (hiddenSince !== null) {
        hiddenTotal += performance.now() - hiddenSince;
        hiddenSince = null;
      }
    };
    document.addEventListener('visibilitychange', onVisibility);

    const producer = setInterval(() => {
      for (let i = 0; i < 50; i += 1) {
        counter += 1;
        buffer.push(`event ${counter} item/agentMessage/delta tokens=${(counter * 7) % 997}`);
      }
      if (buffer.length > BUFFER) buffer = buffer.slice(buffer.length - BUFFER);
    }, 10);

    const draw = (time) => {
      frames += 1;
      if (document.visibilityState === 'hidden') hiddenFrames += 1;
      if (frames > 5) longestGap = Math.max(longestGap, time - lastFrame);
      lastFrame = time;
      setLines([...buffer]);
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);

    const end = setTimeout(() => {
      clearInterval(producer);
      cancelAnimationFrame(frame);
      document.removeEventListener('visibilitychange', onVisibility);
      const result = {
        lines_produced: counter,
        dom_lines: BUFFER,
        frames,
        longest_frame_gap_ms: Math.round(longestGap),
        frames_while_hidden: hiddenFrames,
        hidden_ms: Math.round(hiddenTotal),
      };
      window.__stress = result;
      setReport(result);
      transport
        .call('write_stress_report', {
          report: { ...result, user_agent: navigator.userAgent, visibility_at_end: document.visibilityState },
        })
        .catch(() => {});
    }, STRESS_MS);

    return () => {
      clearInterval(producer);
      clearTimeout(end);
      cancelAnimationFrame(frame);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [transport]);

  return (
    <div className="content">
      <main className="content-inner">
        <section className="stress">
          <h1>Transcript stress</h1>
          <p className="muted">5000 lines per second for 8 seconds, newest {BUFFER} in the page.</p>
          <pre id="stress-report">{report ? JSON.stringify(report) : 'running'}</pre>
          <pre className="stress-log">{lines.slice(-SHOWN).join('\n')}</pre>
          {report ? (
            <div className="actions">
              <button type="button" className="ghost" onClick={onLeave}>
                Back to Fernhive
              </button>
            </div>
          ) : null}
        </section>
      </main>
    </div>
  );
}
