// What the browser tests stand on: the real `abacor serve` child process on
// a temporary store and an ephemeral port, a stand-in exchange-rate service,
// Debian's chromium driven by playwright-core, and a small usage store.

'use strict';

const assert = require('node:assert/strict');

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const SOURCE_DIR = process.env.ABACOR_SOURCE_DIR || path.resolve(__dirname, '../..');
const BINARY = process.env.ABACOR_BINARY || path.join(SOURCE_DIR, 'build/abacor');
const CHROMIUM = process.env.ABACOR_CHROMIUM || '/usr/bin/chromium';
const SCREENSHOT_DIR = process.env.ABACOR_SCREENSHOT_DIR || path.join(SOURCE_DIR, 'build/ui-screenshots');

const { chromium } = require(path.join(SOURCE_DIR, 'node_modules/playwright-core'));

// Flags that keep the browser off the network and free of first-run work.
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
];

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Starts `abacor serve --port 0` and resolves once it announces its address.
async function startService(dataDir, extraEnv = {}) {
  const child = spawn(BINARY, ['serve', '--port', '0'], {
    env: {
      ...process.env,
      ABACOR_DATA_DIR: dataDir,
      ABACOR_ROOT: SOURCE_DIR,
      ABACOR_DISABLE_AUTOSCAN: '1',
      HOME: dataDir,
      ...extraEnv,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const stderr = [];
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  const lines = readline.createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('abacor serve did not announce its address within 60 s')), 60000);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`abacor serve exited with ${code}: ${Buffer.concat(stderr).toString()}`));
    });
    lines.on('line', (line) => {
      const m = line.match(/^Abacor listening on (http:\/\/127\.0\.0\.1:\d+)\/$/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
  return {
    url,
    stderr: () => Buffer.concat(stderr).toString(),
    async stop() {
      if (child.exitCode !== null) return child.exitCode;
      const done = new Promise((resolve) => child.once('exit', (code) => resolve(code)));
      child.kill('SIGTERM');
      return done;
    },
  };
}

// A stand-in for the public exchange-rate service: GET /latest?from=USD&to=CNY.
async function startExchangeService(rate) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url.startsWith('/latest')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ amount: 1.0, base: 'USD', rates: { CNY: rate } }));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The pages' period choice as the application stores it. A test that
// compares figures with the routes' all-time answers starts on 全部 (总览 and
// 账单中心 open on 本月 otherwise); `periodChoice: null` leaves the first
// visit's default to the page.
const PERIOD_STORAGE_KEY = 'abacor.period';

async function launchBrowser(userDataDir, { acceptDownloads = false, periodChoice = { key: 'all' }, timezoneId = 'UTC' } = {}) {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1440, height: 900 },
    locale: 'zh-CN',
    timezoneId,
    reducedMotion: 'reduce',
    acceptDownloads,
  });
  if (periodChoice) {
    await context.addInitScript(
      ([key, value]) => {
        try {
          if (!localStorage.getItem(key)) localStorage.setItem(key, value);
        } catch {
          // about:blank has no storage.
        }
      },
      [PERIOD_STORAGE_KEY, JSON.stringify(periodChoice)],
    );
  }
  return context;
}

async function apiRequest(base, method, pathName, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(base + pathName, init);
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${pathName}: HTTP ${res.status} ${text}`);
  return JSON.parse(text);
}

async function uploadFile(base, kind, name, content) {
  const form = new FormData();
  form.append('file', new Blob([content]), name);
  const res = await fetch(`${base}/api/ingest/${kind}`, { method: 'POST', body: form });
  const text = await res.text();
  if (!res.ok) throw new Error(`upload ${name}: HTTP ${res.status} ${text}`);
  return JSON.parse(text);
}

// UTC date text `days` before now, at the given hour.
function daysAgo(days, hour = 10) {
  const d = new Date(Date.now() - days * 86400000);
  d.setUTCHours(hour, 15, 0, 0);
  return d.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

// The usage of the test store: several tools, domestic and international
// models with and without cache tiers, cache codes 0, 1 and 2, a model
// outside the registry, a null model, recent days and one old event.
function fixtureEvents() {
  return [
    { source: 'claude', timestamp: daysAgo(0, 9), model: 'claude-sonnet-4-6', input_tokens: 1200000, output_tokens: 84000, cache_hit: 1 },
    { source: 'claude', timestamp: daysAgo(1, 14), model: 'claude-sonnet-4-6', input_tokens: 300000, output_tokens: 22000, cache_hit: 0 },
    { source: 'claude', timestamp: daysAgo(2, 14), model: 'claude-opus-4-8', input_tokens: 90000, output_tokens: 12000, cache_hit: 2 },
    { source: 'cursor', timestamp: daysAgo(0, 11), model: 'gpt-4o', input_tokens: 450000, output_tokens: 35000, cache_hit: 1 },
    { source: 'cursor', timestamp: daysAgo(3, 16), model: 'deepseek-chat', input_tokens: 2500000, output_tokens: 150000, cache_hit: 1 },
    { source: 'cursor', timestamp: daysAgo(3, 16), model: 'deepseek-chat', input_tokens: 800000, output_tokens: 40000, cache_hit: 0 },
    { source: 'continue', timestamp: daysAgo(4, 20), model: 'qwen-max', input_tokens: 120000, output_tokens: 9000, cache_hit: 0 },
    { source: 'manual', timestamp: daysAgo(5, 9), model: 'mystery-model-x', input_tokens: 50000, output_tokens: 5000, cache_hit: 0 },
    { source: 'manual', timestamp: daysAgo(5, 9), model: null, input_tokens: 7000, output_tokens: 700, cache_hit: 0 },
    { source: 'claude', timestamp: daysAgo(200, 9), model: 'claude-haiku-4-5', input_tokens: 40000, output_tokens: 3000, cache_hit: 0 },
  ];
}

// Demonstration events written straight into the store (no upload carries
// the demo origin); the next upload's full summary rebuild takes them in.
function insertDemoEvents(dbPath, count) {
  const rows = [];
  for (let i = 0; i < count; i++) {
    rows.push(`('copilot', '${daysAgo(i % 3, 10)}', 'message', 'gpt-4o-mini', ${10000 + i * 1000}, ${2000 + i * 100}, 0, '{}', 'demo-${i}', 'demo/copilot', 'demo')`);
  }
  const sql = `INSERT INTO events (source, timestamp, event_type, model, input_tokens, output_tokens, cache_hit, raw_json, session_id, project, data_origin) VALUES ${rows.join(',')};`;
  execFileSync('sqlite3', ['-cmd', '.timeout 30000', dbPath, sql]);
}

// Tool outputs written straight into the store, as readers store them: the
// two largest hold git, test and traceback output; one is too short to
// measure and one too small to be picked.
function insertToolOutputs(dbPath) {
  const git = JSON.stringify({ content: ['git status', 'On branch main', 'Changes not staged for commit:', ...Array.from({ length: 30 }, (_, i) => `\tmodified:   src/module_${i}.cpp`), 'Traceback (most recent call last):', '  File "tool.py", line 3, in <module>'].join('\n') });
  const tests = JSON.stringify({ stdout: ['pytest -q', ...Array.from({ length: 20 }, (_, i) => `tests/test_${i}.py ....F.. FAILED tests/test_${i}.py::test_case - AssertionError`)].join('\n') });
  const rows = [
    ['claude', 'gpt-4o', 4200, git],
    ['cursor', 'deepseek-chat', 1800, tests],
    ['claude', 'claude-sonnet-4-6', 900, '{}'],
    ['continue', 'gpt-4o', 300, JSON.stringify({ text: 'npm run build: compiling 12 modules' })],
  ].map(([source, model, output, raw]) => `('${source}', '${daysAgo(1, 12)}', 'tool_result', '${model}', 1000, ${output}, 0, '${raw.replace(/'/g, "''")}', 'opt', 'demo/optimize', 'real')`);
  const sql = `INSERT INTO events (source, timestamp, event_type, model, input_tokens, output_tokens, cache_hit, raw_json, session_id, project, data_origin) VALUES ${rows.join(',')};`;
  execFileSync('sqlite3', ['-cmd', '.timeout 30000', dbPath, sql]);
}

// A home folder as a developer's machine leaves it: forty days of Claude
// Code sessions (four models, cache reads and writes), a Cursor usage log
// (one model name of 114 characters and 25 further models, so that tables
// pass a page) and Continue's token log. The catch-up import reads it.
const LONG_MODEL = `cursor-small-model-with-a-very-long-name-${'x'.repeat(73)}`;

function writeToolHome(home) {
  const claude = [];
  const models = ['claude-sonnet-4-6', 'claude-opus-4-8', 'claude-haiku-4-5', 'claude-sonnet-4-20250514'];
  let n = 0;
  for (let d = 0; d < 40; d++) {
    for (let k = 0; k < 6; k++) {
      const id = n++;
      const at = daysAgo(d, 8 + k);
      claude.push(JSON.stringify({ type: 'user', sessionId: `s${d % 5}`, timestamp: at, message: { role: 'user', content: '请帮我修复这个函数' } }));
      const usage = { input_tokens: 400 + id, cache_creation_input_tokens: id % 3 ? 0 : 5000, cache_read_input_tokens: id % 3 ? 30000 : 0, output_tokens: 800 + id * 3 };
      claude.push(JSON.stringify({ type: 'assistant', sessionId: `s${d % 5}`, cwd: '/home/dev/shop', requestId: `r${id}`, timestamp: at, message: { id: `m${id}`, model: models[id % 4], role: 'assistant', usage } }));
    }
  }
  const projects = path.join(home, '.claude', 'projects', '-home-dev-shop');
  fs.mkdirSync(projects, { recursive: true });
  fs.writeFileSync(path.join(projects, 'session.jsonl'), claude.join('\n') + '\n');
  const cursor = [];
  for (let d = 0; d < 30; d++) cursor.push(JSON.stringify({ timestamp: daysAgo(d, 15), model: d % 2 ? 'gpt-4o' : LONG_MODEL, usage: { input_tokens: 20000 + d * 100, output_tokens: 1500 } }));
  for (let i = 0; i < 25; i++) cursor.push(JSON.stringify({ timestamp: daysAgo(i % 9, 11), model: `team-model-${String(i).padStart(2, '0')}`, usage: { input_tokens: 1000 * (i + 1), output_tokens: 100 } }));
  fs.mkdirSync(path.join(home, '.cursor'), { recursive: true });
  fs.writeFileSync(path.join(home, '.cursor', 'usage.jsonl'), cursor.join('\n') + '\n');
  const cont = [];
  for (let d = 0; d < 20; d++) cont.push(JSON.stringify({ name: 'tokensGenerated', data: { model: d % 2 ? 'deepseek-chat' : 'qwen-max', provider: 'openai', promptTokens: 9000, generatedTokens: 700, timestamp: daysAgo(d, 20) } }));
  // Continue names OpenAI's gpt-4o with its provider: one model in two spellings.
  for (let d = 0; d < 2; d++) cont.push(JSON.stringify({ name: 'tokensGenerated', data: { model: 'gpt-4o', provider: 'openai', promptTokens: 5000, generatedTokens: 300, timestamp: daysAgo(d, 21) } }));
  const dev = path.join(home, '.continue', 'dev_data', '0.2.0');
  fs.mkdirSync(dev, { recursive: true });
  fs.writeFileSync(path.join(dev, 'tokensGenerated.jsonl'), cont.join('\n') + '\n');
}

// Collects console errors and warnings and uncaught errors of `page`.
// The returned check fails on any of them since the last check, except the
// browser's own report of the HTTP statuses a test provoked on purpose.
function watchConsole(page) {
  let problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') problems.push(`${m.type()}: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  return (expectedStatuses = []) => {
    const unexpected = problems.filter((p) => {
      const m = p.match(/Failed to load resource: the server responded with a status of (\d+)/);
      return !(m && expectedStatuses.includes(Number(m[1])));
    });
    problems = [];
    assert.deepEqual(unexpected, [], 'console problems');
  };
}

// Waits until no part of the page is loading any more.
async function settlePage(page) {
  await page.waitForSelector('.page h1');
  await page.waitForFunction(() => !document.querySelector('.state-loading, [aria-busy="true"]'), null, { timeout: 30000 });
}

async function screenshotPage(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`), fullPage: true });
}

// The end of a test file: the browser closed, the service stopped (it must
// end cleanly and its log hold no sanitizer report; `checkLog` may look for
// more) and the temporary folders removed. Resolves with the service log.
async function shutDown({ context, service, dirs = [], checkLog = () => {} }) {
  let log = '';
  if (context) await context.close();
  if (service) {
    const code = await service.stop();
    log = service.stderr();
    if (/AddressSanitizer|runtime error/.test(log)) assert.fail(`service reported:\n${log}`);
    checkLog(log);
    assert.equal(code, 0, 'the service ends cleanly on SIGTERM');
  }
  for (const dir of dirs) if (dir) fs.rmSync(dir, { recursive: true, force: true });
  return log;
}

module.exports = {
  shutDown,
  settlePage,
  screenshotPage,
  watchConsole,
  SOURCE_DIR,
  insertToolOutputs,
  SCREENSHOT_DIR,
  tempDir,
  startService,
  startExchangeService,
  launchBrowser,
  apiRequest,
  uploadFile,
  fixtureEvents,
  daysAgo,
  PERIOD_STORAGE_KEY,
  insertDemoEvents,
  writeToolHome,
  LONG_MODEL,
};
