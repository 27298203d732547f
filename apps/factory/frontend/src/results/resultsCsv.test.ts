import { describe, expect, it, vi } from 'vitest';
import type { DutFailure, DutResult } from '../checks/keypadChecks';
import { csvField, csvHeaderBlock, csvLine, csvResultRow, csvText, localDateText, localTimeText, resultsCsv } from './resultsCsv';

// Local texts are checked in a zone with a whole-hour offset and summer time.
vi.stubEnv('TZ', 'Europe/Berlin');

const meta = { name: 'Panel 7', client: 'ACME', operator: 'op1', lot: 'L42' };

function result(fields: Partial<DutResult> & Pick<DutResult, 'index' | 'startedAt'>): DutResult {
  const failures: DutFailure[] = fields.failures ?? [];
  return {
    serial: '',
    endedAt: fields.startedAt,
    durationMs: 0,
    verdict: failures.length === 0 ? 'PASS' : 'FAIL',
    failures,
    buttons: {},
    failedLeds: [],
    staticOk: true,
    ...fields,
  };
}

describe('csvField and csvLine', () => {
  it.each<[string | number, string]>([
    ['plain', 'plain'],
    ['', ''],
    ['  spaced  ', '  spaced  '],
    [8450, '8450'],
    [1234567, '1234567'],
    ['a;b', '"a;b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\nlines', '"two\nlines"'],
    ['cr\r', '"cr\r"'],
    ['key B3: not pressed', 'key B3: not pressed'],
  ])('%j is written as %j', (value, field) => {
    expect(csvField(value)).toBe(field);
  });

  it('joins fields with semicolons and ends with CR LF', () => {
    expect(csvLine(['1', 'a;b', 3])).toBe('1;"a;b";3\r\n');
    expect(csvLine([])).toBe('\r\n');
  });
});

describe('csvText', () => {
  it.each([
    ['=SUM(A1:A9)', "'=SUM(A1:A9)"],
    ['+49 30', "'+49 30"],
    ['-5', "'-5"],
    ['@cmd', "'@cmd"],
    ['\tTAB', "'\tTAB"],
    ['\rCR', "'\rCR"],
    ['SN=1', 'SN=1'],
    ['', ''],
  ])('makes %j safe as %j', (text, safe) => {
    expect(csvText(text)).toBe(safe);
  });
});

describe('localDateText and localTimeText', () => {
  it.each<[string, string | number, string, string]>([
    ['winter, UTC+1', '2026-12-14T08:05:12.000Z', '2026-12-14', '09:05:12'],
    ['summer, UTC+2', '2026-07-01T10:00:00.000Z', '2026-07-01', '12:00:00'],
    ['past local midnight', '2026-03-06T23:30:05.000Z', '2026-03-07', '00:30:05'],
    ['the fraction dropped, not rounded', '2026-03-07T08:05:07.999Z', '2026-03-07', '09:05:07'],
    ['milliseconds since the epoch', Date.UTC(2026, 2, 7, 8, 5, 7, 500), '2026-03-07', '09:05:07'],
  ])('%s', (_what, instant, date, time) => {
    expect([localDateText(instant), localTimeText(instant)]).toEqual([date, time]);
  });

  it('adds no leading zeros to the year', () => {
    expect(localDateText('0999-06-15T12:00:00.000Z')).toBe('999-06-15');
  });
});

describe('resultsCsv', () => {
  const results = [
    result({ index: 1, startedAt: '2026-12-14T08:05:12.300Z', serial: 'SN-001', durationMs: 8450 }),
    result({
      index: 2,
      startedAt: '2026-12-14T08:05:40.000Z',
      durationMs: 5120,
      failures: [
        { kind: 'unexpected', detail: 'unexpected key 4-7' },
        { kind: 'button', name: 'B3', detail: 'not pressed' },
      ],
    }),
  ];

  it('writes the worked example byte for byte', () => {
    const expected = [
      'Project;Panel 7',
      'Client;ACME',
      'Operator;op1',
      'Lot;L42',
      'Started;2026-12-14 09:05:00',
      '',
      'Index;Date;Time;Serial;Status;Failures;Duration ms',
      '1;2026-12-14;09:05:12;SN-001;PASS;;8450',
      '2;2026-12-14;09:05:40;;FAIL;"unexpected key 4-7; key B3: not pressed";5120',
      '',
    ].join('\r\n');
    expect(resultsCsv(meta, '2026-12-14T08:05:00.000Z', false, results)).toBe(expected);
  });

  it('adds the Mode line only for a demo series, always before the empty line', () => {
    const block = csvHeaderBlock(meta, '2026-12-14T08:05:00.000Z', true);
    expect(block.split('\r\n').slice(4, 8)).toEqual(['Started;2026-12-14 09:05:00', 'Mode;DEMO', '', 'Index;Date;Time;Serial;Status;Failures;Duration ms']);
    expect(csvHeaderBlock(meta, '2026-12-14T08:05:00.000Z', false)).not.toContain('Mode');
  });

  it('is the header block followed by each row', () => {
    const start = Date.UTC(2026, 11, 14, 8, 5);
    expect(resultsCsv(meta, start, true, results)).toBe(csvHeaderBlock(meta, start, true) + results.map(csvResultRow).join(''));
    expect(resultsCsv(meta, start, false, [])).toBe(csvHeaderBlock(meta, start, false));
  });

  it('quotes typed texts that need it and keeps their line breaks', () => {
    const typed = { name: 'Panel "7"', client: 'A;B', operator: 'line\r\nbreak', lot: 'L1' };
    expect(csvHeaderBlock(typed, 0, false).split('\r\n').slice(0, 2)).toEqual(['Project;"Panel ""7"""', 'Client;"A;B"']);
    expect(csvHeaderBlock(typed, 0, false)).toContain('Operator;"line\r\nbreak"\r\n');
  });

  it('marks typed texts that a spreadsheet would run as formulas, and leaves numbers and fixed columns', () => {
    const typed = { name: '=HYPERLINK("x")', client: '+1', operator: '@op', lot: '-L' };
    const lines = csvHeaderBlock(typed, 0, false).split('\r\n');
    expect(lines.slice(0, 4)).toEqual(['Project;"\'=HYPERLINK(""x"")"', "Client;'+1", "Operator;'@op", "Lot;'-L"]);
    const row = csvResultRow(result({ index: 3, startedAt: '2026-12-14T08:05:40.000Z', serial: '=1+1', durationMs: 0 }));
    expect(row).toBe("3;2026-12-14;09:05:40;'=1+1;PASS;;0\r\n");
  });

  it('gives a single failure bare and a row the start of its keypad, not the verdict', () => {
    const row = csvResultRow(
      result({
        index: 4,
        startedAt: '2026-12-14T22:59:59.900Z',
        endedAt: '2026-12-14T23:00:09.900Z',
        durationMs: 10000,
        failures: [{ kind: 'button', name: 'B3', detail: 'not pressed' }],
      }),
    );
    expect(row).toBe('4;2026-12-14;23:59:59;;FAIL;key B3: not pressed;10000\r\n');
  });
});
