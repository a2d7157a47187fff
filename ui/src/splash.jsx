// The splash that opens the window, and the brand identity it shows.
import { useEffect, useRef } from 'react';
import { BrandMark } from './widgets.jsx';

export const SPLASH_MS = 2600;
export const SPLASH_REDUCED_MS = 350;
const REDUCED_QUERY = '(prefers-reduced-motion: reduce)';

/** The mark, wordmark and tagline; they appear in turn unless motion is reduced. */
export function SplashIdentity({ reducedMotion = false, tone = 'apricot' }) {
  return (
    <div className={reducedMotion ? 'splash-identity motion-reduced' : 'splash-identity'}>
      <div className="splash-symbol">
        <span className="splash-seed" aria-hidden="true" />
        <BrandMark tone={tone} />
      </div>
      <h1 className="splash-wordmark">Fernhive</h1>
      <p className="splash-tagline">Your AI team for everyday work.</p>
    </div>
  );
}

/**
 * Shown alone in the window at the start of a page load. Completes once: when its time is up (shorter
 * when the person prefers reduced motion, re-timed when that preference changes), on "Skip
 * introduction", or on Escape, Enter or Space anywhere.
 */
export function Splash({ onComplete }) {
  const skip = useRef(null);
  const completeRef = useRef(onComplete);
  completeRef.current = onComplete;
  const completeOnce = useRef(null);

  useEffect(() => {
    let completed = false;
    const complete = () => {
      if (completed) return;
      completed = true;
      completeRef.current?.();
    };
    completeOnce.current = complete;
    skip.current?.focus();

    let query = null;
    try {
      query = window.matchMedia(REDUCED_QUERY);
    } catch {
      query = null;
    }
    const duration = () => (query?.matches ? SPLASH_REDUCED_MS : SPLASH_MS);
    let timer = setTimeout(complete, duration());
    const onPreference = () => {
      clearTimeout(timer);
      timer = setTimeout(complete, duration());
    };
    const onKey = (event) => {
      if (event.key === 'Escape' || event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        complete();
      }
    };
    query?.addEventListener?.('change', onPreference);
    window.addEventListener('keydown', onKey);
    return () => {
      completed = true;
      clearTimeout(timer);
      query?.removeEventListener?.('change', onPreference);
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  return (
    <main className="splash" aria-label="Welcome to Fernhive">
      <SplashIdentity />
      <button type="button" className="ghost splash-skip" ref={skip} onClick={() => completeOnce.current?.()}>
        Skip introduction <span aria-hidden="true">↗</span>
      </button>
    </main>
  );
}
