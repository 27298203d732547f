// The page's one module script against the size the window allows it: its
// bytes and its Brotli bytes (as the program embeds it), each next to the
// budget of 697,379 bytes.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const BUDGET = 697_379;

export function scriptSizes(distDir) {
  const assets = join(distDir, 'assets');
  const scripts = readdirSync(assets).filter((name) => name.endsWith('.js'));
  if (scripts.length !== 1) throw new Error(`expected one module script in ${assets}, found ${scripts.length}`);
  const bytes = readFileSync(join(assets, scripts[0]));
  const brotli = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  }).length;
  return { name: scripts[0], bytes: bytes.length, brotli };
}

export function printScriptSizes(distDir) {
  const { name, bytes, brotli } = scriptSizes(distDir);
  const n = (value) => value.toLocaleString('en-US');
  console.log(`\nthe page's script (${name}) against its budget of ${n(BUDGET)} bytes\n`);
  console.log('| figure | measured | baseline | ratio |\n|---|---|---|---|');
  console.log(`| script size | ${n(bytes)} bytes | budget, ${n(BUDGET)} bytes | ${(bytes / BUDGET).toFixed(3)} |`);
  console.log(`| script size as Brotli (quality 11) | ${n(brotli)} bytes | budget, ${n(BUDGET)} bytes | ${(brotli / BUDGET).toFixed(3)} |`);
}
