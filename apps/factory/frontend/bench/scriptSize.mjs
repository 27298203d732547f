// The page's one module script: its bytes, and its Brotli bytes (quality 11,
// as the program embeds it). Figures to follow from run to run; there is no
// baseline in the same run to set them against.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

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
  console.log(`\nthe page's script (${name}): ${n(bytes)} bytes, ${n(brotli)} bytes as Brotli (quality 11, as embedded)\n`);
}
