// The application page: applies the stored look before anything renders, then the shell takes over.
import { createRoot } from 'react-dom/client';
import { createResponder } from './preview/responder.js';
import { Shell } from './shell.jsx';
import { applyStoredLook } from './theme.js';
import { createTransport, transportMode } from './transport.js';

applyStoredLook();
const responder = transportMode(window) === 'preview' ? createResponder() : null;
const transport = createTransport({ win: window, responder });
createRoot(document.getElementById('root')).render(<Shell transport={transport} />);
