// @vitest-environment jsdom
import { cleanup, render, screen } from '@testing-library/react';
import { ThemeProvider } from '@mui/material/styles';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DutResult } from '../checks/keypadChecks';
import { createAppTheme } from '../frame/theme';
import { ResultList } from '../series/resultList';
import { ResultsTable } from './ResultsTable';


// Times are shown in local time.
vi.stubEnv('TZ', 'Europe/Berlin');
afterEach(cleanup);

const result = (index: number, fields: Partial<DutResult> = {}): DutResult => ({
  index,
  serial: '',
  startedAt: new Date(Date.UTC(2026, 11, 14, 9, 5, index % 60)).toISOString(),
  endedAt: new Date(Date.UTC(2026, 11, 14, 9, 6, 0)).toISOString(),
  durationMs: 1000 + index,
  verdict: 'PASS',
  failures: [],
  buttons: {},
  failedLeds: [],
  staticOk: true,
  ...fields,
});

const renderTable = (results: ResultList<DutResult>) =>
  render(
    <ThemeProvider theme={createAppTheme('light')}>
      <ResultsTable results={results} />
    </ThemeProvider>,
  );

const rows = () =>
  [...document.querySelectorAll('tbody tr[data-result-index]')].map((tr) =>
    [...tr.querySelectorAll('td')].map((td) => td.textContent),
  );

describe('ResultsTable', () => {
  it('says so when nothing was tested', () => {
    renderTable(ResultList.empty());
    expect(screen.getByText('No keypad tested yet in this series.')).toBeTruthy();
    expect(document.querySelector('table')).toBeNull();
  });

  it('lists results newest first with their columns', () => {
    const failures = [
      { kind: 'unexpected' as const, detail: 'unexpected key 4-7' },
      { kind: 'button' as const, name: 'B3', detail: 'not pressed' },
    ];
    renderTable(ResultList.of([result(1, { serial: 'SN-001' }), result(2, { verdict: 'FAIL', failures })]));
    expect([...document.querySelectorAll('thead th')].map((th) => th.textContent)).toEqual([
      '#',
      'Time',
      'Serial',
      'Status',
      'Failures',
      'Duration',
    ]);
    expect(rows()).toEqual([
      ['2', '10:05:02', '—', 'FAIL', 'unexpected key 4-7; key B3: not pressed', '1002 ms'],
      ['1', '10:05:01', 'SN-001', 'PASS', '', '1001 ms'],
    ]);
  });

  it('renders only the rows in view of a long series, the newest on top', () => {
    let list = ResultList.empty<DutResult>();
    for (let i = 1; i <= 10_000; i += 1) list = list.append(result(i));
    renderTable(list);
    const shown = rows();
    expect(shown.length).toBeGreaterThan(5);
    expect(shown.length).toBeLessThan(60);
    expect(shown[0]?.[0]).toBe('10000');
    expect(shown.map((r) => Number(r[0]))).toEqual(shown.map((_, i) => 10_000 - i));
  });
});
