// Browser tests of the catch-up import against the real service started on a
// home that holds a long Claude Code history: the import starts by itself,
// the overview shows its progress and draws itself again when it ends, and
// 数据源 shows the progress bar with the API's figures and imports a new log
// on request.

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
let calls = 0;

const get = (p) => s.apiRequest(service.url, 'GET', p);

// One session log of `n` calls, each after a prompt of about 2 KB.
function writeSession(file, n) {
  const lines = [];
  for (let i = 0; i < n; i++) {
    const id = calls++;
    lines.push(JSON.stringify({ type: 'user', message: { content: 'x'.repeat(2000) } }));
    lines.push(JSON.stringify({ type: 'assistant', timestamp: '2026-12-01T10:00:00Z', requestId: `r${id}`, message: { id: `m${id}`, model: 'claude-sonnet-4-6', usage: { input_tokens: 100, output_tokens: 10 } } }));
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, lines.join('\n') + '\n');
}

before(async () => {
  dataDir = s.tempDir('abacor-ui-catchup-data-');
  browserDir = s.tempDir('abacor-ui-catchup-browser-');
  for (let f = 0; f < 200; f++) writeSession(path.join(dataDir, '.claude', 'projects', `p${f % 9}`, `s${f}.jsonl`), 80);
  context = await s.launchBrowser(browserDir);
  page = context.pages()[0] || (await context.newPage());
  assertCleanConsole = s.watchConsole(page);
  // The automatic scan on: the service imports the backlog by itself.
  service = await s.startService(dataDir, { ABACOR_DISABLE_AUTOSCAN: '' });
});

after(() => s.shutDown({ context, service, dirs: [dataDir, browserDir] }));

test('the first import runs by itself; the overview shows its progress and then the figures', async () => {
  await page.goto(`${service.url}/#/overview`);
  const first = await get('/api/ingest/catch-up');
  if (first.state === 'running') {
    await page.waitForSelector('[data-role=catch-up-notice]:not([hidden])');
    assert.match(await page.innerText('[data-role=catch-up-notice]'), /正在导入本机的历史用量/);
  }
  let p = first;
  for (let i = 0; i < 600 && p.state === 'running'; i++) {
    await new Promise((r) => setTimeout(r, 100));
    p = await get('/api/ingest/catch-up');
  }
  assert.equal(p.state, 'done');
  assert.equal(p.files_total, 200);
  assert.equal(p.events_imported, calls);
  await page.waitForFunction(() => document.querySelector('[data-role=catch-up-notice]')?.hidden === true);
  await s.settlePage(page);
  const summary = await get('/api/dashboard/summary');
  assert.equal(summary.total_events, calls);
  assert.equal(await page.locator('[data-role=catch-up-notice]:not([hidden])').count(), 0);
  assertCleanConsole();
});

test('数据源 shows the import with its progress bar and imports a new log on request', async () => {
  await page.goto('about:blank');
  await page.goto(`${service.url}/#/sources`);
  await s.settlePage(page);
  await page.waitForSelector('[data-role=catch-up][data-state=done]');
  const done = await get('/api/ingest/catch-up');
  const mb = (b) => (b / (1024 * 1024)).toFixed(1);
  assert.equal(
    await page.innerText('[data-role=catch-up-text]'),
    `${done.files_done} / ${done.files_total} 个文件 · ${mb(done.bytes_done)} / ${mb(done.bytes_total)} MB · 新增 ${done.events_imported.toLocaleString('en-US')} 条事件`,
  );
  assert.equal(await page.getAttribute('[data-role=catch-up-bar]', 'value'), '1');

  const before = calls;
  writeSession(path.join(dataDir, '.claude', 'projects', 'new', 'later.jsonl'), 3);
  await page.click('[data-role=catch-up-start]');
  await page.waitForFunction(() => /个文件/.test(document.querySelector('[data-role=catch-up-text]')?.textContent || '') && document.querySelector('[data-role=catch-up]')?.dataset.state === 'done' && /^1 \//.test(document.querySelector('[data-role=catch-up-text]').textContent));
  const p = await get('/api/ingest/catch-up');
  assert.equal(p.files_total, 1);
  assert.equal(p.events_imported, calls - before);
  assert.equal((await get('/api/dashboard/summary')).total_events, calls);
  await s.screenshotPage(page, 'sources-catch-up');
  assertCleanConsole();
});

test('数据源 lists a file that could not be read with its reason, and the platform row points to it', async () => {
  // A Cursor state database that is no database.
  const damaged = path.join(dataDir, '.config', 'Cursor', 'User', 'globalStorage', 'state.vscdb');
  fs.mkdirSync(path.dirname(damaged), { recursive: true });
  fs.writeFileSync(damaged, 'z'.repeat(8192));
  await page.goto('about:blank');
  await page.goto(`${service.url}/#/sources`);
  await s.settlePage(page);
  // The service's own timed scan may have met the file first; until then
  // the section says that nothing was skipped.
  const early = await page.innerText('#skipped');
  if (!early.includes(damaged)) assert.match(early, /没有无法读取的文件或行/);
  await page.click('[data-role=catch-up-start]');
  await page.waitForSelector('[data-role=skipped] tr[data-reason=unreadable][data-source=cursor]');
  const report = await get('/api/ingest/skipped');
  assert.equal(report.total_files, 1);
  const row = page.locator('[data-role=skipped] tr[data-reason=unreadable]');
  const text = await row.innerText();
  assert.match(text, /整个文件/);
  assert.ok(text.includes(damaged), text);
  assert.ok(text.includes(report.sources[0].items[0].detail), text);
  assert.match(await page.innerText('[data-role=skipped-total]'), /1 个文件无法读取/);
  assert.match(await page.innerText('[data-role=catch-up-unreadable]'), /1 个文件无法读取，已跳过/);
  assert.doesNotMatch(await page.innerText('[data-role=catch-up]'), /null/);
  await page.waitForSelector('[data-role=platforms] tr[data-source=cursor] [data-role=skipped]');
  assert.match(await page.innerText('[data-role=platforms] tr[data-source=cursor] [data-role=skipped]'), /1 个文件无法读取/);
  await s.screenshotPage(page, 'sources-skipped');
  assertCleanConsole();
});
