import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './components/App';
import './styles.css';

// The page's crash-report script is not part of this bundle: the native crash-report
// plug-in injects it into every page before this script runs (see ipc/README.md).
createRoot(document.getElementById('app')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
