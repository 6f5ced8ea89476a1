// The catalogue check turns away broken catalogues: each case below breaks a copy
// of the real catalogue in one way and expects exit 1 with the fault named.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const SCRIPT = path.join(ROOT, 'scripts/check-price-catalogue.mjs');
const REAL = JSON.parse(readFileSync(path.join(ROOT, 'core/abacor/pricing/price_catalogue.json'), 'utf8'));
const HAVE_DATA = existsSync(path.join(ROOT, 'node_modules/@pydantic/genai-prices/package.json'));

function run(mutate) {
  const cat = structuredClone(REAL);
  mutate(cat);
  const dir = mkdtempSync(path.join(tmpdir(), 'abacor-catalogue-'));
  try {
    const file = path.join(dir, 'catalogue.json');
    writeFileSync(file, JSON.stringify(cat));
    const r = spawnSync(process.execPath, [SCRIPT, '--catalogue', file], { encoding: 'utf8' });
    return { code: r.status, out: r.stdout + r.stderr };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const row = (cat, name) => cat.rows.find((r) => r.names.includes(name));

test('shape faults fail the check and are named', () => {
  const cases = [
    ['key "cache_write_1h" missing', (c) => { delete row(c, 'gpt-5').cache_write_1h; }],
    ['unknown key "cache_write"', (c) => { row(c, 'gpt-5').cache_write = 1; }],
    ['above must be one of', (c) => { row(c, 'claude-sonnet-4-5').tiers[0].above = 150000; }],
    ['threshold 32000 given twice', (c) => { const r = row(c, 'qwen3-coder-plus'); r.tiers[1].above = 32000; }],
    ['whose periods overlap', (c) => { row(c, 'deepseek-v4-pro').effective_to = '2026-08-17T00:00:00Z'; }],
    ['has no row from', (c) => { row(c, 'deepseek-v4-pro').effective_to = '2026-08-16T00:00:00Z'; }],
    ['effective_from must be before effective_to', (c) => { const r = row(c, 'deepseek-chat'); r.effective_to = r.effective_from; }],
    ['effective_to must be null or', (c) => { row(c, 'deepseek-chat').effective_to = '2026-04-24'; }],
    ['input must be a price >= 0', (c) => { row(c, 'o3').input = -2; }],
    ['cache_read must be a price >= 0 or null', (c) => { row(c, 'o3').cache_read = '0.5'; }],
    ['off_peak: key "cache_read" missing', (c) => { delete row(c, 'deepseek-flash').off_peak.cache_read; }],
    ['is not in normalised form', (c) => { row(c, 'claude-opus-4-5').names.push('claude-opus-4-5-20251101'); }],
    ['is not in normalised form', (c) => { row(c, 'gpt-5').names.push('openai/gpt-5'); }],
    ['region of DeepSeek must be "domestic"', (c) => { row(c, 'deepseek-flash').region = 'international'; }],
    ['status must be V, T or S', (c) => { row(c, 'gpt-5').status = 'U'; }],
    ['tier_input must be', (c) => { row(c, 'gpt-5.4').tier_input = 'total'; }],
  ];
  for (const [message, mutate] of cases) {
    const r = run(mutate);
    assert.equal(r.code, 1, `${message}: ${r.out}`);
    assert.match(r.out, new RegExp(message.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), r.out);
  }
});

test('a price that differs from the data set fails; a tier the data set lacks fails', { skip: !HAVE_DATA && 'npm ci first' }, () => {
  let r = run((c) => { row(c, 'claude-opus-4-5').input = 6; });
  assert.equal(r.code, 1, r.out);
  assert.match(r.out, /claude-opus-4-5\S*\s+claude-opus-4-5\s+V\s+input\s+6\s+5\s+DRIFT/);

  r = run((c) => { row(c, 'gpt-5.5').tiers[0].output = 40; });
  assert.equal(r.code, 1, r.out);
  assert.match(r.out, /tier>272000\.output\s+40\s+45\s+DRIFT/);

  r = run((c) => { row(c, 'gemini-2.5-flash').tiers.push({ above: 200000, input: 1, cache_read: 0.1, cache_write_5m: null, cache_write_1h: null, output: 5 }); });
  assert.equal(r.code, 1, r.out);
  assert.match(r.out, /gemini-2\.5-flash.*tier>200000\s+tier\s+none\s+DRIFT/);

  // A known difference that goes away leaves the check passing, with a note.
  r = run((c) => { row(c, 'claude-sonnet-5-5').cache_read = 0.1; });
  assert.equal(r.code, 0, r.out);
  assert.match(r.out, /allow-list entry claude-sonnet-5-5 cache_read .* matched no difference/);
});
