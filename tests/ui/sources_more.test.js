// Browser tests of the tools beside Claude Code and Cursor, against the
// real service started on a home holding Codex, CodeBuddy and OpenCode
// data (the readers' fixtures): 数据源 shows each tool with its files and
// events, the sidebar lists them, and 总览's per-tool share names them.

'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const s = require('./support');

const FIXTURES = path.join(process.env.ABACOR_SOURCE_DIR || path.join(__dirname, '..', '..'), 'tests', 'fixtures');

let dataDir;
let browserDir;
let service;
let context;
let page;
let assertCleanConsole;

const get = (p) => s.apiRequest(service.url, 'GET', p);

function copy(fixture, to) {
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.copyFileSync(path.join(FIXTURES, fixture), to);
}

before(async () => {
  dataDir = s.tempDir('abacor-ui-sources-data-');
  browserDir = s.tempDir('abacor-ui-sources-browser-');
  const day = path.join(dataDir, '.codex', 'sessions', '2026', '12');
  copy('codex/parent.jsonl', path.join(day, '01', 'rollout-2026-12-01T10-00-00-parent.jsonl'));
  copy('codex/fork.jsonl', path.join(day, '02', 'rollout-2026-12-02T09-00-00-fork.jsonl'));
  copy('codex/parent.jsonl', path.join(dataDir, '.codex', 'archived_sessions', 'rollout-2026-12-01T10-00-00-parent.jsonl'));
  copy('claude_shaped/codebuddy.jsonl', path.join(dataDir, '.codebuddy', 'projects', 'home-dev-api', 'cb.jsonl'));
  const db = path.join(dataDir, '.local', 'share', 'opencode', 'opencode.db');
  fs.mkdirSync(path.dirname(db), { recursive: true });
  execFileSync('sqlite3', [db], { input: fs.readFileSync(path.join(FIXTURES, 'opencode', 'opencode.sql')) });
  context = await s.launchBrowser(browserDir);
  page = context.pages()[0] || (await context.newPage());
  assertCleanConsole = s.watchConsole(page);
  service = await s.startService(dataDir, { CODEX_HOME: '', CODEBUDDY_HOME: '', OPENCODE_DATA_DIR: '', XDG_DATA_HOME: '' });
  await s.apiRequest(service.url, 'POST', '/api/ingest/catch-up');
  for (let i = 0; i < 600; i++) {
    const p = await get('/api/ingest/catch-up');
    if (p.state === 'done') break;
    await new Promise((r) => setTimeout(r, 100));
  }
});

after(() => s.shutDown({ context, service, dirs: [dataDir, browserDir] }));

test('数据源 shows each tool found with its files and events, and the sidebar lists them', async () => {
  const coverage = await get('/api/ingest/coverage');
  const bySource = Object.fromEntries(coverage.platforms.map((p) => [p.source, p]));
  // Three rollout logs, the archived copy and the fork's replays counted once.
  assert.equal(bySource.codex.events, 4);
  assert.equal(bySource.codebuddy.events, 2);
  assert.equal(bySource.opencode.events, 2);
  await page.goto(`${service.url}/#/sources`);
  await s.settlePage(page);
  for (const [source, label, logs] of [['codex', 'Codex CLI', '3/3'], ['codebuddy', 'CodeBuddy CLI', '1/1'], ['opencode', 'OpenCode', '1/1']]) {
    const row = page.locator(`[data-role=platforms] tr[data-source=${source}]`);
    assert.equal(await row.getAttribute('data-status'), 'connected');
    assert.match(await row.locator('th').innerText(), new RegExp(label));
    assert.equal(await row.locator('[data-col=events]').innerText(), String(bySource[source].events));
    assert.equal(await row.locator('[data-col=logs]').innerText(), logs);
    const nav = page.locator(`#tool-nav a[data-tool=${source}]`);
    assert.equal(await nav.getAttribute('data-status'), 'connected');
    assert.match(await nav.innerText(), new RegExp(label));
  }
  // The unreadable count and the cut line of both copies of the parent log.
  assert.match(await page.locator('[data-role=platforms] tr[data-source=codex] [data-role=skipped]').innerText(), /4 行无法解析/);
  await s.screenshotPage(page, 'sources-more-tools');
  assertCleanConsole();
});

test('总览 names the new tools in its per-tool share', async () => {
  await page.goto(`${service.url}/#/overview`);
  await s.settlePage(page);
  const tools = await get('/api/dashboard/by-tool');
  for (const [source, name] of [['codex', 'Codex CLI'], ['codebuddy', 'CodeBuddy CLI'], ['opencode', 'OpenCode']]) {
    assert.ok(tools.some((t) => t.source === source), source);
    const row = page.locator(`[data-role=by-tool] tr[data-source=${source}]`);
    assert.equal(await row.locator('.tool-name').innerText(), name);
  }
  assertCleanConsole();
});
