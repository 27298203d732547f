import { useEffect, useState } from 'react';
import Alert from '@mui/material/Alert';
import Box from '@mui/material/Box';
import Button from '@mui/material/Button';
import Chip from '@mui/material/Chip';
import Paper from '@mui/material/Paper';
import Stack from '@mui/material/Stack';
import Typography from '@mui/material/Typography';
import iconUrl from '../../../backend/icons/128x128.png';
import { firmwareSummary, type FirmwareInfo } from './firmware';
import { appVersion, errorText, inShell, invoke } from '../../src/shell/shell';

type RoundTrip = { ok: true; text: string } | { ok: false; text: string };

/** The page shown until the operator interface exists: who we are, and one round trip to the back end. */
export function StartPage() {
  const shell = inShell();
  const [version, setVersion] = useState(shell ? '' : __APP_VERSION__);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<RoundTrip | null>(null);

  useEffect(() => {
    if (!shell) return;
    let live = true;
    appVersion().then(
      (v) => live && setVersion(v),
      () => live && setVersion(__APP_VERSION__),
    );
    return () => {
      live = false;
    };
  }, [shell]);

  const askTesterLink = async () => {
    setBusy(true);
    try {
      const info = await invoke<FirmwareInfo>('firmware_info');
      setResult({ ok: true, text: firmwareSummary(info) });
    } catch (error) {
      setResult({ ok: false, text: errorText(error) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Box sx={{ height: '100%', display: 'flex', alignItems: 'center', justifyContent: 'center', bgcolor: 'background.default' }}>
      <Paper variant="outlined" sx={{ p: 4, width: 460, maxWidth: '90%' }}>
        <Stack spacing={2} sx={{ alignItems: 'center', textAlign: 'center' }}>
          <Box component="img" src={iconUrl} alt="" sx={{ width: 96, height: 96 }} />
          <Typography variant="h4" component="h1" data-testid="product-name" sx={{ fontWeight: 700 }}>
            VX40B Factory
          </Typography>
          <Typography color="text.secondary" data-testid="version">
            Version {version}
          </Typography>
          <Chip
            data-testid="shell-state"
            variant="outlined"
            color={shell ? 'success' : 'warning'}
            label={shell ? 'Running in the application window' : 'Running in a browser, outside the application window'}
          />
          <Button data-testid="roundtrip-button" variant="contained" disabled={busy} onClick={askTesterLink}>
            Ask the tester link
          </Button>
          {result && (
            <Alert data-testid="roundtrip-result" severity={result.ok ? 'success' : 'error'} sx={{ width: '100%' }}>
              {result.text}
            </Alert>
          )}
        </Stack>
      </Paper>
    </Box>
  );
}
