// The test settings of the open project. Every change goes into the project
// at once (and marks it changed); nothing is sent to the tester from here.

import { useEffect, useState } from 'react';
import type { ReactNode } from 'react';
import Box from '@mui/material/Box';
import FormControlLabel from '@mui/material/FormControlLabel';
import Paper from '@mui/material/Paper';
import Slider from '@mui/material/Slider';
import Stack from '@mui/material/Stack';
import Switch from '@mui/material/Switch';
import TextField from '@mui/material/TextField';
import Typography from '@mui/material/Typography';
import { useProject } from '../project/ProjectProvider';
import { useSeriesActive } from '../series/SessionProvider';

/** A typed number as stored: text that is no number counts as 0, and nothing is below 0. */
export function settingNumber(text: string): number {
  const value = Number(text.trim());
  return Number.isFinite(value) ? Math.max(0, value) : 0;
}

export function SettingRow({ label, help, children }: { label: string; help?: string; children: ReactNode }) {
  return (
    <Box sx={{ display: 'grid', gridTemplateColumns: '220px 1fr', columnGap: 2, alignItems: 'center' }}>
      <Box>
        <Typography variant="body2" sx={{ fontWeight: 700 }}>
          {label}
        </Typography>
        {help !== undefined && (
          <Typography variant="caption" color="text.secondary" component="p">
            {help}
          </Typography>
        )}
      </Box>
      <Box sx={{ minWidth: 0 }}>{children}</Box>
    </Box>
  );
}

// Keeps the operator's text while typing ("1." on the way to "1.5") and shows
// the stored value again when it changes from elsewhere or on leaving the field.
function NumberSetting(props: { label: string; value: number; step: number; disabled: boolean; onChange: (value: number) => void }) {
  const { label, value, step, disabled, onChange } = props;
  const [text, setText] = useState(String(value));
  useEffect(() => {
    setText((current) => (settingNumber(current) === value ? current : String(value)));
  }, [value]);
  return (
    <TextField
      type="number"
      value={text}
      disabled={disabled}
      sx={{ width: 140 }}
      slotProps={{ htmlInput: { min: 0, step, 'aria-label': label } }}
      onChange={(event) => {
        setText(event.target.value);
        onChange(settingNumber(event.target.value));
      }}
      onBlur={() => setText(String(value))}
    />
  );
}

export function SettingsTab() {
  const { project, setConfig } = useProject();
  const locked = useSeriesActive();
  const { config } = project;

  return (
    <Box sx={{ height: '100%', width: '100%', overflow: 'auto', p: 1.5, boxSizing: 'border-box' }}>
      <Paper variant="outlined" sx={{ maxWidth: 760, p: 3 }}>
        <Typography variant="h6" component="h2">
          Test settings
        </Typography>
        <Typography variant="body2" color="text.secondary" sx={{ mb: 3 }}>
          Stored in the project file.
        </Typography>
        <Stack spacing={3}>
          <SettingRow label="Capacitive keys" help="Scan touch pins (MES_BUTTON_CAP) instead of mechanical contacts">
            <FormControlLabel
              control={
                <Switch
                  checked={config.capacitive}
                  disabled={locked}
                  onChange={(event) => setConfig({ capacitive: event.target.checked })}
                />
              }
              label={config.capacitive ? 'Capacitive' : 'Mechanical'}
            />
          </SettingRow>
          <SettingRow label="Touch sensitivity" help="0 (most sensitive) … 128, sent in CFG">
            <Slider
              aria-label="Touch sensitivity"
              value={config.sensitivity}
              min={0}
              max={128}
              valueLabelDisplay="auto"
              disabled={locked || !config.capacitive}
              onChange={(_event, sensitivity) => setConfig({ sensitivity })}
              sx={{ display: 'block', maxWidth: 360 }}
            />
          </SettingRow>
          <SettingRow label="Buzzer volume" help="0 … 100, sent in CFG">
            <Slider
              aria-label="Buzzer volume"
              value={config.buzzer}
              min={0}
              max={100}
              disabled={locked}
              onChange={(_event, buzzer) => setConfig({ buzzer })}
              sx={{ display: 'block', maxWidth: 360 }}
            />
          </SettingRow>
          <SettingRow label="Keypad timeout (s)" help="From keypad insertion to verdict; 0 disables">
            <NumberSetting
              label="Keypad timeout (s)"
              value={config.dutTimeoutS}
              step={1}
              disabled={locked}
              onChange={(value) => setConfig({ dutTimeoutS: value })}
            />
          </SettingRow>
          <SettingRow
            label="Detection auto-skip (ms)"
            help="Without a static reference the tester cannot detect insertion; skip after this delay"
          >
            <NumberSetting
              label="Detection auto-skip (ms)"
              value={config.detectAutoSkipMs}
              step={100}
              disabled={locked}
              onChange={(value) => setConfig({ detectAutoSkipMs: value })}
            />
          </SettingRow>
        </Stack>
      </Paper>
    </Box>
  );
}
