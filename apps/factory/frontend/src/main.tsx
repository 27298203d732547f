import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installCspLogger } from './cspLogger';
import { App } from './frame/App';
import { ThemeProvider } from './frame/ThemeProvider';

// Before anything renders, so that no violation goes unlogged.
installCspLogger();

const root = document.getElementById('root');
if (root === null) throw new Error('the page has no #root element');
createRoot(root).render(
  <StrictMode>
    <ThemeProvider>
      <App />
    </ThemeProvider>
  </StrictMode>,
);
