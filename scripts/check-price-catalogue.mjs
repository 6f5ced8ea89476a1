#!/usr/bin/env node
// Checks the built-in price catalogue (core/abacor/pricing/price_catalogue.json):
//  1. its own shape: every key present with its type, tier thresholds from the
//     set the engine knows, no name in two rows whose periods overlap, periods
//     that end after they start, no negative price;
//  2. its USD prices against the price data of @pydantic/genai-prices (a pinned
//     devDependency), for the rows in force on the day that data was published
//     (and open-ended rows that start later). A difference not in ALLOWED below
//     fails the check.
// Exit status: 0 good, 1 a shape error or an unexplained difference, 77 shape
// good but the data package is not installed (run `npm ci`).
// Usage: node scripts/check-price-catalogue.mjs [--catalogue FILE]
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

// The data set: package, pinned version and the day that version was published.
// Bumping the package means bumping DATA_DAY and going through ALLOWED again.
const DATA_PACKAGE = '@pydantic/genai-prices';
const DATA_VERSION = '0.1.13';
const DATA_DAY = '2026-10-15';

// Catalogue vendor -> provider id in the data set. Vendors without one there
// (Alibaba, ByteDance) are not compared. Zhipu's USD rows are Z.ai's
// international prices, so they go to "zai", not to "zhipuai" (CNY converted).
const PROVIDERS = {
  Anthropic: 'anthropic',
  OpenAI: 'openai',
  Google: 'google',
  DeepSeek: 'deepseek',
  Moonshot: 'moonshotai',
  Zhipu: 'zai',
  MiniMax: 'minimax',
  xAI: 'x-ai',
};

// Known differences. Each entry: the catalogue name, the field ("input",
// "cache_read", "cache_write_5m", "cache_write_1h", "output", "tier>N.field",
// "tier>N", "off_peak.field"), the data set's value (so a later change there is
// seen again) and why the catalogue keeps its own value.
const ALLOWED = [
  { name: 'claude-sonnet-4', field: 'tier>200000', theirs: 'none',
    reason: 'the data set has no long-context tier for Sonnet 4; the 2026-03 and 2026-08 Anthropic pages bill >200K at 6/22.50 as for 4.5' },
  { name: 'claude-sonnet-5-5', field: 'cache_read', theirs: 0.1,
    reason: 'the pricing-page excerpts give a 0.20 hit (the 0.1x rule); the data set has 0.10 (0.05x, as for Opus 5.5); an S row, to check' },
  { name: 'minimax-m3', field: 'tier>512000', theirs: 'tier',
    reason: 'no >512K tier in our sources, and 512000 is no threshold the engine knows' },
];

const ROW_KEYS = [
  'names', 'display_name', 'vendor', 'region', 'currency', 'input', 'cache_read', 'cache_write_5m',
  'cache_write_1h', 'output', 'tiers', 'tier_input', 'off_peak', 'effective_from', 'effective_to',
  'input_includes_cache', 'status', 'source_label', 'source_url', 'checked',
];
const TIER_KEYS = ['above', 'input', 'cache_read', 'cache_write_5m', 'cache_write_1h', 'output'];
const OFF_PEAK_KEYS = ['schedule', 'input', 'cache_read', 'output'];
const THRESHOLDS = new Set([32000, 100000, 128000, 200000, 256000, 272000]);
const VENDOR_REGION = {
  Anthropic: 'international', OpenAI: 'international', Google: 'international', xAI: 'international',
  DeepSeek: 'domestic', Alibaba: 'domestic', Moonshot: 'domestic', Zhipu: 'domestic',
  MiniMax: 'domestic', ByteDance: 'domestic',
};
const PREFIXES = [
  'openrouter/', 'anthropic/', 'openai/', 'z-ai/', 'bedrock/', 'vertex_ai/', 'azure/', 'xai/',
  'deepseek/', 'moonshot/', 'moonshotai/', 'qwen/', 'alibaba/', 'google/', 'gemini/', 'zhipu/',
  'zai/', 'minimax/', 'bytedance/', 'volcengine/',
];
const INSTANT = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/;

// The engine's name normalisation, to see that every listed name is one it can produce.
export function normaliseName(raw) {
  let s = raw.trim().toLowerCase();
  for (let again = true; again;) {
    again = false;
    for (const p of PREFIXES) {
      if (s.startsWith(p)) { s = s.slice(p.length); again = true; }
    }
  }
  const colon = s.indexOf(':');
  if (colon >= 0) s = s.slice(0, colon);
  return s.replace(/(-\d{8}|-\d{4}-\d{2}-\d{2}|@\d{4}-\d{2}-\d{2})$/, '');
}

const isPrice = (v) => typeof v === 'number' && Number.isFinite(v) && v >= 0;
const isNullablePrice = (v) => v === null || isPrice(v);
const isInstant = (v) => typeof v === 'string' && INSTANT.test(v) && !Number.isNaN(Date.parse(v));
const start = (r) => (r.effective_from === null ? -Infinity : Date.parse(r.effective_from));
const end = (r) => (r.effective_to === null ? Infinity : Date.parse(r.effective_to));

function exactKeys(obj, keys, where, errors) {
  if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) {
    errors.push(`${where}: not an object`);
    return false;
  }
  for (const k of keys) if (!(k in obj)) errors.push(`${where}: key "${k}" missing`);
  for (const k of Object.keys(obj)) if (!keys.includes(k)) errors.push(`${where}: unknown key "${k}"`);
  return keys.every((k) => k in obj);
}

function checkPrices(obj, fields, where, errors) {
  for (const f of fields) {
    const nullable = f.startsWith('cache_');
    if (!(nullable ? isNullablePrice(obj[f]) : isPrice(obj[f]))) {
      errors.push(`${where}: ${f} must be a price >= 0${nullable ? ' or null' : ''}, is ${JSON.stringify(obj[f])}`);
    }
  }
}

export function validateCatalogue(cat) {
  const errors = [];
  if (!exactKeys(cat, ['version', 'rows'], 'catalogue', errors)) return errors;
  if (cat.version !== 1) errors.push(`catalogue: version must be 1, is ${JSON.stringify(cat.version)}`);
  if (!Array.isArray(cat.rows) || cat.rows.length === 0) {
    errors.push('catalogue: rows must be a non-empty array');
    return errors;
  }
  cat.rows.forEach((r, i) => {
    const where = `row ${i}${r && Array.isArray(r.names) ? ` (${r.names[0]})` : ''}`;
    if (!exactKeys(r, ROW_KEYS, where, errors)) return;
    if (!Array.isArray(r.names) || r.names.length === 0) errors.push(`${where}: names must be a non-empty array`);
    else {
      for (const n of r.names) {
        if (typeof n !== 'string' || n === '' || normaliseName(n) !== n) {
          errors.push(`${where}: name ${JSON.stringify(n)} is not in normalised form (lower case, no prefix, date or :suffix)`);
        }
      }
      if (new Set(r.names).size !== r.names.length) errors.push(`${where}: a name is listed twice`);
    }
    for (const f of ['display_name', 'source_label']) {
      if (typeof r[f] !== 'string' || r[f].trim() === '') errors.push(`${where}: ${f} must be a non-empty string`);
    }
    if (!(r.vendor in VENDOR_REGION)) errors.push(`${where}: unknown vendor ${JSON.stringify(r.vendor)}`);
    else if (r.region !== VENDOR_REGION[r.vendor]) errors.push(`${where}: region of ${r.vendor} must be "${VENDOR_REGION[r.vendor]}"`);
    if (!['USD', 'CNY'].includes(r.currency)) errors.push(`${where}: currency must be USD or CNY`);
    checkPrices(r, ['input', 'cache_read', 'cache_write_5m', 'cache_write_1h', 'output'], where, errors);
    if (!Array.isArray(r.tiers)) errors.push(`${where}: tiers must be an array`);
    else {
      const seen = new Set();
      r.tiers.forEach((t, j) => {
        const tw = `${where} tier ${j}`;
        if (!exactKeys(t, TIER_KEYS, tw, errors)) return;
        if (!THRESHOLDS.has(t.above)) errors.push(`${tw}: above must be one of ${[...THRESHOLDS].join(', ')}, is ${JSON.stringify(t.above)}`);
        if (seen.has(t.above)) errors.push(`${tw}: threshold ${t.above} given twice`);
        seen.add(t.above);
        checkPrices(t, ['input', 'cache_read', 'cache_write_5m', 'cache_write_1h', 'output'], tw, errors);
      });
    }
    if (!['with_cache', 'input'].includes(r.tier_input)) errors.push(`${where}: tier_input must be "with_cache" or "input"`);
    if (r.off_peak !== null && exactKeys(r.off_peak, OFF_PEAK_KEYS, `${where} off_peak`, errors)) {
      if (r.off_peak.schedule !== 'beijing_weekday_peak') errors.push(`${where}: unknown off_peak schedule`);
      checkPrices(r.off_peak, ['input', 'cache_read', 'output'], `${where} off_peak`, errors);
    }
    for (const f of ['effective_from', 'effective_to']) {
      if (r[f] !== null && !isInstant(r[f])) errors.push(`${where}: ${f} must be null or YYYY-MM-DDTHH:MM:SSZ`);
    }
    if (isInstant(r.effective_from) && isInstant(r.effective_to) && start(r) >= end(r)) {
      errors.push(`${where}: effective_from must be before effective_to`);
    }
    if (typeof r.input_includes_cache !== 'boolean') errors.push(`${where}: input_includes_cache must be true or false`);
    if (!['V', 'T', 'S'].includes(r.status)) errors.push(`${where}: status must be V, T or S`);
    if (typeof r.source_url !== 'string' || !/^https:\/\/\S+$/.test(r.source_url)) errors.push(`${where}: source_url must be an https URL`);
    if (typeof r.checked !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(r.checked)) errors.push(`${where}: checked must be YYYY-MM-DD`);
  });
  if (errors.length) return errors;
  // A name must find at most one row at any instant.
  const byName = new Map();
  cat.rows.forEach((r, i) => r.names.forEach((n) => byName.set(n, [...(byName.get(n) ?? []), i])));
  for (const [n, idx] of byName) {
    for (let a = 0; a < idx.length; a++) {
      for (let b = a + 1; b < idx.length; b++) {
        const x = cat.rows[idx[a]], y = cat.rows[idx[b]];
        if (start(x) < end(y) && start(y) < end(x)) errors.push(`name "${n}" is in rows ${idx[a]} and ${idx[b]}, whose periods overlap`);
      }
    }
    // A model's price periods follow each other without a gap between its first and last.
    const sorted = idx.map((i) => cat.rows[i]).sort((x, y) => start(x) - start(y));
    for (let k = 1; k < sorted.length; k++) {
      if (end(sorted[k - 1]) < start(sorted[k])) {
        errors.push(`name "${n}" has no row from ${sorted[k - 1].effective_to} to ${sorted[k].effective_from}`);
      }
    }
  }
  return errors;
}

// The data set's price of one key, as {base, tiers: [{start, price}]}, or undefined.
function theirs(modelPrice, key) {
  const v = modelPrice[key];
  if (v === undefined || v === null) return undefined;
  if (typeof v === 'number') return { base: v, tiers: [] };
  return { base: v.base, tiers: v.tiers ?? [] };
}

const same = (a, b) => Math.abs(a - b) <= 1e-9 * Math.max(1, Math.abs(a), Math.abs(b));

// Compares one catalogue price set (base, a tier, or the off-peak prices) with the
// data set's, field by field, on what a token actually costs: a null cache price
// costs the input price (a null 1-hour write the 5-minute one), in both.
function comparePriceSet(ours, dataPrice, tierStart, prefix, out) {
  const pick = (key) => {
    const p = theirs(dataPrice, key);
    if (!p) return undefined;
    if (tierStart === null) return p.base;
    const t = p.tiers.find((x) => Math.abs(x.start - tierStart) <= 1);
    return t ? t.price : p.base;
  };
  const tIn = pick('input_mtok');
  const tRead = pick('cache_read_mtok') ?? tIn;
  const tW5 = pick('cache_write_mtok') ?? tIn;
  const tW1 = pick('cache_write_1h_mtok') ?? tW5;
  const tOut = pick('output_mtok');
  const oRead = ours.cache_read ?? ours.input;
  const oW5 = ours.cache_write_5m === undefined ? undefined : (ours.cache_write_5m ?? ours.input);
  const oW1 = ours.cache_write_1h === undefined ? undefined : (ours.cache_write_1h ?? oW5);
  const pairs = [['input', ours.input, tIn], ['cache_read', oRead, tRead], ['output', ours.output, tOut]];
  if (oW5 !== undefined) pairs.push(['cache_write_5m', oW5, tW5], ['cache_write_1h', oW1, tW1]);
  for (const [f, o, t] of pairs) {
    if (t === undefined) continue;
    if (!same(o, t)) out.push({ field: prefix + f, ours: o, theirs: t });
  }
}

function compareRow(row, dataPrice, offPeakPrice, out) {
  comparePriceSet(row, dataPrice, null, '', out);
  if (row.off_peak) comparePriceSet(row.off_peak, offPeakPrice, null, 'off_peak.', out);
  else if (JSON.stringify(dataPrice) !== JSON.stringify(offPeakPrice)) out.push({ field: 'off_peak', ours: 'none', theirs: 'other price' });
  const starts = new Set();
  for (const key of ['input_mtok', 'output_mtok']) {
    for (const t of theirs(dataPrice, key)?.tiers ?? []) starts.add(t.start);
  }
  for (const t of row.tiers) {
    const s = [...starts].find((x) => Math.abs(x - t.above) <= 1);
    if (s === undefined) out.push({ field: `tier>${t.above}`, ours: 'tier', theirs: 'none' });
    else comparePriceSet(t, dataPrice, s, `tier>${t.above}.`, out);
  }
  for (const s of starts) {
    if (!row.tiers.some((t) => Math.abs(s - t.above) <= 1)) out.push({ field: `tier>${s}`, ours: 'none', theirs: 'tier' });
  }
}

// The data set's day, at 10:00 (peak) and 20:00 (off-peak) Beijing time, a Thursday.
function instantsFor(row) {
  let day = DATA_DAY;
  if (row.effective_to === null && row.effective_from !== null && Date.parse(row.effective_from) > Date.parse(`${DATA_DAY}T23:59:59Z`)) {
    day = new Date(Date.parse(row.effective_from) + 86400e3).toISOString().slice(0, 10);
  }
  const peak = new Date(`${day}T02:00:00Z`), offPeak = new Date(`${day}T12:00:00Z`);
  const inForce = (d) => start(row) <= d.getTime() && d.getTime() < end(row);
  return inForce(peak) && inForce(offPeak) ? { peak, offPeak } : null;
}

function pad(s, n) { s = String(s); return s.length >= n ? s : s + ' '.repeat(n - s.length); }

async function main() {
  const args = process.argv.slice(2);
  const at = args.indexOf('--catalogue');
  const file = at >= 0 ? path.resolve(args[at + 1]) : path.join(ROOT, 'core/abacor/pricing/price_catalogue.json');
  let cat;
  try {
    cat = JSON.parse(readFileSync(file, 'utf8'));
  } catch (e) {
    console.error(`price catalogue ${file}: ${e.message}`);
    return 1;
  }
  const errors = validateCatalogue(cat);
  if (errors.length) {
    console.error(`price catalogue ${file}: ${errors.length} shape error(s)`);
    for (const e of errors) console.error(`  ${e}`);
    return 1;
  }
  console.log(`price catalogue: ${cat.rows.length} rows, shape good`);

  const require = createRequire(path.join(ROOT, 'package.json'));
  let data, version;
  try {
    const entry = require.resolve(DATA_PACKAGE);
    version = JSON.parse(readFileSync(path.join(path.dirname(entry), '..', 'package.json'), 'utf8')).version;
    data = await import(DATA_PACKAGE);
  } catch {
    console.log(`SKIP: ${DATA_PACKAGE} is not installed (npm ci); prices not compared`);
    return 77;
  }
  if (version !== DATA_VERSION) {
    console.error(`${DATA_PACKAGE} ${version} is installed, the check is written for ${DATA_VERSION}: update DATA_VERSION, DATA_DAY and ALLOWED`);
    return 1;
  }

  const usage = { input_tokens: 1000, output_tokens: 1000 };
  const findings = [];
  const absent = [];
  let compared = 0, skipped = 0;
  for (const row of cat.rows) {
    const provider = PROVIDERS[row.vendor];
    const when = instantsFor(row);
    if (!provider || !when || row.currency !== 'USD') { skipped++; continue; }
    const byKey = new Map();
    for (const name of row.names) {
      const opts = (timestamp) => ({ providerId: provider, timestamp });
      const peak = data.calcPrice(usage, name, opts(when.peak));
      const off = data.calcPrice(usage, name, opts(when.offPeak));
      if (!peak || !off || peak.provider.id !== provider) { absent.push(name); continue; }
      compared++;
      const out = [];
      compareRow(row, peak.model_price, off.model_price, out);
      for (const d of out) {
        const key = JSON.stringify([peak.model.id, d.field, d.ours, d.theirs]);
        if (byKey.has(key)) byKey.get(key).names.push(name);
        else byKey.set(key, { row, names: [name], model: peak.model.id, ...d });
      }
    }
    findings.push(...byKey.values());
  }

  let failures = 0;
  const used = new Set();
  const lines = [];
  for (const f of findings) {
    const i = ALLOWED.findIndex((a) => f.names.includes(a.name) && a.field === f.field && String(a.theirs) === String(f.theirs));
    if (i >= 0) used.add(i); else failures++;
    lines.push([f.names.join(','), f.model, f.row.status, f.field, f.ours, f.theirs, i >= 0 ? `allowed: ${ALLOWED[i].reason}` : 'DRIFT']);
  }
  console.log(`${DATA_PACKAGE}@${DATA_VERSION} (${DATA_DAY}): ${compared} names compared, ${skipped} rows not comparable (CNY, no provider there, or not in force that day)`);
  if (absent.length) console.log(`not in the data set: ${absent.join(', ')}`);
  if (lines.length) {
    const head = ['name', 'data set model', 'st', 'field', 'catalogue', 'data set', 'verdict'];
    const w = head.map((h, c) => Math.max(h.length, ...lines.map((l) => String(l[c]).length)));
    const fmt = (l) => l.map((v, c) => (c === l.length - 1 ? String(v) : pad(v, w[c]))).join('  ');
    console.log(fmt(head));
    for (const l of lines) console.log(fmt(l));
  } else {
    console.log('no differences');
  }
  ALLOWED.forEach((a, i) => {
    if (!used.has(i)) console.log(`note: allow-list entry ${a.name} ${a.field} (${a.theirs}) matched no difference; remove it`);
  });
  if (failures) {
    console.error(`${failures} difference(s) not explained in ALLOWED`);
    return 1;
  }
  return 0;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = await main();
}
