// The application page: applies the stored look before anything renders, then shows the splash and,
// once it completes, the window's frame.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { applyStoredLook } from './theme.js';
import { Splash } from './splash.jsx';
import { WindowChrome } from './widgets.jsx';

function App() {
  const [splash, setSplash] = useState(true);
  if (splash) return <Splash onComplete={() => setSplash(false)} />;
  return (
    <div className="shell no-sidebar">
      <WindowChrome />
      <main className="content">
        <div className="content-inner" />
      </main>
    </div>
  );
}

applyStoredLook();
createRoot(document.getElementById('root')).render(<App />);
