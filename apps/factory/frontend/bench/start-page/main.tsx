// The start page the window showed before the operator interface: kept only
// to measure the operator interface's start-up against it in the same run.
// It is never part of the shipped page.
import { StrictMode, useEffect, useMemo } from 'react';
import { createRoot } from 'react-dom/client';
import CssBaseline from '@mui/material/CssBaseline';
import { ThemeProvider, createTheme } from '@mui/material/styles';
import useMediaQuery from '@mui/material/useMediaQuery';
import { installCspLogger } from '../../src/cspLogger';
import { invoke } from '../../src/shell/shell';
import { StartPage } from './StartPage';

installCspLogger();

function App() {
  const dark = useMediaQuery('(prefers-color-scheme: dark)', { noSsr: true });
  const theme = useMemo(
    () =>
      createTheme({
        palette: dark
          ? { mode: 'dark', primary: { main: '#4cc2d9' }, background: { default: '#14181c', paper: '#1b2126' } }
          : { mode: 'light', primary: { main: '#0b7285' }, background: { default: '#f4f5f7', paper: '#ffffff' } },
        shape: { borderRadius: 8 },
        typography: {
          fontFamily: '"Segoe UI", system-ui, -apple-system, Roboto, Helvetica, Arial, sans-serif',
          button: { textTransform: 'none', fontWeight: 600 },
        },
      }),
    [dark],
  );
  // The first native call after the first commit marks the page as ready,
  // the same moment at which the operator interface's device store first
  // asks the back end (get_connection).
  useEffect(() => {
    invoke('get_connection').catch(() => {});
  }, []);
  return (
    <ThemeProvider theme={theme}>
      <CssBaseline />
      <StartPage />
    </ThemeProvider>
  );
}

const root = document.getElementById('root');
if (root === null) throw new Error('the page has no #root element');
createRoot(root).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
