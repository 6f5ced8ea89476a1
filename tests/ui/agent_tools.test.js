// Browser tests of the coding agents' own session files on the pages,
// against the real service started on a home holding every tool's fixtures
// (tests/fixtures): after the catch-up, 数据源 lists each tool with its
// files and events, the sidebar names them, and the overview's per-tool
// share shows each under its name with its cache tokens.

'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const s = require('./support');

let dataDir;
let browserDir;
let service;
let context;
let page;
let assertCleanConsole;

const get = (p) => s.apiRequest(service.url, 'GET', p);
const fixture = (p) => path.join(s.SOURCE_DIR, 'tests', 'fixtures', p);
const place = (from, to) => fs.cpSync(fixture(from), path.join(dataDir, to), { recursive: true });

const TOOLS = [
  { source: 'cline', label: 'Cline (VS Code)', name: 'Cline', events: 2, files: 2 },
  { source: 'roo-code', label: 'Roo Code', name: 'Roo Code', events: 2, files: 1 },
  { source: 'gemini-cli', label: 'Gemini CLI', name: 'Gemini CLI', events: 4, files: 2 },
  { source: 'qwen-code', label: 'Qwen Code', name: 'Qwen Code', events: 3, files: 2 },
  { source: 'kimi', label: 'Kimi CLI', name: 'Kimi CLI', events: 3, files: 2 },
  { source: 'kimi-code', label: 'Kimi Code', name: 'Kimi Code', events: 3, files: 2 },
];

before(async () => {
  dataDir = s.tempDir('abacor-ui-agents-data-');
  browserDir = s.tempDir('abacor-ui-agents-browser-');
  const storage = (app) => `.config/${app}/User/globalStorage`;
  place('cline/1767225600000', `${storage('Code')}/saoudrizwan.claude-dev/tasks/1767225600000`);
  place('cline/1767225600000', `${storage('Cursor')}/saoudrizwan.claude-dev/tasks/1767225600000`);
  place('roo-code', `${storage('Windsurf')}/rooveterinaryinc.roo-cline/tasks`);
  place('gemini-cli', '.gemini/tmp/b3c1f9a0/chats');
  place('qwen-code', '.qwen/projects/-home-dev-shop/chats');
  place('kimi', '.kimi');
  place('kimi-code', '.kimi-code');
  context = await s.launchBrowser(browserDir);
  page = context.pages()[0] || (await context.newPage());
  assertCleanConsole = s.watchConsole(page);
  service = await s.startService(dataDir);
  await s.apiRequest(service.url, 'POST', '/api/ingest/catch-up');
  for (let i = 0; i < 300 && (await get('/api/ingest/catch-up')).state !== 'done'; i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
});

after(() => s.shutDown({ context, service, dirs: [dataDir, browserDir] }));

test('数据源 lists every tool found with its files and events, and the sidebar names them', async () => {
  const coverage = await get('/api/ingest/coverage');
  await page.goto(`${service.url}/#/sources`);
  await s.settlePage(page);
  for (const t of TOOLS) {
    const row = page.locator(`[data-role=platforms] tbody tr[data-source="${t.source}"]`);
    assert.equal(await row.getAttribute('data-status'), 'connected', t.source);
    assert.equal(await row.locator('th .strong').innerText(), t.label);
    assert.equal(await row.locator('[data-col=events]').innerText(), String(t.events), t.source);
    assert.equal(await row.locator('[data-col=logs]').innerText(), `${t.files}/${t.files}`, t.source);
    const api = coverage.platforms.find((p) => p.source === t.source);
    assert.equal(api.events, t.events);
    const link = page.locator(`#tool-nav a[data-tool="${t.source}"]`);
    assert.equal(await link.getAttribute('data-status'), 'connected', t.source);
  }
  // The lines the readers passed over are shown per tool under 读取问题.
  const skipped = page.locator('[data-role=skipped] tbody tr[data-source="gemini-cli"]');
  assert.ok((await skipped.count()) >= 1);
  await s.screenshotPage(page, 'sources-agent-tools');
  assertCleanConsole();
});

test('the overview shows each tool under its name with its share and cache tokens', async () => {
  const tools = await get('/api/dashboard/by-tool');
  await page.goto(`${service.url}/#/overview`);
  await s.settlePage(page);
  for (const t of TOOLS) {
    const row = page.locator(`[data-role=by-tool] tbody tr[data-source="${t.source}"]`);
    assert.equal(await row.locator('.tool-name').innerText(), t.name);
    assert.equal(await row.locator('[data-col=events]').innerText(), String(t.events));
    const api = tools.find((r) => r.source === t.source);
    assert.ok(api.bill_cost_cny > 0, t.source);
    assert.ok(api.bill_cache_read_tokens > 0, t.source);
    assert.notEqual(await row.locator('[data-role=cache-read]').count(), 0, t.source);
  }
  await s.screenshotPage(page, 'overview-agent-tools');
  assertCleanConsole();
});
